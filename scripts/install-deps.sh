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
