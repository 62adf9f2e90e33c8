#!/usr/bin/env bash
# The Debian package from end to end: cpack builds it, dpkg-deb shows its contents, control
# files and dependencies, dpkg installs it, the installed binary answers -h and checks the
# installed configuration, and dpkg removes it again (also when a step fails).
# Usage: package_test.sh BUILD_DIR VERSION BUILT_BINARY
set -euo pipefail
build=$1
version=$2
binary=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi

work=$(mktemp -d)
installed=0
cleanup() {
  local status=$?
  if [ "${installed}" = 1 ]; then
    step "dpkg --purge varnel (cleaning up)"
    dpkg --purge varnel >"${work}/purge.log" 2>&1 || {
      cat "${work}/purge.log" >&2
      echo "FAIL: could not remove the varnel package" >&2
      status=1
    }
  fi
  rm -rf "${work}"
  exit "${status}"
}
trap cleanup EXIT

# One package test at a time on this machine.
exec 9>/tmp/varnel-package-test.lock
flock -w 600 9 || fail "another package test holds /tmp/varnel-package-test.lock"

step "cpack -G DEB"
if ! cpack --config "${build}/CPackConfig.cmake" -G DEB -B "${work}" >"${work}/cpack.log" 2>&1; then
  cat "${work}/cpack.log" >&2
  fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
deb="${work}/varnel_${version}_${arch}.deb"
[ -f "${deb}" ] || fail "no ${deb##*/}; cpack made: $(cd "${work}" && ls ./*.deb 2>/dev/null)"

step "dpkg-deb -c: contents"
contents=$(dpkg-deb -c "${deb}")
echo "${contents}"
# Each expected file with its mode and owner.
while read -r mode path; do
  grep -qE "^${mode} root/root .* \\.${path}\$" <<<"${contents}" ||
    fail "the package has no ${path} with mode ${mode} and owner root"
done <<'FILES'
-rwxr-xr-x /usr/bin/varnel
-rw-r--r-- /lib/systemd/system/varnel.service
-rw-r--r-- /etc/varnel/varnel.yml
-rw-r--r-- /etc/varnel/device_config_pld.yml
-rw-r--r-- /etc/varnel/device_config_tvar.yml
-rw------- /etc/varnel/varnel.env
FILES

step "dpkg-deb -I: configuration files"
conffiles=$(dpkg-deb -I "${deb}" conffiles 2>&1) || fail "the package marks no configuration file: ${conffiles}"
for f in /etc/varnel/varnel.yml /etc/varnel/varnel.env /etc/varnel/device_config_pld.yml \
  /etc/varnel/device_config_tvar.yml; do
  grep -qx "${f}" <<<"${conffiles}" || fail "${f} is not marked as a configuration file"
done

step "dpkg-deb -f: dependencies"
depends=$(dpkg-deb -f "${deb}" Depends)
echo "Depends: ${depends}"
[ "$(dpkg-deb -f "${deb}" Package)" = varnel ] || fail "package name"
[ "$(dpkg-deb -f "${deb}" Version)" = "${version}" ] || fail "package version"
[ "$(dpkg-deb -f "${deb}" Architecture)" = "${arch}" ] || fail "package architecture"
# The package names in Depends, one a line (versions and alternatives taken apart).
depends_names=$(tr ',|' '\n\n' <<<"${depends}" | awk 'NF {print $1}')
# The service speaks SNMP itself: net-snmp is a test oracle only, never a runtime library.
if grep -qi snmp <<<"${depends_names}"; then fail "the package depends on an SNMP library"; fi
if ldd "${binary}" | grep -qi snmp; then fail "the binary links an SNMP library"; fi
# Every shared library the binary links comes from a package the package depends on.
ldd_out=$(ldd "${binary}")
needed=$(objdump -p "${binary}" | awk '$1 == "NEEDED" {print $2}')
[ -n "${needed}" ] || fail "objdump found no shared library in ${binary}"
for lib in ${needed}; do
  path=$(awk -v l="${lib}" '$1 == l && $2 == "=>" {print $3}' <<<"${ldd_out}")
  [ -n "${path}" ] || fail "ldd does not resolve ${lib}"
  real=$(readlink -f "${path}")
  pkg=""
  while IFS= read -r line; do
    owner=${line%%: *}
    file=${line#*: }
    if [ "$(readlink -f "${file}")" = "${real}" ]; then
      pkg=${owner%%,*}
      pkg=${pkg%%:*}
      break
    fi
  done < <(dpkg -S "*/${lib}" 2>/dev/null || true)
  [ -n "${pkg}" ] || fail "no installed package owns ${real} (${lib})"
  grep -qxF "${pkg}" <<<"${depends_names}" ||
    fail "${lib} comes from ${pkg}, which is not in Depends: ${depends}"
  echo "${lib}: ${pkg}"
done

if dpkg-query -W -f='${Status}' varnel 2>/dev/null | grep -q "install ok installed"; then
  fail "a varnel package is already installed on this machine; the test leaves it alone"
fi

step "dpkg -i"
installed=1 # from here on the clean-up removes the package, even if installing fails halfway
if ! dpkg -i "${deb}" >"${work}/install.log" 2>&1; then
  cat "${work}/install.log" >&2
  missing=$(grep -oE "depends on [^;]+; however" "${work}/install.log" |
    sed -e 's/^depends on //' -e 's/; however$//' | sort -u | paste -sd ',' || true)
  if [ -n "${missing}" ]; then
    fail "dpkg -i: missing dependencies on this machine: ${missing} (install them with apt-get)"
  fi
  fail "dpkg -i failed"
fi
cat "${work}/install.log"
[ -x /usr/bin/varnel ] || fail "/usr/bin/varnel is not installed"

# The installed binary, with no train in the environment.
run() { env -i PATH=/usr/bin:/bin "$@"; }

step "varnel -h"
help_status=0
help=$(run /usr/bin/varnel -h 2>&1) || help_status=$?
echo "${help}"
[ "${help_status}" -eq 0 ] || fail "varnel -h exited ${help_status}"
for option in -config -check; do
  grep -q -- "${option}" <<<"${help}" || fail "varnel -h does not list ${option}"
done

step "varnel -config /etc/varnel/varnel.yml -check"
check_status=0
check=$(run /usr/bin/varnel -config /etc/varnel/varnel.yml -check 2>&1) || check_status=$?
echo "${check}"
[ "${check_status}" -eq 0 ] || fail "varnel -check of the installed configuration exited ${check_status}"
grep -q "configuration OK" <<<"${check}" || fail "varnel -check did not say the configuration is OK"

# The depot's command on the box: the installed environment file (all lines commented out)
# parses, and -version answers.
step "varnel -env /etc/varnel/varnel.env -config /etc/varnel/varnel.yml -check"
env_status=0
env_check=$(run /usr/bin/varnel -env /etc/varnel/varnel.env -config /etc/varnel/varnel.yml -check 2>&1) || env_status=$?
echo "${env_check}"
[ "${env_status}" -eq 0 ] || fail "varnel -env ... -check of the installed files exited ${env_status}"
if [ ! -e /etc/quma/varnel.yml ]; then
  step "varnel -check without -config points at the installed files"
  default_check=$(run /usr/bin/varnel -check 2>&1) && fail "varnel -check without a configuration file passed"
  echo "${default_check}"
  grep -q "^hint: /etc/quma/varnel.yml does not exist; the package installs /etc/varnel/varnel.yml" <<<"${default_check}" ||
    fail "varnel -check without -config gives no hint at the installed files"
fi
step "varnel -version"
version=$(run /usr/bin/varnel -version 2>&1) || fail "varnel -version failed"
echo "${version}"
grep -q "^varnel .* (commit .*, built .*)$" <<<"${version}" || fail "varnel -version: unexpected text"

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  verify_status=0
  verify=$(systemd-analyze verify /lib/systemd/system/varnel.service 2>&1) || verify_status=$?
  echo "${verify}"
  [ "${verify_status}" -eq 0 ] || fail "systemd-analyze verify exited ${verify_status}"
  ! grep -q "varnel.service" <<<"${verify}" || fail "systemd-analyze verify reports on the unit"
fi

step "dpkg --purge varnel"
dpkg --purge varnel
installed=0
[ ! -e /usr/bin/varnel ] || fail "/usr/bin/varnel is still there after removal"
[ ! -e /lib/systemd/system/varnel.service ] || fail "the unit is still there after removal"
[ ! -e /etc/varnel ] || fail "/etc/varnel is still there after purge"
echo "OK"
