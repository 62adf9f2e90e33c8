# Shell helpers shared by the benchmark scripts; sourced, not run.

stop_pid() {  # pid: SIGTERM, then SIGKILL after 10 s; only our own children are passed here
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
