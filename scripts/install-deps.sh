#!/usr/bin/env bash
# Installs what the build, the tests and the local broker need, from the
# packages of Debian 12 or 13 only (whichever this is). Safe to run again: it
# installs only what is missing.
# Usage: scripts/install-deps.sh [build|suite|test|bench]   (default: build)
#   suite: the Linux suite and the Debian package test; test: every lane.
set -euo pipefail
what="${1:-build}"
. "$(dirname "$0")/release.sh"

pkgs=(build-essential cmake pkg-config libyaml-cpp-dev
      nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libarchive-dev libre2-dev libfmt-dev
      ca-certificates mosquitto mosquitto-clients)
suite=(libgtest-dev libgmock-dev googletest libcpp-httplib-dev openssl python3 xz-utils lintian
       file ccache systemd)
case "$what" in
  suite) pkgs+=("${suite[@]}") ;;
  test) pkgs+=("${suite[@]}" clang-$fuzz_clang libclang-rt-$fuzz_clang-dev
               g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
               wixl msitools binutils-mingw-w64-x86-64 debootstrap) ;;
  bench) pkgs+=(libbenchmark-dev libgtest-dev libgmock-dev libcpp-httplib-dev procps
                collectd-core hyperfine openssl python3 stress-ng) ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The package starts a system-wide broker through its service unit where
# systemd runs; tests start their own brokers on free ports and never use it.

# Brokers of other implementations for the interoperation tests (suite and
# test): RabbitMQ's MQTT plugin and aedes on Node.js. Tests start both as
# their own processes on free loopback ports.
if [ "$what" = suite ] || [ "$what" = test ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Its system service would start a node with a fixed name on the
  # well-known ports: a policy-rc.d answering 101 ("action forbidden") keeps
  # it from starting during the install, and the one that was there before
  # (if any) is put back however this ends; a run that was killed before it
  # could is mended by the next.
  policy=/usr/sbin/policy-rc.d
  mark="# kavro: no service starts while the test brokers are installed"
  saved=$policy.kavro-saved
  restore_policy() {
    if [ -e "$saved" ]; then mv -f "$saved" "$policy"; else rm -f "$policy"; fi
  }
  if [ -e "$policy" ] && grep -qxF "$mark" "$policy"; then restore_policy; fi
  if ! dpkg-query -W -f='${Status}' rabbitmq-server 2>/dev/null | grep -q "install ok installed"; then
    rm -f "$saved"
    if [ -e "$policy" ]; then cp -p "$policy" "$saved"; fi
    trap restore_policy EXIT
    printf '#!/bin/sh\n%s\nexit 101\n' "$mark" >"$policy"
    chmod 755 "$policy"
    echo "installing: rabbitmq-server (its service not started)"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends rabbitmq-server >/dev/null
    restore_policy
    trap - EXIT
  fi
  # aedes and its dependencies at the versions of the committed lock file,
  # into tests/brokers/node_modules (git-ignored); again only when the lock
  # file changed. No package's install scripts are run.
  brokers=$(cd "$(dirname "$0")/../tests/brokers" && pwd)
  aedes_current=0
  cmp -s "$brokers/package-lock.json" "$brokers/node_modules/.kavro-installed-lock" && aedes_current=1
  # Debian's Node.js, and its npm (some 360 packages) only while aedes is to
  # be installed; none of them where a Node.js from elsewhere brings its own
  # npm (its package then conflicts with Debian's).
  node_pkgs=()
  command -v node >/dev/null || node_pkgs+=(nodejs)
  [ "$aedes_current" = 1 ] || command -v npm >/dev/null || node_pkgs+=(npm)
  if ((${#node_pkgs[@]})); then
    echo "installing: ${node_pkgs[*]}"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${node_pkgs[@]}" >/dev/null
  fi
  if [ "$aedes_current" != 1 ]; then
    echo "installing: aedes (npm ci in tests/brokers)"
    (cd "$brokers" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
    cp "$brokers/package-lock.json" "$brokers/node_modules/.kavro-installed-lock"
  fi
fi
