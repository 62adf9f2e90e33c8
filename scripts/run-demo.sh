#!/usr/bin/env bash
# Runs varnel on a simulated train on loopback: snmpsim agents for a router, a switch and a
# passenger display (a door controller is deliberately unreachable), a small local receiver
# that prints every status message, and varnel with examples/varnel.yml as if on board TVAR
# train 4711. Installs the packages and builds the release binary first. Ctrl-C stops all.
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
build/release/bin/varnel -config examples/varnel.yml &
pids+=($!)
wait "${pids[-1]}"
