#!/usr/bin/env bash
# Drives the health endpoints with a keep-alive load on loopback (wrk) and prints requests/s,
# p99 latency and errors per endpoint. Zero errors are expected.
#
#   bench/health_load.sh [build-dir]           # starts build-dir/bench/health_bench_server
#   TARGET=127.0.0.1:8080 bench/health_load.sh  # drives an already running service instead
#
# Settings (bounded): DURATION seconds per endpoint (default 5, 1..30), CONNECTIONS kept-alive
# connections (default 10, 1..200). Only loopback targets are accepted.
set -euo pipefail

build_dir=${1:-build/dev}
duration=${DURATION:-5}
connections=${CONNECTIONS:-10}
[[ "$duration" =~ ^[0-9]+$ ]] && (( duration >= 1 && duration <= 30 )) || { echo "DURATION must be 1..30" >&2; exit 2; }
[[ "$connections" =~ ^[0-9]+$ ]] && (( connections >= 1 && connections <= 200 )) || { echo "CONNECTIONS must be 1..200" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -n "${TARGET:-}" ]]; then
  [[ "$TARGET" =~ ^(127\.[0-9]+\.[0-9]+\.[0-9]+|localhost|\[::1\]):[0-9]+$ ]] || { echo "TARGET must be a loopback host:port" >&2; exit 2; }
  target=$TARGET
else
  server="$build_dir/bench/health_bench_server"
  [[ -x "$server" ]] || { echo "$server not built (cmake --build $build_dir --target health_bench_server)" >&2; exit 1; }
  # The server ends on its own after the run at the latest.
  "$server" --max-seconds $(( 3 * duration + 30 )) > "$work/port" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^port ' "$work/port" 2>/dev/null && break
    sleep 0.05
  done
  port=$(awk '/^port /{print $2}' "$work/port")
  [[ -n "$port" ]] || { echo "bench server did not start" >&2; exit 1; }
  target="127.0.0.1:$port"
fi

printf '%-8s %12s %10s %8s   (%d connections, %ss each, keep-alive)\n' endpoint 'requests/s' 'p99' errors "$connections" "$duration"
total_errors=0
for path in /livez /readyz /infoz; do
  out=$(wrk -t1 -c"$connections" -d"${duration}s" --timeout 2s --latency "http://$target$path" 2>&1)
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  socket_errors=$(sed -n 's/.*Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/\1 \2 \3 \4/p' <<<"$out" | awk '{print $1+$2+$3+$4}')
  non_2xx=$(awk '/Non-2xx or 3xx responses:/{print $NF}' <<<"$out")
  errors=$(( ${socket_errors:-0} + ${non_2xx:-0} ))
  total_errors=$(( total_errors + errors ))
  printf '%-8s %12s %10s %8d\n' "$path" "${rps:-?}" "${p99:-?}" "$errors"
done
echo "errors total: $total_errors"
