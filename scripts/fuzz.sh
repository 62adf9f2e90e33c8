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

# The fuzz preset compiles with AFL_PATH=build/afl: AFL++'s files from /usr/lib/afl, and its
# GCC plugin. Debian's afl++ 4.04c plugin was built against GCC 12.2.0-14; the plugin refuses
# any other build of GCC 12.2.0 (such as 12.2.0-14+deb12u1) because the configure arguments
# recorded in the compiler differ, although the plugin interface is the same within a release.
# When the stock plugin refuses the installed compiler, build/afl gets a copy whose version
# check passes (the call to plugin_default_version_check made to return true).
prepare_afl_path() {
  local dir=build/afl probe
  mkdir -p "${dir}"
  for f in /usr/lib/afl/*; do ln -sf "${f}" "${dir}/"; done
  probe="$(mktemp -d)"
  echo 'int main() { return 0; }' >"${probe}/t.cc"
  if AFL_PATH="${dir}" AFL_QUIET=1 afl-g++-fast -o "${probe}/t" "${probe}/t.cc" >/dev/null 2>&1; then
    rm -rf "${probe}"
    return 0
  fi
  rm -f "${dir}/afl-gcc-pass.so"
  python3 - /usr/lib/afl/afl-gcc-pass.so "${dir}/afl-gcc-pass.so" <<'PY'
import re, subprocess, sys
src, dst = sys.argv[1], sys.argv[2]
data = bytearray(open(src, "rb").read())
asm = subprocess.run(["objdump", "-d", src], capture_output=True, text=True, check=True).stdout
calls = re.findall(r"^\s*([0-9a-f]+):\s+e8 [0-9a-f ]+\s+call\s+\S+ <plugin_default_version_check@plt>",
                   asm, re.M)
# .text is mapped at its file offset in this library (checked: the call's first byte is e8).
if len(calls) != 1 or data[int(calls[0], 16)] != 0xE8:
    sys.exit("cannot find the plugin's version check")
at = int(calls[0], 16)
data[at:at + 5] = b"\xb8\x01\x00\x00\x00"  # mov $1, %eax
open(dst, "wb").write(data)
PY
  if ! AFL_PATH="${dir}" AFL_QUIET=1 afl-g++-fast -o "${probe}/t" "${probe}/t.cc"; then
    echo "afl-g++-fast cannot compile with the GCC plugin" >&2
    exit 1
  fi
  rm -rf "${probe}"
}

prepare_afl_path
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers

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
