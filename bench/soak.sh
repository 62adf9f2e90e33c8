#!/usr/bin/env bash
# Soak: runs the release binary against a simulated train on loopback with fast intervals
# (100 ms fetch, 200 ms send) while faults are injected in a cycle, and prints the service's
# resident memory (VmRSS, and its anonymous part RssAnon), open file descriptors and threads at
# intervals; at the end, the slope per hour of each (least squares over the samples taken after
# the warm-up) and the sends and polls as /metrics counts them.
#
#   bench/soak.sh MINUTES [WARMUP_MINUTES]      # e.g. bench/soak.sh 30 5 (35 minutes in all)
#
# The train: snmpsim agents for a router (v2c), a switch and a passenger display (v3,
# authPriv), a door controller nobody answers for, a receiver (examples/simulator/receiver.py)
# and the service, each on a free loopback port, with a private TMPDIR, log and spool
# directory under one temporary work directory. The fault cycle, one step every STEP_SECONDS:
#   router killed / restarted, switch killed / restarted with the same engine ID, display
#   killed / restarted with a new engine ID, router stopped (SIGSTOP, slower than the time-out)
#   / continued, receiver down / up, answering 500, hanging, closing mid-request / answering
#   204 again, spool directory removed / recreated.
# Every sample also asks /livez, /readyz and /metrics once.
#
# Settings: BUILD_DIR (default build/release; its bin/varnel is run), SAMPLE_SECONDS (default
# 10, 1..600), STEP_SECONDS (default 10, 2..600), KEEP_WORK=1 keeps the work directory (log,
# spool, agent logs), HEAPTRACK=1 runs the service under heaptrack (the recording is kept in the
# work directory; its memory figures then include heaptrack's own).
# Only processes this script started are ever signalled, by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

usage() { echo "usage: $0 MINUTES [WARMUP_MINUTES]   (MINUTES 1..1440, WARMUP_MINUTES 0..1440)" >&2; exit 2; }
minutes=${1:-}
warmup_minutes=${2:-5}
[[ "$minutes" =~ ^[0-9]+$ ]] && (( minutes >= 1 && minutes <= 1440 )) || usage
[[ "$warmup_minutes" =~ ^[0-9]+$ ]] && (( warmup_minutes <= 1440 )) || usage
sample_seconds=${SAMPLE_SECONDS:-10}
step_seconds=${STEP_SECONDS:-10}
[[ "$sample_seconds" =~ ^[0-9]+$ ]] && (( sample_seconds >= 1 && sample_seconds <= 600 )) || { echo "SAMPLE_SECONDS must be 1..600" >&2; exit 2; }
[[ "$step_seconds" =~ ^[0-9]+$ ]] && (( step_seconds >= 2 && step_seconds <= 600 )) || { echo "STEP_SECONDS must be 2..600" >&2; exit 2; }
build_dir=${BUILD_DIR:-build/release}
binary="$build_dir/bin/varnel"
[[ -x "$binary" ]] || { echo "$binary not built (cmake --preset release && cmake --build --preset release --target varnel)" >&2; exit 1; }
for tool in snmpsimd snmpget python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [[ "${HEAPTRACK:-0}" == 1 ]]; then
  command -v heaptrack >/dev/null || { echo "heaptrack is missing" >&2; exit 1; }
fi

warmup_seconds=$(( warmup_minutes * 60 ))
total_seconds=$(( (minutes + warmup_minutes) * 60 ))

work=$(mktemp -d /tmp/varnel-soak-XXXXXX)
# As root, snmpsim drops to "nobody", which must reach its data.
chmod a+rx "$work"
mkdir -p "$work/tmp" "$work/log" "$work/spool" "$work/devices" "$work/agents"

# Processes started here, by role; the clean-up signals exactly these pids.
declare -A pid_of=()
service_pid=""     # the varnel process itself
heaptrack_pid=""   # heaptrack, when the service runs under it (the service is its child)
stopped_router=0

# stop_pid: SIGTERM, then SIGKILL after 10 s (bench/lib.sh)
source bench/lib.sh  # the working directory is the repository root (above)

cleanup() {
  trap - EXIT INT TERM
  if (( stopped_router )) && [[ -n "${pid_of[router]:-}" ]]; then kill -CONT "${pid_of[router]}" 2>/dev/null || true; fi
  for role in service receiver router switch display; do
    stop_pid "${pid_of[$role]:-}"
  done
  if [[ -n "$heaptrack_pid" ]]; then  # it writes its recording once the service has ended
    for _ in $(seq 1200); do kill -0 "$heaptrack_pid" 2>/dev/null || break; sleep 0.1; done
    stop_pid "$heaptrack_pid"
  fi
  if [[ "${KEEP_WORK:-0}" == 1 || "${HEAPTRACK:-0}" == 1 ]]; then
    echo "work directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Distinct loopback ports that are free for both TCP and UDP, all held until the last is found.
read -r router_port switch_port display_port dead_port receiver_port service_port metrics_port < <(
  python3 - <<'EOF'
import socket
held, ports = [], []
for _ in range(200):
    if len(ports) == 7:
        break
    t = socket.socket()
    t.bind(("127.0.0.1", 0))
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        t.close()
        continue
    held += [t, u]
    ports.append(port)
print(*ports)
EOF
)
[[ -n "$metrics_port" ]] || { echo "no free ports found" >&2; exit 1; }

# --- the agents -------------------------------------------------------------------------
v3_args=(--v3-user=varnel --v3-auth-proto=SHA --v3-auth-key=demo-auth-pass
         --v3-priv-proto=AES --v3-priv-key=demo-priv-pass)
user_args=()
if [[ "$(id -u)" -eq 0 ]]; then user_args=(--process-user=nobody --process-group=nogroup); fi

start_agent() {  # role data-folder port engine-id
  local role=$1 data=$2 port=$3 engine=$4 dir="$work/agents/$1"
  if [[ ! -d "$dir" ]]; then
    mkdir -p "$dir/data" "$dir/cache"
    cp "$source_dir/examples/simulator/$data/"*.snmprec "$dir/data/"
    chmod -R a+rwX "$dir"
  fi
  snmpsimd --data-dir="$dir/data" --cache-dir="$dir/cache" "${user_args[@]}" \
    --logging-method=null --v3-engine-id="$engine" "${v3_args[@]}" \
    --agent-udpv4-endpoint="127.0.0.1:$port" >>"$dir/stdout.log" 2>&1 &
  pid_of[$role]=$!
}

stop_agent() {  # role
  stop_pid "${pid_of[$1]:-}"
  pid_of[$1]=""
}

wait_for_agent() {  # snmpget arguments...; up to 30 s
  for _ in $(seq 150); do
    snmpget -t 1 -r 0 "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "an agent did not answer within 30 s: snmpget $*" >&2
  return 1
}

display_engine=8000000001020303
start_agent router router "$router_port" 8000000001020301
start_agent switch switch "$switch_port" 8000000001020302
start_agent display display "$display_port" "$display_engine"
v3_probe=(-v3 -u varnel -l authPriv -a SHA -A demo-auth-pass -x AES -X demo-priv-pass)
wait_for_agent -v2c -c public "127.0.0.1:$router_port" 1.3.6.1.2.1.1.5.0
wait_for_agent "${v3_probe[@]}" "127.0.0.1:$switch_port" 1.3.6.1.4.1.99999.2.2.0
wait_for_agent "${v3_probe[@]}" "127.0.0.1:$display_port" 1.3.6.1.4.1.99999.3.2.0

# --- the receiver -----------------------------------------------------------------------
start_receiver() {  # extra receiver.py options...
  python3 "$source_dir/examples/simulator/receiver.py" "$receiver_port" --quiet "$@" \
    >>"$work/receiver.log" 2>&1 &
  pid_of[receiver]=$!
  for _ in $(seq 100); do  # up to 10 s until it listens
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$receiver_port/" && return 0
    sleep 0.1
  done
  echo "the receiver did not start" >&2
  return 1
}
restart_receiver() { stop_pid "${pid_of[receiver]:-}"; pid_of[receiver]=""; start_receiver "$@"; }
start_receiver

# --- the service ------------------------------------------------------------------------
cat >"$work/devices/device_config_tvar.yml" <<EOF
tvar:
  router:
    address: 127.0.0.1:$router_port
    credentials: tvar_user
    snmp_timeout: 0.5
    properties:
      sysName: {oid: 1.3.6.1.2.1.1.5.0, defaultValue: unknown}
      reachable: {oid: 1.3.6.1.2.1.1.3.0, ping: true}
      interfacesUp: {oid: 1.3.6.1.2.1.2.2.1.8, countRegex: "^1\$"}
      firmware: {oid: 1.3.6.1.2.1.1.1.0, transformRegex: "[0-9]+[.][0-9.]+", defaultValue: "0.0"}
  switch:
    address: 127.0.0.1:$switch_port
    snmp_timeout: 0.5
    properties:
      sysUpTime: {oid: .1.3.6.1.2.1.1.3.0}
      temperature: {oid: 1.3.6.1.4.1.99999.2.1.0, splitRegex: "(?P<cpu>[0-9]+)/(?P<board>[0-9]+)", splitProperties: [cpu, board]}
      portStatus: {oid: 1.3.6.1.4.1.99999.2.2.0, failValues: [error, fault], defaultValue: unknown}
  passenger-display:
    address: 127.0.0.1:$display_port
    snmp_timeout: 0.5
    properties:
      displayText: {oid: 1.3.6.1.4.1.99999.3.1.0}
      brightness: {oid: 1.3.6.1.4.1.99999.3.2.0, defaultValue: "0"}
  door-controller:
    address: 127.0.0.1:$dead_port
    credentials: tvar_user
    snmp_timeout: 0.3
    properties:
      doorState: {oid: 1.3.6.1.4.1.99999.4.1.0, defaultValue: unknown}
EOF
cat >"$work/varnel.yml" <<EOF
designation_file: /etc/quma/designation.yml
service: {port: $service_port}
params:
  module: varnel
  device_monitoring_logic_service_url: http://127.0.0.1:$receiver_port/api/v1
  device_reconnect_timeout: 1s
  offline_backoff_timeout: 2s
  device_config_files:
    base_directory: $work/devices
    files:
      - {name: device_config_tvar.yml, intervals: {send: 200ms, fetch: 100ms}}
snmp:
  credentials:
    default: {version: "3", user: varnel, security_level: authPriv, auth_protocol: SHA, priv_protocol: AES}
    tvar_user: {version: "2", community: public}
logging:
  stdout_level: error
  stdout_formatter: text
  log_files:
    - {filename: $work/log/varnel.log, level_filter: info, size_limit_in_mb: 1}
chainmonitoring: {service: varnel, spool_directory: $work/spool, spool_file_name: varnel, flush_interval: 1s, aggregation_interval: 10s}
metrics: {chainmonitoring: true, prometheus: {enabled: true, port: $metrics_port}}
EOF

service_cmd=("$binary" -config "$work/varnel.yml")
if [[ "${HEAPTRACK:-0}" == 1 ]]; then
  service_cmd=(heaptrack -o "$work/heaptrack.varnel" "${service_cmd[@]}")
fi
env PAAS_ENV=false QUMA_RSU_TYPE=tvar QUMA_RSU_KZV_TYPE=tvar QUMA_RSU_KZV_SUBTYPE=x8 \
  QUMA_RSU_NR=4711 VAD_SNMP_AUTHPASSPHRASE=demo-auth-pass VAD_SNMP_PRIVPASSPHRASE=demo-priv-pass \
  TMPDIR="$work/tmp" "${service_cmd[@]}" >>"$work/varnel.out" 2>&1 &
pid_of[service]=$!
if [[ "${HEAPTRACK:-0}" == 1 ]]; then
  heaptrack_pid=${pid_of[service]}
  pid_of[service]=""
  # heaptrack runs the service as its child: find that child (of our own heaptrack, by pid).
  for _ in $(seq 100); do
    for child in $(ps -o pid= --ppid "$heaptrack_pid" 2>/dev/null); do
      [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == varnel ]] && service_pid=$child
    done
    [[ -n "$service_pid" ]] && break
    sleep 0.1
  done
  [[ -n "$service_pid" ]] || { echo "the service did not start under heaptrack" >&2; exit 1; }
  pid_of[service]=$service_pid  # signals go to the service; heaptrack then ends on its own
else
  service_pid=${pid_of[service]}
fi
for _ in $(seq 100); do  # up to 10 s until the health port answers
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$service_port/livez" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$service_pid" 2>/dev/null || { echo "the service exited at start-up:" >&2; cat "$work/varnel.out" >&2; exit 1; }

# --- the fault cycle --------------------------------------------------------------------
faults=(
  "router killed"                 "router restarted"
  "switch killed"                 "switch restarted, same engine ID"
  "display killed"                "display restarted, new engine ID"
  "router stopped"                "router continued"
  "receiver down"                 "receiver up"
  "receiver answers 500"          "receiver hangs"
  "receiver closes mid-request"   "receiver answers 204"
  "spool directory removed"       "spool directory recreated"
)

inject() {  # index into faults
  case $1 in
    0) stop_agent router ;;
    1) start_agent router router "$router_port" 8000000001020301 ;;
    2) stop_agent switch ;;
    3) start_agent switch switch "$switch_port" 8000000001020302 ;;
    4) stop_agent display ;;
    5) if [[ "$display_engine" == 8000000001020303 ]]; then display_engine=8000000001020304; else display_engine=8000000001020303; fi
       start_agent display display "$display_port" "$display_engine" ;;
    6) kill -STOP "${pid_of[router]}"; stopped_router=1 ;;
    7) kill -CONT "${pid_of[router]}"; stopped_router=0 ;;
    8) stop_pid "${pid_of[receiver]}"; pid_of[receiver]="" ;;
    9) start_receiver ;;
    10) restart_receiver --status 500 ;;
    11) restart_receiver --mode hang --hang-seconds 3 ;;
    12) restart_receiver --mode close ;;
    13) restart_receiver ;;
    14) rm -rf "$work/spool" ;;
    15) mkdir -p "$work/spool" ;;
  esac
}

# --- sampling ---------------------------------------------------------------------------
samples="$work/samples.tsv"
: >"$samples"
t0=$EPOCHREALTIME
elapsed() { awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

sample() {  # last-fault; fails when the service is gone
  local t status rss anon threads fds
  t=$(elapsed)
  status=$(cat "/proc/$service_pid/status" 2>/dev/null) || return 1
  rss=$(awk '/^VmRSS:/ { print $2 }' <<<"$status")
  anon=$(awk '/^RssAnon:/ { print $2 }' <<<"$status")
  threads=$(awk '/^Threads:/ { print $2 }' <<<"$status")
  fds=$(ls -A "/proc/$service_pid/fd" 2>/dev/null | wc -l)
  [[ -n "$rss" && -n "$threads" ]] || return 1
  printf '%s\t%s\t%s\t%s\t%s\n' "$t" "$rss" "$anon" "$fds" "$threads" >>"$samples"
  printf '%8s %-7s %9s %9s %5s %7s   %s\n' "$t" \
    "$(awk -v t="$t" -v w="$warmup_seconds" 'BEGIN { print (t < w) ? "warm-up" : "" }')" \
    "$rss" "$anon" "$fds" "$threads" "$1"
  # Exercise the health and metrics servers too.
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$service_port/livez" || true
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$service_port/readyz" || true
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$metrics_port/metrics" || true
}

echo "varnel soak: $minutes min after $warmup_minutes min warm-up, pid $service_pid, sample every ${sample_seconds}s, fault step every ${step_seconds}s"
echo "work directory $work"
printf '%8s %-7s %9s %9s %5s %7s   %s\n' 'time/s' '' 'VmRSS/kB' 'Anon/kB' 'fds' 'threads' 'last fault'
next_sample=0
next_fault=$step_seconds
fault=0
faults_done=0
last="(none)"
died=0
# One tick a second at most; bounded in count as well as by the clock.
for (( tick = 0; tick < total_seconds + 60; tick++ )); do
  now=$(elapsed)
  now=${now%.*}
  (( now < total_seconds )) || break
  if ! kill -0 "$service_pid" 2>/dev/null; then died=1; break; fi
  if (( now >= next_sample )); then
    sample "$last" || { died=1; break; }
    next_sample=$(( next_sample + sample_seconds ))
  fi
  if (( now >= next_fault )); then
    inject "$fault"
    last=${faults[$fault]}
    fault=$(( (fault + 1) % ${#faults[@]} ))
    faults_done=$(( faults_done + 1 ))
    next_fault=$(( next_fault + step_seconds ))
  fi
  sleep 1
done
if (( ! died )); then sample "$last" || died=1; fi

# --- the figures ------------------------------------------------------------------------
echo
echo "faults injected: $faults_done ($(( faults_done / ${#faults[@]} )) full cycles of ${#faults[@]})"
curl -s --max-time 5 "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt" 2>/dev/null || true
echo "sends and polls (/metrics at the end):"
grep -E '^(http_send_count|snmp_calls)\{' "$work/metrics.txt" | sed 's/^/  /' || echo "  (none)"
echo
awk -F'\t' -v w="$warmup_seconds" '
  $1 >= w {
    n++; t = $1 / 3600
    for (i = 2; i <= 5; i++) {
      v = $i; sx[i] += t; sy[i] += v; sxx[i] += t * t; sxy[i] += t * v
      if (n == 1 || v < lo[i]) lo[i] = v
      if (n == 1 || v > hi[i]) hi[i] = v
      if (n == 1) first[i] = v
      last[i] = v
    }
  }
  END {
    if (n < 2) { print "fewer than two samples after the warm-up: no slope"; exit }
    split("VmRSS/kB RssAnon/kB fds threads", name, " ")
    printf "after the warm-up (%d samples):\n", n
    printf "  %-11s %10s %10s %10s %10s %14s\n", "", "first", "last", "min", "max", "slope per hour"
    for (i = 2; i <= 5; i++) {
      d = n * sxx[i] - sx[i] * sx[i]
      slope[i] = (d > 0) ? (n * sxy[i] - sx[i] * sy[i]) / d : 0
      printf "  %-11s %10d %10d %10d %10d %14.2f\n", name[i - 1], first[i], last[i], lo[i], hi[i], slope[i]
    }
    printf "RSS slope: %.3f MB per hour (target below 1): %s\n", slope[2] / 1024,
           (slope[2] / 1024 < 1) ? "met" : "MISSED"
    printf "fds: %s; threads: %s\n", (lo[4] == hi[4]) ? "constant" : "varied " lo[4] ".." hi[4],
           (lo[5] == hi[5]) ? "constant" : "varied " lo[5] ".." hi[5]
  }' "$samples"

if (( died )); then
  echo "the service exited during the run; its output:" >&2
  tail -n 20 "$work/varnel.out" >&2
  exit 1
fi
# A clean stop is part of the run.
kill -TERM "$service_pid"
status=0
for _ in $(seq 300); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$service_pid" 2>/dev/null; then
  echo "the service did not stop within 30 s of SIGTERM" >&2
  status=1
else
  # Under heaptrack the service is not our child: heaptrack's exit status stands for it.
  wait "${heaptrack_pid:-$service_pid}" 2>/dev/null || status=$?
  echo "service stopped on SIGTERM with exit status $status"
  heaptrack_pid=""
fi
pid_of[service]=""
exit "$status"
