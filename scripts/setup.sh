#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the demo needs.
# Idempotent: packages already present are left alone by apt-get.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libsnmp-dev snmp snmpd snmpsim
  libyaml-cpp-dev libre2-dev prometheus-cpp-dev
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  libcurl4-openssl-dev  # not linked: prometheus-cpp's CMake package looks for it
  libgtest-dev libgmock-dev
  chromium  # the headless browser test of the status page (ctest label "browser")
  python3 curl procps util-linux iproute2 wrk afl++ binutils
  dpkg-dev  # dpkg-shlibdeps: the Debian package's library dependencies (cpack -G DEB)
  prometheus  # promtool: the metrics exposition checked by the process tests
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian starts snmpd as a system service on installation; the tests run their own
# agents on private ports and do not need it.

# promtool comes with the Prometheus server, which Debian starts as a service where systemd
# runs: nothing here needs it.
if command -v systemctl > /dev/null && systemctl is-active --quiet prometheus 2> /dev/null; then
  $SUDO systemctl stop prometheus || true
  $SUDO systemctl disable prometheus 2> /dev/null || true
fi
