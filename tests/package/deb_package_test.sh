#!/usr/bin/env bash
# The Debian package, end to end: build it with CPack, check what it holds
# (program, unit, example config as a conffile, dependencies from Debian),
# lint it, upgrade an older package to it (an edited conffile is kept, the
# configuration stays root's alone), run /usr/bin/kavro-metrics -h, verify the unit with
# systemd-analyze, run the installed agent under the unit's sandbox (read-only
# system, unprivileged user) to show it still reads /proc and /sys, and
# remove (the conffile stays) and purge the package again.
#   deb_package_test.sh <build dir>
# Exit 77 (skipped) when not root or when the package is already installed.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/kavro-deb-XXXXXX)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg -P kavro-metrics >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

if [ "$(id -u)" != 0 ]; then echo "skipped: installing a package needs root"; exit 77; fi
if dpkg-query -W -f='${Status}' kavro-metrics 2>/dev/null | grep -q 'install ok installed'; then
  echo "skipped: a kavro-metrics package is already installed on this machine"
  exit 77
fi

# --- build and inspect ---------------------------------------------------
(cd "$work" && timeout 600 "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >cpack.log 2>&1) \
  || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/kavro-metrics_*.deb)
version=$(dpkg-deb -f "$deb" Version)
# The same package with an older version, for the upgrade below.
mkdir "$work/older"
(cd "$work/older" && timeout 600 "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB \
   -B "$work/older" -D CPACK_PACKAGE_VERSION=0.0.1 >cpack.log 2>&1) \
  || { cat "$work/older/cpack.log"; fail "cpack (older)"; }
older=$(ls "$work"/older/kavro-metrics_*.deb)
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for f in ./usr/bin/kavro-metrics ./usr/lib/systemd/system/kavro-metrics.service \
         ./etc/kavro-metrics/config.yaml; do
  grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done
dpkg-deb -f "$deb" Package Version Architecture Depends
# The configuration may hold the broker password: root's alone.
grep -qE '^-rw-r----- root/root .* \./etc/kavro-metrics/config\.yaml$' <<<"$contents" \
  || fail "config.yaml is not 0640 root:root in the package"
if command -v lintian >/dev/null; then
  lint=$(lintian --fail-on error "$deb" 2>&1) || { echo "$lint"; fail "lintian reports errors"; }
  echo "lintian: no errors"
  [ -z "$lint" ] || echo "$lint"
else
  echo "lintian not installed: lint skipped"
fi
[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/kavro-metrics/config.yaml" ] || fail "conffiles"
# Built on this release for this release: its version and file name say
# which (0.1.0+deb13), and Depends names this release's packages.
release=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}") || true
if [ -n "$release" ]; then
  [[ "$version" == *+deb$release ]] || fail "version $version lacks +deb$release"
  [[ "$(basename "$deb")" == kavro-metrics_*+deb${release}_*.deb ]] || fail "file name $(basename "$deb")"
fi
depends=$(dpkg-deb -f "$deb" Depends)
# The library families, without the soname or t64 parts that differ between
# releases (libre2-9 and libre2-11, libcurl4 and libcurl4t64).
for lib in libyaml-cpp libre2- libssl3 libcurl4 libarchive13 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# The MQTT engine is the agent's own.
! grep -q libpaho <<<"$depends" || fail "Depends names a Paho library: $depends"
# fmt is compiled in, so the program neither maps nor needs libfmt.
! grep -q libfmt <<<"$depends" || fail "Depends names libfmt: $depends"
# Every dependency is a real package of this release's archive (not a name
# another release had), installed here, where the program was built. A
# library's own shlibs may name a virtual package that tracks its ABI (Debian
# 13's RE2 names libre2-11-absl20240722, which libre2-11 provides): such a
# name must be provided by an installed package.
provider_of() {
  dpkg-query -W -f='${Package}\t${Status}\t${Provides}\n' 2>/dev/null |
    awk -F'\t' -v p="$1" '$2 ~ /install ok installed/ {
      n = split($3, a, /, */)
      for (i = 1; i <= n; i++) { sub(/ *\(.*/, "", a[i]); if (a[i] == p && found == "") found = $1 } }
      END { if (found != "") print found }'
}
for pkg in $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/|.*//' | tr -d ' '); do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    apt-cache show "$pkg" >/dev/null 2>&1 || fail "dependency $pkg is not a Debian package"
  else
    provider=$(provider_of "$pkg")
    [ -n "$provider" ] ||
      fail "dependency $pkg is neither installed nor provided by an installed package on the machine that built the package"
    apt-cache show "$provider" >/dev/null 2>&1 || fail "dependency $pkg: its provider $provider is not a Debian package"
  fi
done

# --- install and run -----------------------------------------------------
# An older package first, its configuration edited, then this one over it.
dpkg -i "$older" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i (older)"; }
installed=1
echo "interval_seconds: 30" >>/etc/kavro-metrics/config.yaml
edited=$(sha256sum /etc/kavro-metrics/config.yaml)
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i (upgrade)"; }
[ "$(dpkg-query -W -f='${Version}' kavro-metrics)" = "$version" ] || fail "not upgraded"
[ "$(sha256sum /etc/kavro-metrics/config.yaml)" = "$edited" ] || fail "edited conffile replaced"
[ "$(stat -c '%a %U %G' /etc/kavro-metrics/config.yaml)" = "640 root root" ] \
  || fail "config mode $(stat -c '%a %U %G' /etc/kavro-metrics/config.yaml)"
if [ -d /run/systemd/system ]; then
  pid=$(systemctl show -p MainPID --value kavro-metrics.service)
  [ "$pid" != 0 ] && [ "$(readlink /proc/"$pid"/exe)" = /usr/bin/kavro-metrics ] \
    || fail "service not running the new program after the upgrade"
  echo "upgrade: conffile kept, service restarted on the new program"
else
  # No systemd here: the restart itself cannot run; its step is in postinst.
  dpkg-deb -I "$deb" postinst | grep -q 'systemctl restart kavro-metrics.service' \
    || fail "postinst does not restart the service"
  echo "upgrade: conffile kept (no systemd running: the service restart is not exercised)"
fi
help=$(/usr/bin/kavro-metrics -h 2>&1) || fail "kavro-metrics -h"
grep -q -- "-log-file" <<<"$help" || fail "-h lacks -log-file"
grep -q '^#log_file:' /etc/kavro-metrics/config.yaml || fail "example config lacks log_file"

unit=/usr/lib/systemd/system/kavro-metrics.service
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out"; fail "systemd-analyze verify"; }
  # Without a running systemd, verify may warn about the machine but never the unit.
  if grep -i "kavro-metrics.service" <<<"$out"; then fail "unit warnings"; fi
  # The agent speaks the notify protocol and feeds the watchdog.
  for want in Type=notify NotifyAccess=main WatchdogSec=3min; do
    grep -qx "$want" "$unit" || fail "unit lacks $want"
  done
  echo "systemd-analyze verify: unit clean"
else
  echo "systemd-analyze not installed: unit verification skipped"
fi

# The agent under the unit's sandbox: one dry-run cycle with the process
# provider must still give figures from /proc and /sys.
checks='"mem/total" "diskio/read_bytes" "net/bytes_in" "system/processes" "/cpu_percent"'
if [ -d /run/systemd/system ] && command -v systemd-run >/dev/null; then
  props=()
  while IFS= read -r p; do props+=(-p "$p"); done < <(
    sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -E '^[A-Z][A-Za-z]+=' |
      grep -vE '^(Type|NotifyAccess|WatchdogSec|TimeoutStartSec|ExecStart|Restart|RestartSec|TimeoutStopSec)=')
  out=$(timeout 120 systemd-run --wait --pipe --quiet "${props[@]}" /usr/bin/kavro-metrics \
    -config '' -dry-run-once -enable-process -process-names . 2>&1) || fail "sandboxed run: $out"
  how="systemd-run with the unit's properties"
else
  # No systemd here: the same constraints by hand. A private mount namespace
  # with a read-only system and kernel tunables, a private /tmp, a writable
  # state folder as working directory, and an unprivileged user without new
  # privileges.
  state="$work/state"
  mkdir -p "$state"
  chown 65534:65534 "$state"
  out=$(timeout 120 unshare -m --propagation private sh -c '
      mount -o remount,bind,ro / && mount --bind /sys /sys && mount -o remount,bind,ro /sys &&
      mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys &&
      mount -t tmpfs tmpfs /tmp && mkdir -p "$0" && mount -t tmpfs -o uid=65534 tmpfs "$0" &&
      cd "$0" && exec setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
        /usr/bin/kavro-metrics -config "" -dry-run-once -enable-process -process-names .' \
      "$state" 2>&1) || fail "sandboxed run: $out"
  how="a read-only mount namespace as user 65534 (no systemd running)"
fi
for c in $checks; do
  c=${c//\"/}
  grep -q "publish topic=[^ ]*$c payload=" <<<"$out" || { echo "$out"; fail "sandboxed run lacks $c"; }
done
echo "sandboxed agent read /proc and /sys ($how)"

dpkg -r kavro-metrics >/dev/null || fail "dpkg -r"
[ ! -e /usr/bin/kavro-metrics ] || fail "program left after dpkg -r"
# A conffile outlives removal and goes with the purge.
[ -e /etc/kavro-metrics/config.yaml ] || fail "config removed with the package"
dpkg -P kavro-metrics >/dev/null || fail "dpkg -P"
installed=0
[ ! -e /etc/kavro-metrics/config.yaml ] || fail "config left after purge"
echo "package built, inspected, installed, run, removed and purged"
