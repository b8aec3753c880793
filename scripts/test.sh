#!/usr/bin/env bash
# Installs, builds and runs every test: the Linux suite (unit + integration
# against real mosquitto, RabbitMQ and aedes brokers, loopback HTTP(S)
# servers, child processes and /proc), the unit tests under ASan+UBSan, bounded libFuzzer runs, the
# Windows OS layer cross-compiled with MinGW-w64 and run under Wine, and the
# whole Windows program tested under Wine when its dependency prefix is there,
# and the Linux suite and the package again in a Debian 13 root
# (scripts/deb13-lane.sh). Each lane's time is printed at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
. scripts/release.sh
jobs=2
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

lane_start=0 lane_name=
step() {
  [ -z "$lane_name" ] || printf '=== %s took %d s\n' "$lane_name" $((SECONDS - lane_start))
  lane_name="$*" lane_start=$SECONDS
  printf '\n=== %s (at %d s)\n' "$*" "$SECONDS"
}

# The Debian 13 root, its packages and its build are mostly downloads and
# compiles: they run beside the host's lanes from the start, filling the
# cores the suites leave idle while they wait on brokers, timers and Wine.
# The suite in the root runs at the end. KAVRO_DEB13_LANE=0 leaves the lane
# out (a host that cannot debootstrap, or a quick local run).
deb13_log=build-deb13/prepare.log
deb13_pid=
if [ "${KAVRO_DEB13_LANE:-1}" = 1 ]; then
  mkdir -p build-deb13
  scripts/deb13-lane.sh prepare >"$deb13_log" 2>&1 &
  deb13_pid=$!
fi
stop_deb13() {
  if [ -n "$deb13_pid" ] && kill -0 "$deb13_pid" 2>/dev/null; then
    kill "$deb13_pid" 2>/dev/null || true
    wait "$deb13_pid" 2>/dev/null || true
  fi
}
trap stop_deb13 EXIT

step "build and test (Linux)"
cmake --preset default "${launcher[@]}" >/dev/null
cmake --build --preset default -j$jobs
ctest --preset default

step "unit tests under ASan+UBSan"
cmake --preset asan "${launcher[@]}" >/dev/null
units=$(cmake --build build-asan --target help | sed -n 's/^\.\.\. \(unit_[A-Za-z0-9_]*\).*/\1/p')
cmake --build build-asan -j$jobs --target $units
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan

step "fuzzing (15-20 s per target)"
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-$fuzz_clang "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j$jobs
for t in options config wire gpu address unpack vector hwmon store mqtt websocket; do
  mkdir -p build-fuzz/corpus-$t
  if [ -d tests/fuzz/seeds/$t ]; then cp tests/fuzz/seeds/$t/* build-fuzz/corpus-$t/; fi
  secs=20; [ -d tests/fuzz/seeds/$t ] && secs=15
  build-fuzz/fuzz_$t -max_total_time=$secs -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 build-fuzz/corpus-$t 2>build-fuzz/fuzz_$t.log \
    || { tail -n 40 build-fuzz/fuzz_$t.log; exit 1; }
  echo "fuzz_$t: $(grep -c . build-fuzz/fuzz_$t.log) log lines, no crash"
done

if [ -n "$deb13_pid" ]; then
  step "Debian 13 root and build (waited for)"
  if ! wait "$deb13_pid"; then
    tail -n 60 "$deb13_log"
    echo "the Debian 13 root or its build failed (whole log: $deb13_log)"
    exit 1
  fi
  grep -- '^--- ' "$deb13_log"
fi

if [ -f cmake/toolchains/mingw-w64.cmake ] && grep -q windows-cross CMakePresets.json; then
  step "Windows OS layer under Wine"
  cmake --preset windows-cross "${launcher[@]}" >/dev/null
  cmake --build --preset windows-cross -j$jobs
  ctest --preset windows-cross
fi

# The whole Windows program against the prepared dependency prefix: an
# unpacked folder or its archive, from KAVRO_WIN_DEPS or beside the checkout.
win_deps="${KAVRO_WIN_DEPS:-}"
if [ -z "$win_deps" ] && [ -e ../shared/win-deps/x86_64-w64-mingw32.tar.xz ]; then
  win_deps="$(cd ../shared/win-deps && pwd)/x86_64-w64-mingw32.tar.xz"
fi
if [ -n "$win_deps" ]; then
  step "Windows program (kavro-metrics.exe) under Wine"
  KAVRO_WIN_DEPS="$win_deps" cmake --preset windows-full "${launcher[@]}" >/dev/null
  cmake --build --preset windows-full -j$jobs
  ctest --preset windows-full
else
  step "Windows program lane skipped: no dependency prefix (set KAVRO_WIN_DEPS, or place ../shared/win-deps beside the checkout)"
fi

if [ -n "$deb13_pid" ]; then
  step "Debian 13 root: the Linux suite, the +deb13 package and its installed agent"
  scripts/deb13-lane.sh check
fi

step "all tests passed"
