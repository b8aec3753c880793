#!/usr/bin/env bash
# The quick loop for everyday work: builds the host tree (default preset,
# ccache when there) and runs every Linux unit test and the integration tests
# of one area. It says whether a change broke what it touches in a minute or
# two; the full test command (scripts/test.sh) is what decides.
#
#   scripts/quick.sh [AREA] [ctest options...]
# AREA is an integration test file's name without _test (its tests' label:
# mqtt_agent, transport_tls, offline_store_agent...) or a regular expression
# over those labels (transport matches the three transport files), or, when
# no label matches, over test names (MqttAgent.Broker). Without AREA only the
# unit tests run; "integration" runs all of them, the suite less the
# package test. Only the executables the chosen tests need are built.
set -euo pipefail
cd "$(dirname "$0")/.."
area=${1:-}
shift || true

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake --preset default "${launcher[@]}" >/dev/null

targets=$(cmake --build build --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_.-]*\).*/\1/p')
units=$(grep '^unit_' <<<"$targets")
# Which integration executables the area names: a label is a file's name.
its=()
if [ -n "$area" ]; then
  while read -r t; do
    a=${t#it_}
    a=${a%_test}
    if [ "$area" = integration ] || grep -qE -- "$area" <<<"$a"; then its+=("$t"); fi
  done < <(grep '^it_' <<<"$targets")
fi
by_name=0
if [ -n "$area" ] && ((${#its[@]} == 0)); then
  # No label matches: a test name filter, over every integration executable.
  by_name=1
  mapfile -t its < <(grep '^it_' <<<"$targets")
fi
[ -z "$area" ] || its+=(fleet_sim)  # the fleet test carries label integration
# shellcheck disable=SC2086
cmake --build --preset default -j2 --target kavro-metrics $units "${its[@]}"

if [ -z "$area" ]; then
  ctest --preset default -L '^unit$' "$@"
elif ((by_name)); then
  ctest --preset default -L '^unit$' "$@"
  ctest --preset default -L '^integration$' -R "$area" "$@"
elif [ "$area" = integration ]; then
  ctest --preset default -L '^(unit|integration)$' "$@"
else
  ctest --preset default -L "^unit\$|$area" "$@"
fi
echo "quick loop passed; scripts/test.sh is what decides"
