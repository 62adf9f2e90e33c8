#!/usr/bin/env bash
# Runs varnel on a simulated train on loopback: snmpsim agents for a router, a switch and a
# passenger display (a door controller is deliberately unreachable), a small local receiver
# that prints every status message, and varnel with examples/varnel.yml as if on board TVAR
# train 4711, with the maintainers' status page on and its servers on 127.0.0.1 only.
# Installs the packages and builds the release binary first. Ctrl-C stops all.
#   status   http://127.0.0.1:8080/status  /status.json
#   health   http://127.0.0.1:8080/livez  /readyz  /infoz
#   metrics  http://127.0.0.1:9100/metrics
#   spool    /tmp/varnel/spool, log file /tmp/varnel/varnel.log
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target varnel

state="$(mktemp -d /tmp/varnel-demo-XXXXXX)"
mkdir -p /tmp/varnel/spool
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup INT TERM EXIT

for pid in $(bash examples/simulator/start-agents.sh "$state/agents"); do pids+=("$pid"); done
python3 examples/simulator/receiver.py 8090 &
pids+=($!)
sleep 2  # let the agents and the receiver bind their ports

export PAAS_ENV=false
export QUMA_RSU_TYPE=tvar QUMA_RSU_KZV_TYPE=tvar QUMA_RSU_KZV_SUBTYPE=x8 QUMA_RSU_NR=4711
# The status page is off in examples/varnel.yml, as in a fresh installation; the demo turns it
# on and keeps both servers on loopback.
export VARNEL__SERVICE__STATUS_PAGE=true VARNEL__SERVICE__LISTEN_ADDRESS=127.0.0.1
build/release/bin/varnel -config examples/varnel.yml &
varnel_pid=$!
pids+=("$varnel_pid")

# Once the health server answers (at most 30 s), say where to look.
for _ in $(seq 60); do
  if curl -fs -o /dev/null http://127.0.0.1:8080/livez; then
    cat <<'WHERE'

=== varnel runs on the simulated train (Ctrl-C stops everything) ===
  status page   http://127.0.0.1:8080/status       every device, its values, unavailable ones in red
  status JSON   http://127.0.0.1:8080/status.json
  metrics       http://127.0.0.1:9100/metrics      e.g. curl -s http://127.0.0.1:9100/metrics | grep snmp_calls
  health        http://127.0.0.1:8080/livez  /readyz  /infoz
  receiver      the status messages are printed below every 10 s
  spool, log    /tmp/varnel/spool, /tmp/varnel/varnel.log

WHERE
    break
  fi
  kill -0 "$varnel_pid" 2>/dev/null || break
  sleep 0.5
done
wait "$varnel_pid"
