#!/usr/bin/env bash
# Poll load: the release binary polls K simulated devices of M OIDs each, fetch and send every
# second, and this prints what that costs in steady state:
#   - CPU per 1,000 varbinds: the service's utime+stime (/proc/<pid>/stat) over each window,
#     divided by the varbinds the agents served in that window; median over the windows;
#   - steady RSS (VmRSS read four times a second, the median of all readings) and peak RSS
#     (VmHWM at the end), threads;
#   - keeps-up ratio: varbinds the agents served (their own snmpInTotalReqVars,
#     1.3.6.1.2.1.11.13.0, a Counter32 summed over the agents, wrap handled) over K x M per
#     second, over the whole measurement;
#   - the status message: PUTs per second and their mean size, counted by a cheap sink.
#
#   bench/poll_load.sh K [v2c|v3] [SECONDS] [--collectd]
#       K devices (1..8000), SNMP version (default v2c; v3 is authPriv SHA/AES), SECONDS of
#       measurement after the warm-up (default 30, 5..3600). --collectd then measures collectd's
#       snmp plugin at the same K the same way, as the reference (numeric OIDs only: it cannot
#       store strings; no output plugin).
#
# The agents: Debian's snmpd (one process; two when K > 2000, each serving half the devices),
# run in the foreground (smux off) with a private configuration on 127.10.x.y:PORT, one address per
# device. Each serves one table under 1.3.6.1.4.1.99999.11 from snmpd's own data-set
# directives (table/add_row) with seven columns: INTEGER, Counter32, Gauge32, TimeTicks,
# OCTET STRING, Counter64, IpAddress. A device's M OIDs are the first M cells row by row (all
# seven types); collectd gets the first M cells of the five numeric columns. The values are
# static. The service talks to a sink (bench/poll_load_sink.py) on 127.0.0.1.
#
# Settings: M OIDs per device (default 100, 1..1000), WARMUP seconds (default 20, 0..600),
# WINDOW seconds (default 10, 1..60), AGENTS (1 or 2; default by K; at most 4,000 devices per
# agent: an agent's addresses are one command-line argument), BUILD_DIR (default
# build/release; its bin/varnel is run), KEEP_WORK=1 keeps the work directory (configurations,
# logs), VARNEL=0 skips the service (with --collectd: the reference alone), HEAPTRACK=1 runs the
# service under heaptrack (the recording is kept in the work directory, which is kept; its
# memory figures then include heaptrack's own).
# The service serves its status pages: in the middle of the measurement both are requested
# once (GET /status and /status.json), so the peak includes what a page costs.
# Must run as root (snmpd binds the 127.10.x.y addresses and is run as root here).
# CPU is read in clock ticks (10 ms): at small K use longer windows.
# Only processes this script started are ever signalled, by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

usage() { echo "usage: $0 K [v2c|v3] [SECONDS] [--collectd]   (K 1..8000, SECONDS 5..3600)" >&2; exit 2; }
collectd=0
args=()
for a in "$@"; do
  if [[ "$a" == --collectd ]]; then collectd=1; else args+=("$a"); fi
done
k=${args[0]:-}
mode=${args[1]:-v2c}
seconds=${args[2]:-30}
[[ "$k" =~ ^[0-9]+$ ]] && (( k >= 1 && k <= 8000 )) || usage
[[ "$mode" == v2c || "$mode" == v3 ]] || usage
[[ "$seconds" =~ ^[0-9]+$ ]] && (( seconds >= 5 && seconds <= 3600 )) || usage
m=${M:-100}
warmup=${WARMUP:-20}
window=${WINDOW:-10}
[[ "$m" =~ ^[0-9]+$ ]] && (( m >= 1 && m <= 1000 )) || { echo "M must be 1..1000" >&2; exit 2; }
[[ "$warmup" =~ ^[0-9]+$ ]] && (( warmup <= 600 )) || { echo "WARMUP must be 0..600" >&2; exit 2; }
[[ "$window" =~ ^[0-9]+$ ]] && (( window >= 1 && window <= 60 && window <= seconds )) || { echo "WINDOW must be 1..60 and at most SECONDS" >&2; exit 2; }
agents=${AGENTS:-$(( k > 2000 ? 2 : 1 ))}
[[ "$agents" == 1 || "$agents" == 2 ]] || { echo "AGENTS must be 1 or 2" >&2; exit 2; }
# An agent's addresses are one command-line argument (at most 128 KiB): 4,000 at most.
(( (k + agents - 1) / agents <= 4000 )) || { echo "at most 4000 devices per agent (AGENTS=2 for more)" >&2; exit 2; }
run_varnel=${VARNEL:-1}
build_dir=${BUILD_DIR:-build/release}
binary="$build_dir/bin/varnel"
if [[ "$run_varnel" == 1 ]]; then
  [[ -x "$binary" ]] || { echo "$binary not built (cmake --preset release && cmake --build --preset release --target varnel)" >&2; exit 1; }
fi
[[ "$(id -u)" -eq 0 ]] || { echo "run as root (snmpd is run as root on private addresses)" >&2; exit 1; }
for tool in snmpd snmpget python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
if (( collectd )); then
  command -v collectd >/dev/null || { echo "collectd is missing (Debian collectd-core)" >&2; exit 1; }
fi
windows=$(( seconds / window ))
# One socket per device address (snmpd) or per device (the pollers): raise the open-file limit.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
clk_tck=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/varnel-pollload-XXXXXX)
mkdir -p "$work/tmp" "$work/log" "$work/spool" "$work/devices" "$work/mibs" "$work/collectd"

declare -A pid_of=()   # role -> pid; the clean-up signals exactly these
# stop_pid: SIGTERM, then SIGKILL after 10 s (bench/lib.sh)
source bench/lib.sh  # the working directory is the repository root (above)
heaptrack_pid=""   # heaptrack, when the service runs under it (the service is its child)
cleanup() {
  trap - EXIT INT TERM
  for role in "${!pid_of[@]}"; do stop_pid "${pid_of[$role]}"; done
  if [[ -n "$heaptrack_pid" ]]; then  # it writes its recording once the service has ended
    for _ in $(seq 1200); do kill -0 "$heaptrack_pid" 2>/dev/null || break; sleep 0.1; done
    stop_pid "$heaptrack_pid"
  fi
  if [[ "${KEEP_WORK:-0}" == 1 || "${HEAPTRACK:-0}" == 1 ]]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A UDP port free on the first device address and a TCP port free on 127.0.0.1 (the sink), and
# one more for the service's health port.
read -r agent_port sink_port service_port < <(
  python3 - <<'EOF'
import socket
held, out = [], []
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.10.0.1", 0)); held.append(u)
out.append(u.getsockname()[1])
for _ in range(2):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); held.append(t); out.append(t.getsockname()[1])
print(*out)
EOF
)
[[ -n "$service_port" ]] || { echo "no free ports found" >&2; exit 1; }

auth_pass=pollload-auth-pass
priv_pass=pollload-priv-pass
v3_user=pollload

# --- the generated files ----------------------------------------------------------------
# The MIB (for snmpd's data-set directives, which take the table's columns from it), one snmpd
# configuration per agent, the device file, the service configuration and collectd's.
python3 - "$work" "$k" "$m" "$agents" "$agent_port" "$sink_port" "$service_port" "$mode" \
  "$v3_user" "$auth_pass" "$priv_pass" <<'EOF'
import math, sys
work, k, m, agents, agent_port, sink_port, service_port, mode, user, apass, ppass = sys.argv[1:]
k, m, agents = int(k), int(m), int(agents)
base = "1.3.6.1.4.1.99999.11.1.1"
# column number -> (MIB name, syntax); column 1 is the index
columns = {2: ("plInteger", "INTEGER"), 3: ("plCounter", "Counter32"), 4: ("plGauge", "Gauge32"),
           5: ("plTicks", "TimeTicks"), 6: ("plString", "OCTET STRING"),
           7: ("plCounter64", "Counter64"), 8: ("plAddress", "IpAddress")}
numeric = [2, 3, 4, 5, 7]
rows = math.ceil(m / len(numeric))

mib = ["POLLLOAD-MIB DEFINITIONS ::= BEGIN",
       "pollLoad OBJECT IDENTIFIER ::= { iso 3 6 1 4 1 99999 11 }",
       "plTable OBJECT-TYPE SYNTAX SEQUENCE OF PlEntry MAX-ACCESS not-accessible STATUS current",
       '  DESCRIPTION "Rows of values of seven types." ::= { pollLoad 1 }',
       "plEntry OBJECT-TYPE SYNTAX PlEntry MAX-ACCESS not-accessible STATUS current",
       '  DESCRIPTION "One row." INDEX { plIndex } ::= { plTable 1 }',
       "PlEntry ::= SEQUENCE { plIndex INTEGER, " +
       ", ".join(f"{n} {s}" for n, s in columns.values()) + " }",
       'plIndex OBJECT-TYPE SYNTAX INTEGER MAX-ACCESS not-accessible STATUS current DESCRIPTION "i" ::= { plEntry 1 }']
for c, (n, s) in columns.items():
    mib.append(f'{n} OBJECT-TYPE SYNTAX {s} MAX-ACCESS read-only STATUS current DESCRIPTION "v" ::= {{ plEntry {c} }}')
mib.append("END")
open(f"{work}/mibs/POLLLOAD-MIB.txt", "w").write("\n".join(mib) + "\n")

def address(i):
    return f"127.10.{i // 250}.{i % 250 + 1}"

def agent_of(i):
    return 0 if agents == 1 or i < k // 2 else 1

table_rows = []
for r in range(1, rows + 1):
    table_rows.append(f'add_row plTable {r} {-1000 * r - 2} {3000000 + r} {4000 + r} {500000 + r} '
                      f'"status text of row {r}" {7000000000000 + r} 10.{r // 250}.{r % 250}.8')
for a in range(agents):
    mine = [i for i in range(k) if agent_of(i) == a]
    with open(f"{work}/snmpd{a}.conf", "w") as f:
        # The listening addresses go on the command line (agent{a}.listen): repeated
        # agentaddress lines serve only some of them once there are hundreds.
        f.write("dontLogTCPWrappersConnects yes\n")
        f.write("rocommunity public 127.0.0.0/8\n")
        f.write(f'createUser {user} SHA "{apass}" AES "{ppass}"\n')
        f.write(f"rouser {user} priv\n")
        f.write("table plTable\n")
        f.write("\n".join(table_rows) + "\n")
    open(f"{work}/agent{a}.addr", "w").write(address(mine[0]) + "\n")
    open(f"{work}/agent{a}.listen", "w").write(",".join(f"udp:{address(i)}:{agent_port}" for i in mine))

cells = [f"{base}.{c}.{r}" for r in range(1, rows + 1) for c in columns][:m]
numeric_cells = [f"{base}.{c}.{r}" for r in range(1, rows + 1) for c in numeric][:m]

cred = "bench_v2c" if mode == "v2c" else "bench_v3"
with open(f"{work}/devices/device_config_tvar.yml", "w") as f:
    f.write("tvar:\n")
    props = "".join(f"      v{j}: {{oid: {o}}}\n" for j, o in enumerate(cells))
    for i in range(k):
        f.write(f"  device{i}:\n    address: {address(i)}:{agent_port}\n    credentials: {cred}\n"
                f"    snmp_timeout: 1\n    properties:\n{props}")

open(f"{work}/varnel.yml", "w").write(f"""designation_file: /etc/quma/designation.yml
service: {{port: {service_port}, status_page: true}}
params:
  module: varnel
  device_monitoring_logic_service_url: http://127.0.0.1:{sink_port}/api/v1
  device_reconnect_timeout: 10s
  offline_backoff_timeout: 1m
  device_config_files:
    base_directory: {work}/devices
    files:
      - {{name: device_config_tvar.yml, intervals: {{send: 1s, fetch: 1s}}}}
snmp:
  credentials:
    default: {{version: "2", community: public}}
    bench_v2c: {{version: "2", community: public}}
    bench_v3: {{version: "3", user: {user}, security_level: authPriv, auth_protocol: SHA, auth_pass: {apass}, priv_protocol: AES, priv_pass: {ppass}}}
logging:
  stdout_level: error
  stdout_formatter: text
  log_files:
    - {{filename: {work}/log/varnel.log, level_filter: warning, size_limit_in_mb: 5}}
chainmonitoring: {{service: varnel, spool_directory: {work}/spool, spool_file_name: varnel, flush_interval: 5s, aggregation_interval: 1m}}
metrics: {{chainmonitoring: false, prometheus: {{enabled: false, port: 0}}}}
""")

# collectd: a type with one data source per OID, so that each Data block is one GET; a types.db
# line holds at most 63 data sources, so the OIDs go in blocks of 50 (GET50, like the service).
ds = {2: "GAUGE:U:U", 3: "DERIVE:0:U", 4: "GAUGE:U:U", 5: "GAUGE:U:U", 7: "DERIVE:0:U"}
chunks = [numeric_cells[i:i + 50] for i in range(0, len(numeric_cells), 50)]
with open(f"{work}/collectd/pollload.db", "w") as f:
    for n, chunk in enumerate(chunks):
        types = ", ".join(f"v{j}:{ds[int(o.split('.')[-2])]}" for j, o in enumerate(chunk))
        f.write(f"pollload{n} {types}\n")
with open(f"{work}/collectd/collectd.conf", "w") as f:
    f.write(f'Hostname "pollload"\nFQDNLookup false\nBaseDir "{work}/collectd"\n'
            f'PIDFile "{work}/collectd/collectd.pid"\n'
            f'TypesDB "/usr/share/collectd/types.db" "{work}/collectd/pollload.db"\n'
            # No output plugin: the values stop after the cache (no per-value complaint either).
            'PostCacheChain "pollload"\n<Chain "pollload">\n  Target "stop"\n</Chain>\n'
            "Interval 1\nLoadPlugin snmp\n<Plugin snmp>\n")
    for n, chunk in enumerate(chunks):
        f.write(f'  <Data "pl{n}">\n    Type "pollload{n}"\n    Table false\n    Values '
                + " ".join(f'"{o}"' for o in chunk) + "\n  </Data>\n")
    collect = " ".join(f'"pl{n}"' for n in range(len(chunks)))
    for i in range(k):
        f.write(f'  <Host "device{i}">\n    Address "{address(i)}:{agent_port}"\n')
        if mode == "v2c":
            f.write('    Version 2\n    Community "public"\n')
        else:
            f.write(f'    Version 3\n    Username "{user}"\n    SecurityLevel "authPriv"\n'
                    f'    AuthProtocol "SHA"\n    AuthPassphrase "{apass}"\n'
                    f'    PrivacyProtocol "AES"\n    PrivacyPassphrase "{ppass}"\n')
        f.write(f'    Collect {collect}\n    Interval 1\n    Timeout 1\n    Retries 0\n  </Host>\n')
    f.write("</Plugin>\n")
EOF

# --- the agents -------------------------------------------------------------------------
agent_addrs=()
for (( a = 0; a < agents; a++ )); do
  mkdir -p "$work/persist$a"
  MIBDIRS="$work/mibs" MIBS=POLLLOAD-MIB SNMP_PERSISTENT_DIR="$work/persist$a" \
    snmpd -f -Lo -C -I -smux -c "$work/snmpd$a.conf" "$(cat "$work/agent$a.listen")" >"$work/snmpd$a.log" 2>&1 &
  pid_of[snmpd$a]=$!
  agent_addrs+=("$(cat "$work/agent$a.addr"):$agent_port")
done
counter_oid=1.3.6.1.2.1.11.13.0
for (( a = 0; a < agents; a++ )); do
  ok=0
  for _ in $(seq 150); do  # up to 30 s
    kill -0 "${pid_of[snmpd$a]}" 2>/dev/null || break
    if snmpget -v2c -c public -t 1 -r 0 "${agent_addrs[$a]}" "$counter_oid" >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.2
  done
  (( ok )) || { echo "agent $a did not answer:" >&2; cat "$work/snmpd$a.log" >&2; exit 1; }
done
# The last device answers (in the chosen SNMP version, a Counter64 cell).
probe=(-v2c -c public)
if [[ "$mode" == v3 ]]; then probe=(-v3 -u "$v3_user" -l authPriv -a SHA -A "$auth_pass" -x AES -X "$priv_pass"); fi
last_addr="127.10.$(( (k - 1) / 250 )).$(( (k - 1) % 250 + 1 )):$agent_port"
snmpget "${probe[@]}" -t 2 -r 1 "$last_addr" 1.3.6.1.4.1.99999.11.1.1.7.1 >/dev/null \
  || { echo "the last device ($last_addr) does not answer" >&2; exit 1; }

# The agents' served varbinds, summed (each Counter32 is read separately).
read_counters() {  # prints one value per agent
  local a v
  for (( a = 0; a < agents; a++ )); do
    v=$(snmpget -v2c -c public -t 2 -r 2 -Oqv "${agent_addrs[$a]}" "$counter_oid" 2>/dev/null) || v=""
    [[ "$v" =~ ^[0-9]+$ ]] || { echo "could not read $counter_oid from ${agent_addrs[$a]}" >&2; return 1; }
    printf '%s ' "$v"
  done
}
counter_delta() {  # "before..." "after...": summed deltas, Counter32 wrap handled
  python3 -c '
import sys
b, a = [list(map(int, s.split())) for s in sys.argv[1:3]]
print(sum((y - x) % (1 << 32) for x, y in zip(b, a)))' "$1" "$2"
}

# --- the sink ---------------------------------------------------------------------------
sink_stats="$work/sink.stats"
python3 "$source_dir/bench/poll_load_sink.py" "$sink_port" "$sink_stats" \
  $(( 2 * (warmup + seconds) + 600 )) >"$work/sink.log" 2>&1 &
pid_of[sink]=$!
for _ in $(seq 100); do [[ -s "$sink_stats" ]] && break; sleep 0.1; done
[[ -s "$sink_stats" ]] || { echo "the sink did not start" >&2; cat "$work/sink.log" >&2; exit 1; }

# --- measuring one poller ---------------------------------------------------------------
proc_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
status_field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) printf "%.3f\n", v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

results=()
rss_per_second=4
rss_period=0.25
measure() {  # name pid: warm-up, then the windows; appends one line to results
  local name=$1 pid=$2 w t0 t1 c0 c1 v0 v1 dv elapsed
  local cpu_file="$work/$name.cpu" ratio_file="$work/$name.ratio" rss_file="$work/$name.rss"
  : >"$cpu_file"; : >"$ratio_file"; : >"$rss_file"
  echo "$name: pid $pid, warm-up ${warmup}s, then $windows windows of ${window}s" >&2
  for (( w = 0; w < warmup; w++ )); do
    kill -0 "$pid" 2>/dev/null || { echo "$name exited during the warm-up" >&2; return 1; }
    sleep 1
  done
  # The windows are back to back: each one's end reading is the next one's start.
  local msgs0 bytes0 msgs1 bytes1 threads="" first_t first_v all_dv
  t0=$EPOCHREALTIME; c0=$(proc_cpu_ticks "$pid"); v0=$(read_counters) || return 1
  read -r msgs0 bytes0 _ <"$sink_stats"
  first_t=$t0; first_v=$v0; local first_msgs=$msgs0 first_bytes=$bytes0
  for (( w = 0; w < windows; w++ )); do
    if [[ "$name" == varnel ]] && (( w == windows / 2 )); then
      # The status pages, once, so that the peak includes a page request.
      for page in status status.json; do
        curl -s -o /dev/null --max-time 30 "http://127.0.0.1:$service_port/$page" || true
      done
    fi
    # VmRSS four times a second: the service's RSS rises for the moment a message is built
    # and sent, and one reading per window would land on that moment or miss it by phase.
    : >"$rss_file.window"
    for (( s = 0; s < window * rss_per_second; s++ )); do
      status_field "$pid" VmRSS >>"$rss_file.window"
      sleep "$rss_period"
    done
    t1=$EPOCHREALTIME; c1=$(proc_cpu_ticks "$pid"); v1=$(read_counters) || return 1
    read -r msgs1 bytes1 _ <"$sink_stats"
    [[ -n "$c0" && -n "$c1" ]] || { echo "$name exited during the measurement" >&2; return 1; }
    dv=$(counter_delta "$v0" "$v1")
    elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    awk -v c=$(( c1 - c0 )) -v hz="$clk_tck" -v dv="$dv" 'BEGIN { if (dv > 0) printf "%.3f\n", c * 1000 / hz / (dv / 1000) }' >>"$cpu_file"
    cat "$rss_file.window" >>"$rss_file"
    threads=$(status_field "$pid" Threads)
    printf '  window %d: %.1fs, %d varbinds, CPU %s ms per 1,000, ratio %.3f, VmRSS %s kB, threads %s\n' \
      $(( w + 1 )) "$elapsed" "$dv" "$(tail -n1 "$cpu_file")" \
      "$(awk -v dv="$dv" -v need=$(( k * m )) -v e="$elapsed" 'BEGIN { print dv / (need * e) }')" \
      "$(median <"$rss_file.window" | cut -d. -f1)" "$threads" >&2
    t0=$t1; c0=$c1; v0=$v1
  done
  # Polls come once a second, so a window holds a whole number of them: the ratio is taken over
  # the whole measurement, where that rounding matters least.
  all_dv=$(counter_delta "$first_v" "$v1")
  awk -v dv="$all_dv" -v need=$(( k * m )) -v a="$first_t" -v b="$t1" 'BEGIN { printf "%.3f\n", dv / (need * (b - a)) }' >"$ratio_file"
  local total_msgs=$(( msgs1 - first_msgs )) total_bytes=$(( bytes1 - first_bytes ))
  local hwm cpu ratio rss msg_rate msg_size
  hwm=$(status_field "$pid" VmHWM)
  cpu=$(median <"$cpu_file"); ratio=$(median <"$ratio_file"); rss=$(median <"$rss_file")
  if (( total_msgs > 0 )); then
    msg_rate=$(awk -v n="$total_msgs" -v s="$(awk -v a="$first_t" -v b="$t1" 'BEGIN { print b - a }')" 'BEGIN { printf "%.2f", n / s }')
    msg_size=$(awk -v b="$total_bytes" -v n="$total_msgs" 'BEGIN { printf "%.0f", b / n }')
  else
    msg_rate="-"; msg_size="-"
  fi
  results+=("$(printf '%-10s %5d %4s %7s %10s %10s %8s %7s %8s %12s' "$name" "$k" "$mode" "$cpu" \
    "$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')" \
    "$(awk -v r="$hwm" 'BEGIN { printf "%.1f", r / 1024 }')" "$threads" "$ratio" "$msg_rate" "$msg_size")")
}

echo "poll_load: K=$k M=$m $mode, $agents agent(s) on 127.10.x.y:$agent_port, work directory $work, load average $(cut -d" " -f1-3 /proc/loadavg)" >&2

# --- varnel -----------------------------------------------------------------------------
if [[ "$run_varnel" == 1 ]]; then
  service_cmd=("$binary" -config "$work/varnel.yml")
  if [[ "${HEAPTRACK:-0}" == 1 ]]; then
    command -v heaptrack >/dev/null || { echo "heaptrack is missing" >&2; exit 1; }
    service_cmd=(heaptrack -o "$work/heaptrack.varnel" "${service_cmd[@]}")
  fi
  env PAAS_ENV=false QUMA_RSU_TYPE=tvar QUMA_RSU_KZV_TYPE=tvar QUMA_RSU_KZV_SUBTYPE=x8 \
    QUMA_RSU_NR=4711 TVAR_SNMP_AUTHPASSPHRASE="$auth_pass" TVAR_SNMP_PRIVPASSPHRASE="$priv_pass" \
    VAD_SNMP_AUTHPASSPHRASE="$auth_pass" VAD_SNMP_PRIVPASSPHRASE="$priv_pass" \
    TMPDIR="$work/tmp" "${service_cmd[@]}" >"$work/varnel.out" 2>&1 &
  pid_of[varnel]=$!
  if [[ "${HEAPTRACK:-0}" == 1 ]]; then
    heaptrack_pid=${pid_of[varnel]}
    unset 'pid_of[varnel]'
    # heaptrack runs the service as its child: find that child (of our own heaptrack, by pid).
    for _ in $(seq 100); do
      for child in $(ps -o pid= --ppid "$heaptrack_pid" 2>/dev/null); do
        [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == varnel ]] && pid_of[varnel]=$child
      done
      [[ -n "${pid_of[varnel]:-}" ]] && break
      sleep 0.1
    done
    [[ -n "${pid_of[varnel]:-}" ]] || { echo "the service did not start under heaptrack" >&2; exit 1; }
  fi
  sleep 1
  kill -0 "${pid_of[varnel]}" 2>/dev/null || { echo "varnel exited at start-up:" >&2; cat "$work/varnel.out" >&2; exit 1; }
  measure varnel "${pid_of[varnel]}"
  stop_pid "${pid_of[varnel]}"; unset 'pid_of[varnel]'
fi

# --- collectd ---------------------------------------------------------------------------
if (( collectd )); then
  collectd -f -C "$work/collectd/collectd.conf" >"$work/collectd.out" 2>&1 &
  pid_of[collectd]=$!
  sleep 1
  kill -0 "${pid_of[collectd]}" 2>/dev/null || { echo "collectd exited at start-up:" >&2; cat "$work/collectd.out" >&2; exit 1; }
  measure collectd "${pid_of[collectd]}"
  stop_pid "${pid_of[collectd]}"; unset 'pid_of[collectd]'
fi

# --- the table --------------------------------------------------------------------------
echo
echo "K=$k devices x M=$m OIDs, $mode, fetch and send every 1 s; ${warmup}s warm-up, then $windows windows of ${window}s (CPU: median of the windows; RSS: median of readings 4 times a second)"
printf '%-10s %5s %4s %7s %10s %10s %8s %7s %8s %12s\n' poller K snmp 'ms/1k' 'RSS/MB' 'peak/MB' threads ratio 'msgs/s' 'msg bytes'
printf '%s\n' "${results[@]}"
echo "ms/1k: service CPU (utime+stime) per 1,000 varbinds served; RSS: VmRSS; peak: VmHWM;"
echo "ratio: varbinds served (snmpInTotalReqVars) / (K x M x seconds); msg bytes: mean PUT body."
if [[ "$run_varnel" == 1 && -s "$sink_stats" ]]; then
  read -r _ _ other sampled devs props avail <"$sink_stats"
  echo "sink: $sampled messages parsed, last one $devs devices, $props properties ($avail available); $other other requests"
fi
