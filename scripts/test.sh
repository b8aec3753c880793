#!/usr/bin/env bash
# Installs, builds and runs every test: the Linux suite (unit + integration
# against real mosquitto, RabbitMQ and aedes brokers, loopback HTTP(S)
# servers, child processes and /proc), the unit tests under ASan+UBSan,
# bounded libFuzzer runs, the Windows OS layer cross-compiled with MinGW-w64
# and run under Wine, the whole Windows program tested under Wine when its
# dependency prefix is there, and the Linux suite and the package again in a
# Debian 13 root (scripts/deb13-lane.sh).
#
# The lanes overlap so that compiling fills the time the suites spend waiting
# on brokers, timers and Wine:
#   builds      host, Windows OS layer, Windows program, fuzz, ASan, one
#               after another at the lowest priority, so that no test waiting
#               on a timer is kept from the CPU by a compiler;
#   Debian 13   its root, packages and GCC 14 build, also at the lowest
#               priority, from the start;
#   runs A      the Linux suite, then the Windows program's scenarios;
#   runs B      the Windows OS layer's tests, fuzzing, the Debian 13 root's
#               suite, package and installed agent, the ASan unit tests;
#   last        the Windows scenarios that serve LibreHardwareMonitor's fixed
#               port 8085, alone: an agent of another lane would find it.
# Each run waits for its own build only. Every lane's output goes to
# build-logs/<lane>.log; the command prints when each lane starts and ends,
# the closing lines of each test run, the whole log's tail of a lane that
# fails, and a table of the lanes' times with the total at the end. The first
# lane that fails ends the others.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
logs=$top/build-logs
jobs=2
# Seconds since the command started, in the chains too.
export KAVRO_TEST_STARTED=${KAVRO_TEST_STARTED:-$(date +%s)}
now() { echo $(($(date +%s) - KAVRO_TEST_STARTED)); }

# --- one lane: its output into its log, its time and outcome in files ----
# lane ID TITLE COMMAND...: build-logs/ID.log holds the output, ID.ok or
# ID.failed the outcome; a file ID.summary, when there, holds a pattern for
# the closing lines shown on success.
lane() {
  local id=$1 title=$2 rc=0 from
  from=$(now)
  shift 2
  printf '=== %s: started (at %d s)\n' "$title" "$from"
  "$@" >"$logs/$id.log" 2>&1 </dev/null || rc=$?
  local to
  to=$(now)
  printf '%d %d %s\n' "$from" "$to" "$title" >>"$logs/times"
  if ((rc)); then
    tail -n 80 "$logs/$id.log" | sed "s/^/[$id] /"
    printf '=== %s: FAILED after %d s (exit %d; whole log: build-logs/%s.log)\n' \
      "$title" $((to - from)) "$rc" "$id"
    touch "$logs/$id.failed"
    return 1
  fi
  if [ -e "$logs/$id.summary" ]; then
    grep -E "$(cat "$logs/$id.summary")" "$logs/$id.log" | sed "s/^/[$id] /" || true
  fi
  printf '=== %s: took %d s (at %d s)\n' "$title" $((to - from)) "$to"
  touch "$logs/$id.ok"
}
ctest_summary='tests passed|tests failed|Total Test time'
summary() { echo "$2" >"$logs/$1.summary"; }  # summary ID PATTERN
await() {  # await ID: returns 1 when that lane failed
  while [ ! -e "$logs/$1.ok" ]; do
    [ -e "$logs/$1.failed" ] && return 1
    sleep 2
  done
}

# --- the lanes' commands ---------------------------------------------------
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The test targets share one precompiled header; ccache caches its users
# only when told that the header's defines and time macros may differ.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths relative to the checkout and the build folder left out of the hash:
# the Windows program's build takes the objects the Windows OS layer's build
# made from the same sources with the same flags (kavro_core, kavro_winos).
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1

# Each command's steps are joined with &&: a lane's command runs where a
# failure is looked at, which is where bash's -e does not apply.
build_linux() {
  cmake --preset default "${launcher[@]}" >/dev/null &&
    cmake --build --preset default -j$jobs
}
build_windows_os() {
  cmake --preset windows-cross "${launcher[@]}" >/dev/null &&
    cmake --build --preset windows-cross -j$jobs
}
build_asan() {
  local units
  cmake --preset asan "${launcher[@]}" >/dev/null &&
    units=$(cmake --build build-asan --target help | sed -n 's/^\.\.\. \(unit_[A-Za-z0-9_]*\).*/\1/p') &&
    [ -n "$units" ] &&
    # shellcheck disable=SC2086
    cmake --build build-asan -j$jobs --target $units
}
build_fuzz() {
  cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-$fuzz_clang "${launcher[@]}" >/dev/null &&
    cmake --build build-fuzz -j$jobs
}
build_windows_program() {
  KAVRO_WIN_DEPS="$win_deps" cmake --preset windows-full "${launcher[@]}" >/dev/null &&
    cmake --build --preset windows-full -j$jobs
}
run_asan() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan
}
run_fuzz() {  # 15-20 s per target, one at a time
  local t secs
  for t in options config wire gpu address unpack vector hwmon store mqtt websocket; do
    mkdir -p build-fuzz/corpus-$t || return 1
    if [ -d tests/fuzz/seeds/$t ]; then cp tests/fuzz/seeds/$t/* build-fuzz/corpus-$t/ || return 1; fi
    secs=20; [ -d tests/fuzz/seeds/$t ] && secs=15
    build-fuzz/fuzz_$t -max_total_time=$secs -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      build-fuzz/corpus-$t 2>build-fuzz/fuzz_$t.log || { tail -n 40 build-fuzz/fuzz_$t.log; return 1; }
    echo "fuzz_$t: $(grep -c . build-fuzz/fuzz_$t.log) log lines, no crash"
  done
}

# --- the chains: lanes one after another, each run after its own build -----
# A failed lane ends its chain and, through the main loop, the others;
# KAVRO_TEST_KEEP_GOING=1 runs every lane whose build passed instead, to see
# every failure of a run at once.
going() { [ "${KAVRO_TEST_KEEP_GOING:-0}" = 1 ]; }
chain_builds() {
  lane build-linux "build (Linux)" build_linux || going || return 1
  if [ "$windows_os" = 1 ]; then
    lane build-windows-os "build (Windows OS layer)" build_windows_os || going || return 1
  fi
  # The Windows program right after the OS layer: it reuses most of that
  # build's objects, and its scenarios, the longest wait of all, then run
  # while the rest compiles.
  if [ -n "$win_deps" ]; then
    lane build-windows-program "build (Windows program)" build_windows_program || going || return 1
  fi
  lane build-fuzz "build (fuzz targets)" build_fuzz || going || return 1
  lane build-asan "build (ASan+UBSan unit tests)" build_asan || going || return 1
}
chain_deb13() {
  lane deb13-prepare "Debian 13 root, packages and GCC 14 build" scripts/deb13-lane.sh prepare
}
chain_runs_a() {
  await build-linux || return 1
  summary suite-linux "$ctest_summary"
  lane suite-linux "suite (Linux)" ctest --preset default || going || return 1
  if [ -n "$win_deps" ]; then
    await build-windows-program || return 1
    summary windows-program "$ctest_summary"
    lane windows-program "Windows program under Wine" ctest --preset windows-full -LE port-8085 ||
      going || return 1
  fi
}
chain_runs_b() {
  if [ "$windows_os" = 1 ]; then
    await build-windows-os || return 1
    summary windows-os "$ctest_summary"
    lane windows-os "Windows OS layer under Wine" ctest --preset windows-cross || going || return 1
  fi
  await build-fuzz || return 1
  summary fuzz '^fuzz_'
  lane fuzz "fuzzing" run_fuzz || going || return 1
  # Cold, the Debian 13 root is ready about when fuzzing ends and the ASan
  # build takes longer; warm, this keeps the two chains about even.
  if [ "$deb13" = 1 ]; then
    await deb13-prepare || return 1
    summary deb13-check "^installed agent|^Package|^Version|^Depends|$ctest_summary"
    lane deb13-check "Debian 13 root: suite, package, installed agent" scripts/deb13-lane.sh check ||
      going || return 1
  fi
  await build-asan || return 1
  summary asan "$ctest_summary"
  lane asan "unit tests under ASan+UBSan" run_asan || going || return 1
}
chain_last() {
  if [ -n "$win_deps" ]; then
    summary windows-program-8085 "$ctest_summary"
    lane windows-program-8085 "Windows program: the scenarios serving port 8085" \
      ctest --preset windows-full -L port-8085
  fi
}

if [ "${1:-}" = --chain ]; then
  # A chain started below, its settings in the environment.
  rc=0
  "chain_$2" || rc=$?
  echo "$rc" >"$logs/chain-$2.rc"
  exit "$rc"
fi

# --- what this checkout and machine run ------------------------------------
rm -rf "$logs"
mkdir -p "$logs"
lane install "install" scripts/install-deps.sh test || exit 1
. scripts/release.sh
windows_os=0
if [ -f cmake/toolchains/mingw-w64.cmake ] && grep -q windows-cross CMakePresets.json; then
  windows_os=1
fi
# The whole Windows program against the prepared dependency prefix: an
# unpacked folder or its archive, from KAVRO_WIN_DEPS or beside the checkout.
win_deps="${KAVRO_WIN_DEPS:-}"
if [ -z "$win_deps" ] && [ -e ../shared/win-deps/x86_64-w64-mingw32.tar.xz ]; then
  win_deps="$(cd ../shared/win-deps && pwd)/x86_64-w64-mingw32.tar.xz"
fi
if [ -z "$win_deps" ]; then
  echo "=== Windows program lane skipped: no dependency prefix (set KAVRO_WIN_DEPS, or place ../shared/win-deps beside the checkout)"
fi
# The Debian 13 root needs root and debootstrap: KAVRO_DEB13_LANE=0 leaves
# the lane out (a host that cannot debootstrap, or a quick local run).
deb13=${KAVRO_DEB13_LANE:-1}
[ "$deb13" = 1 ] || echo "=== Debian 13 lane left out (KAVRO_DEB13_LANE=$deb13)"
export logs jobs fuzz_clang windows_os win_deps deb13

# Each chain leads a process group of its own, so that it can be ended whole.
chains=()
stop_chains() {
  local pid
  for pid in "${chains[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${chains[@]}"; do wait "$pid" 2>/dev/null || true; done
  chains=()
}
trap stop_chains EXIT
start_chain() {  # start_chain NAME [nice]
  local prio=()
  [ "${2:-}" = nice ] && prio=(nice -n 19)
  setsid "${prio[@]}" bash "$top/scripts/test.sh" --chain "$1" &
  chains+=($!)
}
names=(builds runs_a runs_b)
start_chain builds nice
if [ "$deb13" = 1 ]; then start_chain deb13 nice; names+=(deb13); fi
start_chain runs_a
start_chain runs_b

# Every chain ends with its code in build-logs/chain-NAME.rc; the first
# failed lane ends the others.
failed=0
while :; do
  if compgen -G "$logs/*.failed" >/dev/null; then
    failed=1
    going || break
  fi
  done_all=1
  for n in "${names[@]}"; do
    if [ -e "$logs/chain-$n.rc" ]; then
      [ "$(cat "$logs/chain-$n.rc")" = 0 ] || { failed=1; going || break 2; }
    else
      done_all=0
    fi
  done
  ((done_all)) && break
  # A chain that is gone without its code was killed.
  alive=0
  for pid in "${chains[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  if ((!alive)); then
    for n in "${names[@]}"; do [ -e "$logs/chain-$n.rc" ] || { echo "=== chain $n ended without finishing"; failed=1; }; done
    break
  fi
  sleep 2
done
stop_chains
trap - EXIT
if ((failed == 0)) || going; then
  bash "$top/scripts/test.sh" --chain last || failed=1
fi

printf '\n=== lane times in s: started at, ended at, took\n'
sort -n "$logs/times" | while read -r from to title; do
  printf '%6d %6d %6d  %s\n' "$from" "$to" $((to - from)) "$title"
done
# Every ctest run's count, in one closing line.
passed=0 failures=0
while read -r n; do passed=$((passed + n)); done < <(
  sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$logs"/*.log |
    awk '{print $1 - $2}')
while read -r n; do failures=$((failures + n)); done < <(
  sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$logs"/*.log)
total=$(now)
printf '=== total: %d s (%d min %d s)\n' "$total" $((total / 60)) $((total % 60))
if ((failed)); then
  echo "=== a lane failed (the logs: build-logs/)"
  exit 1
fi
echo "=== all tests passed"
echo "ctest: $passed passed, $failures failed"
