#!/usr/bin/env bash
# Builds the fuzz preset (AFL++'s GCC plugin) and runs every fuzz harness with afl-fuzz.
#
# Usage: bash scripts/fuzz.sh [seconds-per-harness [harness ...]]
#   seconds-per-harness  how long afl-fuzz runs each harness (default 30)
#   harness              names to run (fuzz/<name>_fuzz.cc); default every built harness
# Environment:
#   FUZZ_JOBS=N          harnesses fuzzed at the same time (default 1)
#   FUZZ_TIMEOUT_MS=T    time limit per input in ms; slower inputs count as hangs (default 2000)
#   FUZZ_OUT=DIR         where findings go (default build/fuzz/findings)
#
# Each harness starts from its corpus fuzz/corpus/<name>/ with its dictionary
# fuzz/dict/<name>.dict. Its findings land in $FUZZ_OUT/<name>/default/{crashes,hangs}/; copy
# each one into fuzz/corpus/<name>/ (the corpus replay in ctest then keeps it as a regression
# test) and fix the fault. Prints one line per harness (executions, crashes, hangs) and exits
# non-zero when a harness found a crash or a hang or could not run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
jobs="${FUZZ_JOBS:-1}"
timeout_ms="${FUZZ_TIMEOUT_MS:-2000}"
out="${FUZZ_OUT:-build/fuzz/findings}"

if ! [[ "${seconds}" =~ ^[0-9]+$ ]] || [ "${seconds}" -eq 0 ]; then
  echo "usage: $0 [seconds-per-harness [harness ...]]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

harnesses=("$@")
if [ "${#harnesses[@]}" -eq 0 ]; then
  for bin in build/fuzz/fuzz/fuzz_*; do
    [ -x "${bin}" ] && [ -f "${bin}" ] && harnesses+=("${bin##*/fuzz_}")
  done
fi
if [ "${#harnesses[@]}" -eq 0 ]; then
  echo "no fuzz harness built" >&2
  exit 1
fi

# Without a tuned kernel (as root in a CI container): no CPU governor check, no core dump
# pattern check, no CPU binding (other jobs share the cores), no curses screen.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_NO_UI=1 AFL_FAST_CAL=1

mkdir -p "${out}"
seeds_empty="${out}/.empty-seed"
mkdir -p "${seeds_empty}"
[ -f "${seeds_empty}/empty" ] || printf 'x' >"${seeds_empty}/empty"

run_one() {
  local name="$1" bin="build/fuzz/fuzz/fuzz_$1"
  local corpus="fuzz/corpus/${name}" dict="fuzz/dict/${name}.dict" dir="${out}/${name}"
  local args=(-i "${corpus}" -o "${dir}" -V "${seconds}" -t "${timeout_ms}")
  if [ ! -d "${corpus}" ] || [ -z "$(ls -A "${corpus}")" ]; then args[1]="${seeds_empty}"; fi
  [ -f "${dict}" ] && args+=(-x "${dict}")
  rm -rf "${dir}"
  afl-fuzz "${args[@]}" -- "${bin}" >"${out}/${name}.log" 2>&1
}

pids=()
names=()
for name in "${harnesses[@]}"; do
  if [ ! -x "build/fuzz/fuzz/fuzz_${name}" ]; then
    echo "no harness named ${name}" >&2
    exit 2
  fi
  while [ "$(jobs -rp | wc -l)" -ge "${jobs}" ]; do wait -n || true; done
  echo "=== fuzzing ${name} for ${seconds} s"
  run_one "${name}" &
  pids+=("$!")
  names+=("${name}")
done

declare -A rc
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then rc[${names[$i]}]=0; else rc[${names[$i]}]=$?; fi
done

stat_of() {  # stat_of <stats file> <key>...: the first key present
  local file="$1" key value
  shift
  for key in "$@"; do
    value="$(sed -n "s/^${key} *: *//p" "${file}" 2>/dev/null | head -n1)"
    if [ -n "${value}" ]; then
      echo "${value}"
      return
    fi
  done
  echo "?"
}

status=0
printf '\n%-16s %12s %10s %8s %6s  %s\n' harness executions exec/s crashes hangs result
for name in "${names[@]}"; do
  stats="${out}/${name}/default/fuzzer_stats"
  execs="$(stat_of "${stats}" execs_done)"
  speed="$(stat_of "${stats}" execs_per_sec)"
  crashes="$(stat_of "${stats}" saved_crashes unique_crashes)"
  hangs="$(stat_of "${stats}" saved_hangs unique_hangs)"
  result=ok
  if [ "${rc[${name}]}" -ne 0 ] || [ ! -f "${stats}" ]; then
    result="afl-fuzz failed (see ${out}/${name}.log)"
    status=1
  elif [ "${crashes}" != 0 ] || [ "${hangs}" != 0 ]; then
    result="FINDINGS in ${out}/${name}/default/"
    status=1
  fi
  printf '%-16s %12s %10s %8s %6s  %s\n' "${name}" "${execs}" "${speed}" "${crashes}" "${hangs}" \
    "${result}"
done
echo "findings directory: ${out}"
exit "${status}"
