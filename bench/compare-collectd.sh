#!/usr/bin/env bash
# Whole-agent footprint, side by side with collectd 5.12 publishing the same
# kind of host metrics to the same local mosquitto over MQTT QoS 1.
#
# Starts one mosquitto on a free 127.0.0.1 port and one idle process to match
# (a copy of /bin/sleep), then alternates RUNS times: collectd for DURATION s,
# the agent for DURATION s, both at a 1 s interval, while mosquitto_sub counts
# what arrives. Reads CPU (utime+stime) and memory (VmRSS, VmHWM, and USS:
# the private pages, Private_Clean + Private_Dirty of smaps_rollup, which is
# what Windows' Task Manager shows as the private working set) from /proc,
# prints min/median/max per figure and the ratios agent / collectd, and stops
# everything it started by PID.
#
# Usage: bench/compare-collectd.sh              (RUNS=3 DURATION=60)
#        RUNS=1 DURATION=15 bench/compare-collectd.sh
#        PER_DEVICE=1 bench/compare-collectd.sh   (per CPU, volume, disk and
#        interface on both sides: collectd's ReportByCpu, the agent's per_device)
set -u
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${RUNS:-3}
DURATION=${DURATION:-60}
WARMUP=${WARMUP:-5}
HZ=$(getconf CLK_TCK)
PROCNAME=kvbench_sleep
PER_DEVICE=${PER_DEVICE:-0}
BYCPU=false
[ "$PER_DEVICE" = 1 ] && BYCPU=true
AGENT=${AGENT:-$ROOT/build/kavro-metrics}

scripts/install-deps.sh bench
if [ ! -x "$AGENT" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build build -j2 --target kavro-metrics || exit 1
fi

RUNDIR=$(mktemp -d /tmp/kavro-compare.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start OUT CMD...: starts CMD in the background with a hard time bound; sets PID.
start() {
  local out=$1; shift
  "$@" >"$out" 2>&1 &
  PID=$!
  PIDS+=("$PID")
}
stop() {
  local pid=$1 keep=() p
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  for p in "${PIDS[@]}"; do [ "$p" != "$pid" ] && keep+=("$p"); done
  PIDS=("${keep[@]}")
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
uss_kb() { awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup"; }

PORT=""
for p in $(seq 18850 18950); do
  ss -Hltn "sport = :$p" | grep -q . || { PORT=$p; break; }
done
[ -n "$PORT" ] || { echo "no free port" >&2; exit 2; }

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$PORT" >"$RUNDIR/mosquitto.conf"
start "$RUNDIR/mosquitto.log" timeout $((RUNS * 2 * (DURATION + 15) + 60)) mosquitto -c "$RUNDIR/mosquitto.conf"
MQ_WRAP=$PID
for _ in $(seq 50); do ss -Hltn "sport = :$PORT" | grep -q . && break; sleep 0.1; done

cp /bin/sleep "$RUNDIR/$PROCNAME"
start /dev/null "$RUNDIR/$PROCNAME" $((RUNS * 2 * (DURATION + 15) + 60))

sed -e "s|@RUNDIR@|$RUNDIR|g" -e "s|@PORT@|$PORT|g" -e "s|@PROCNAME@|$PROCNAME|g" \
  -e "s|@BYCPU@|$BYCPU|g" \
  bench/collectd.conf.in >"$RUNDIR/collectd.conf"

cat >"$RUNDIR/agent.yaml" <<EOF
broker_url: tcp://127.0.0.1:$PORT
host: bench
interval_seconds: 1
disk_paths: ["/"]
enable_process: true
process_names: ["^$PROCNAME\$"]
EOF
[ "$PER_DEVICE" = 1 ] && echo 'per_device: [cpu, disk, diskio, net]' >>"$RUNDIR/agent.yaml"

# measure NAME TOPIC_FILTER CMD...: one run; appends a result row.
measure() {
  local name=$1 filter=$2 run=$3; shift 3
  local sub="$RUNDIR/sub.$name.$run"
  start "$sub" timeout $((DURATION + 20)) mosquitto_sub -h 127.0.0.1 -p "$PORT" -q 1 -v -t "$filter"
  local sub_pid=$PID
  sleep 1
  start "$RUNDIR/$name.$run.log" "$@"
  local wrap=$PID pid=""
  # The measured process is timeout's child.
  for _ in $(seq 100); do
    pid=$(pgrep -P "$wrap" | head -n1)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  [ -n "$pid" ] || { echo "$name did not start" >&2; return 1; }
  sleep "$WARMUP"
  local t_w; t_w=$(ticks "$pid")
  sleep $((DURATION - WARMUP))
  local t_end rss hwm thr uss
  t_end=$(ticks "$pid"); rss=$(status_kb "$pid" VmRSS); hwm=$(status_kb "$pid" VmHWM); thr=$(status_kb "$pid" Threads)
  uss=$(uss_kb "$pid")
  kill -TERM "$pid" 2>/dev/null
  stop "$wrap"
  sleep 1
  stop "$sub_pid"
  local msgs; msgs=$(wc -l <"$sub")
  awk -v n="$name" -v hz="$HZ" -v t="$t_end" -v tw="$t_w" -v rss="$rss" -v hwm="$hwm" -v thr="$thr" -v uss="$uss" \
      -v msgs="$msgs" -v dur="$DURATION" -v warm="$WARMUP" 'BEGIN {
    ms = (t - tw) * 1000 / hz / (dur - warm)     # steady-state CPU per 1 s interval
    mpi = msgs / dur
    printf "%s %.3f %d %d %d %.1f %.1f %d\n", n, ms, rss, hwm, thr, mpi, (mpi > 0 ? ms * 1000 / mpi : 0), uss
  }' >>"$RUNDIR/results.txt"
}

echo "collectd $(dpkg-query -W -f='${Version}' collectd-core), mosquitto $(dpkg-query -W -f='${Version}' mosquitto) on 127.0.0.1:$PORT; $(nproc) CPUs; $RUNS runs x $DURATION s; $(date -u +%F)"
: >"$RUNDIR/results.txt"
for run in $(seq "$RUNS"); do
  measure collectd 'collectd/#' "$run" timeout $((DURATION + 20)) collectd -f -C "$RUNDIR/collectd.conf"
  measure agent 'metrics/#' "$run" timeout $((DURATION + 20)) "$AGENT" -config "$RUNDIR/agent.yaml"
  echo "run $run done"
done

summary() {  # summary NAME COLUMN -> "min median max"
  awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$RUNDIR/results.txt" | sort -g | awk '{v[NR] = $1} END {
    med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %.1f %.1f", v[1], med, v[NR] }'
}
printf '\n%-26s %26s %26s %8s\n' "figure (min median max)" collectd agent "ratio"
for figure in "2 CPU_ms_per_interval" "3 VmRSS_kB" "8 USS_kB" "4 VmHWM_kB" "5 threads" "6 messages_per_interval" "7 CPU_us_per_message"; do
  col=${figure%% *}; label=${figure#* }
  c=$(summary collectd "$col"); a=$(summary agent "$col")
  ratio=$(awk -v c="$(echo "$c" | cut -d' ' -f2)" -v a="$(echo "$a" | cut -d' ' -f2)" 'BEGIN { if (c > 0) printf "%.2f", a / c; else print "-" }')
  printf '%-26s %26s %26s %8s\n' "$label" "$c" "$a" "$ratio"
done
echo "(ratio = agent median / collectd median; files kept in $RUNDIR)"
stop "$MQ_WRAP"
