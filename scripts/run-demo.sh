#!/usr/bin/env bash
# Runs varnel on the example configuration as if on board a TVAR train (rolling stock 4711).
# Installs the packages and builds the release binary first. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target varnel

mkdir -p /tmp/varnel/spool
export PAAS_ENV=false
export QUMA_RSU_TYPE=tvar QUMA_RSU_KZV_TYPE=tvar QUMA_RSU_KZV_SUBTYPE=x8 QUMA_RSU_NR=4711
exec build/release/bin/varnel -config examples/varnel.yml
