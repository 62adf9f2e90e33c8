#!/usr/bin/env bash
# Installs the packages, checks that the component folders' includes form no cycle, builds and
# runs every test: a normal build, an ASan+UBSan build,
# a TSan build of the tests that exercise threads, then a short fuzzing run of every harness
# (the pseudo-preset "fuzz": scripts/fuzz.sh, 30 s per harness).
# Usage: bash scripts/test-all.sh [preset ...]   (default: dev asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

presets=("$@")
if [ "${#presets[@]}" -eq 0 ]; then presets=(dev asan tsan fuzz); fi

status=0
# The component folders include each other in one direction only.
if ! python3 scripts/check_includes.py; then status=1; fi
for preset in "${presets[@]}"; do
  if [ "${preset}" = "fuzz" ]; then
    echo "=== fuzz: 30 s per harness"
    # A generous per-input limit: CI machines are shared, and a slow input here is not a
    # finding (the long runs use the default limit).
    if ! FUZZ_TIMEOUT_MS=5000 bash scripts/fuzz.sh 30; then status=1; fi
    continue
  fi
  echo "=== ${preset}: configure and build"
  cmake --preset "${preset}"
  cmake --build --preset "${preset}"
  echo "=== ${preset}: test"
  runner=()
  # GCC's TSan needs a fixed address layout on kernels with many mmap random bits.
  if [ "${preset}" = "tsan" ]; then runner=(setarch "$(uname -m)" -R); fi
  if ! "${runner[@]}" ctest --preset "${preset}"; then status=1; fi
done
exit "${status}"
