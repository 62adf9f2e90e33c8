#!/usr/bin/env bash
# Starts the simulated train's SNMP agents (snmpsim) on loopback and prints their pids.
#   router            127.0.0.1:16101  SNMP v2c, community "public"
#   switch            127.0.0.1:16102  SNMP v3, user "varnel", SHA/AES (the example's default)
#   passenger-display 127.0.0.1:16103  SNMP v3, same user
# The door controller (127.0.0.1:16109) is deliberately left without an agent.
# Usage: start-agents.sh STATE_DIR   (ROUTER_PORT, SWITCH_PORT, DISPLAY_PORT override the ports)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
state="$1"
mkdir -p "$state"
# As root, snmpsim drops to "nobody", which must reach its data: let others traverse the
# state directory and its (freshly made, private) parent.
chmod a+rwx "$state"
chmod a+x "$(dirname "$state")"
user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--process-user=nobody --process-group=nogroup); fi
start() {  # name port engine-id
  local name="$1" port="$2" engine="$3"
  mkdir -p "$state/$name/data" "$state/$name/cache"
  cp "$here/$name/"*.snmprec "$state/$name/data/"
  chmod -R a+rwX "$state/$name"
  snmpsimd --data-dir="$state/$name/data" --cache-dir="$state/$name/cache" \
    "${user_args[@]}" --logging-method="file:$state/$name/snmpsim.log" \
    --v3-engine-id="$engine" \
    --v3-user=varnel --v3-auth-proto=SHA --v3-auth-key=demo-auth-pass \
    --v3-priv-proto=AES --v3-priv-key=demo-priv-pass \
    --agent-udpv4-endpoint="127.0.0.1:$port" >"$state/$name/stdout.log" 2>&1 &
  echo $!
}
start router "${ROUTER_PORT:-16101}" 8000000001020301
start switch "${SWITCH_PORT:-16102}" 8000000001020302
start display "${DISPLAY_PORT:-16103}" 8000000001020303
