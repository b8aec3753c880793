#!/usr/bin/env bash
# Whole-agent footprint, side by side with collectd 5.12 publishing the same
# kind of host metrics to the same local mosquitto over MQTT QoS 1.
#
# Starts one mosquitto with a plain and a TLS listener on free 127.0.0.1
# ports (a throw-away CA and server certificate made with openssl for the
# run) and one idle process to match (a copy of /bin/sleep). Then, for each
# case (plain, tls), alternates RUNS times: collectd for DURATION s, the
# agent for DURATION s, both at a 1 s interval, while mosquitto_sub counts
# what arrives. Reads CPU (utime+stime) and memory (VmRSS, VmHWM, PSS, and
# USS: the private pages, Private_Clean + Private_Dirty of smaps_rollup,
# which is what Windows' Task Manager shows as the private working set) from
# /proc, prints min/median/max per figure and the ratios agent / collectd,
# and stops everything it started by PID.
#
# Usage: bench/compare-collectd.sh              (RUNS=3 DURATION=60 CASES="plain tls")
#        RUNS=1 DURATION=15 CASES=plain bench/compare-collectd.sh
#        AGENT=/path/to/kavro-metrics bench/compare-collectd.sh
#        PER_DEVICE=1 bench/compare-collectd.sh   (per CPU, volume, disk and
#        interface on both sides: collectd's ReportByCpu, the agent's per_device)
set -u
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${RUNS:-3}
DURATION=${DURATION:-60}
WARMUP=${WARMUP:-5}
CASES=${CASES:-plain tls}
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
pss_kb() { awk '$1 == "Pss:" {print $2}' "/proc/$1/smaps_rollup"; }

free_port() {  # free_port FIRST: the first port from FIRST on without a listener
  local p
  for p in $(seq "$1" $(($1 + 100))); do
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return 0; }
  done
  return 1
}
PORT=$(free_port 18850) || { echo "no free port" >&2; exit 2; }
TLS_PORT=$(free_port $((PORT + 1))) || { echo "no free port" >&2; exit 2; }

# A CA and a server certificate for 127.0.0.1, for this run only.
{
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kavro bench CA" \
    -keyout "$RUNDIR/ca.key" -out "$RUNDIR/ca.pem" &&
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$RUNDIR/server.key" -out "$RUNDIR/server.csr" &&
  printf 'subjectAltName=IP:127.0.0.1\n' >"$RUNDIR/san.ext" &&
  openssl x509 -req -in "$RUNDIR/server.csr" -CA "$RUNDIR/ca.pem" -CAkey "$RUNDIR/ca.key" \
    -CAcreateserial -days 2 -extfile "$RUNDIR/san.ext" -out "$RUNDIR/server.pem"
} >"$RUNDIR/openssl.log" 2>&1 || { echo "could not make the certificates: see $RUNDIR/openssl.log" >&2; exit 2; }
# mosquitto started as root reads its files as the user "mosquitto".
chmod 0755 "$RUNDIR" && chmod 0644 "$RUNDIR"/*.pem "$RUNDIR"/*.key

LIMIT=$((RUNS * 4 * (DURATION + 15) + 60))
{
  printf 'per_listener_settings false\nallow_anonymous true\npersistence false\n'
  printf 'listener %s 127.0.0.1\n' "$PORT"
  printf 'listener %s 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n' \
    "$TLS_PORT" "$RUNDIR/ca.pem" "$RUNDIR/server.pem" "$RUNDIR/server.key"
} >"$RUNDIR/mosquitto.conf"
start "$RUNDIR/mosquitto.log" timeout "$LIMIT" mosquitto -c "$RUNDIR/mosquitto.conf"
MQ_WRAP=$PID
for port in "$PORT" "$TLS_PORT"; do
  for _ in $(seq 50); do ss -Hltn "sport = :$port" | grep -q . && break; sleep 0.1; done
done

cp /bin/sleep "$RUNDIR/$PROCNAME"
start /dev/null "$RUNDIR/$PROCNAME" "$LIMIT"

# One configuration per case and program: the same broker over TCP or TLS.
for c in plain tls; do
  port=$PORT scheme=tcp tls_line=""
  if [ "$c" = tls ]; then
    port=$TLS_PORT scheme=ssl tls_line="CACert \"$RUNDIR/ca.pem\""
  fi
  sed -e "s|@RUNDIR@|$RUNDIR|g" -e "s|@PORT@|$port|g" -e "s|@PROCNAME@|$PROCNAME|g" \
    -e "s|@TLS@|$tls_line|" -e "s|@BYCPU@|$BYCPU|g" bench/collectd.conf.in >"$RUNDIR/collectd.$c.conf"
  {
    printf 'broker_url: %s://127.0.0.1:%s\nhost: bench\ninterval_seconds: 1\n' "$scheme" "$port"
    printf 'disk_paths: ["/"]\nenable_process: true\nprocess_names: ["^%s$"]\n' "$PROCNAME"
    [ "$c" = tls ] && printf 'tls_ca_file: %s\n' "$RUNDIR/ca.pem"
    [ "$PER_DEVICE" = 1 ] && echo 'per_device: [cpu, disk, diskio, net]'
  } >"$RUNDIR/agent.$c.yaml"
done

# measure NAME TOPIC_FILTER RUN CMD...: one run; appends a result row. The
# subscriber always uses the plain listener: both share one topic space.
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
  local t_end rss hwm thr uss pss
  t_end=$(ticks "$pid"); rss=$(status_kb "$pid" VmRSS); hwm=$(status_kb "$pid" VmHWM); thr=$(status_kb "$pid" Threads)
  uss=$(uss_kb "$pid"); pss=$(pss_kb "$pid")
  kill -TERM "$pid" 2>/dev/null
  stop "$wrap"
  sleep 1
  stop "$sub_pid"
  local msgs; msgs=$(wc -l <"$sub")
  awk -v n="$name" -v hz="$HZ" -v t="$t_end" -v tw="$t_w" -v rss="$rss" -v hwm="$hwm" -v thr="$thr" -v uss="$uss" \
      -v pss="$pss" -v msgs="$msgs" -v dur="$DURATION" -v warm="$WARMUP" 'BEGIN {
    ms = (t - tw) * 1000 / hz / (dur - warm)     # steady-state CPU per 1 s interval
    mpi = msgs / dur
    printf "%s %.3f %d %d %d %.1f %.1f %d %d\n", n, ms, rss, hwm, thr, mpi, (mpi > 0 ? ms * 1000 / mpi : 0), uss, pss
  }' >>"$RUNDIR/results.txt"
}

echo "collectd $(dpkg-query -W -f='${Version}' collectd-core), mosquitto $(dpkg-query -W -f='${Version}' mosquitto) on 127.0.0.1:$PORT (TLS :$TLS_PORT); $(nproc) CPUs; $RUNS runs x $DURATION s; $(date -u +%F)"
: >"$RUNDIR/results.txt"
for c in $CASES; do
  for run in $(seq "$RUNS"); do
    measure "collectd-$c" 'collectd/#' "$run" timeout $((DURATION + 20)) collectd -f -C "$RUNDIR/collectd.$c.conf"
    measure "agent-$c" 'metrics/#' "$run" timeout $((DURATION + 20)) "$AGENT" -config "$RUNDIR/agent.$c.yaml"
    echo "$c run $run done"
  done
done

summary() {  # summary NAME COLUMN -> "min median max"
  awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$RUNDIR/results.txt" | sort -g | awk '{v[NR] = $1} END {
    med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %.1f %.1f", v[1], med, v[NR] }'
}
for c in $CASES; do
  printf '\n%-26s %26s %26s %8s\n' "$c: figure (min med max)" collectd agent "ratio"
  for figure in "2 CPU_ms_per_interval" "3 VmRSS_kB" "9 PSS_kB" "8 USS_kB" "4 VmHWM_kB" "5 threads" \
                "6 messages_per_interval" "7 CPU_us_per_message"; do
    col=${figure%% *}; label=${figure#* }
    cv=$(summary "collectd-$c" "$col"); av=$(summary "agent-$c" "$col")
    ratio=$(awk -v c="$(echo "$cv" | cut -d' ' -f2)" -v a="$(echo "$av" | cut -d' ' -f2)" 'BEGIN { if (c > 0) printf "%.2f", a / c; else print "-" }')
    printf '%-26s %26s %26s %8s\n' "$label" "$cv" "$av" "$ratio"
  done
done
echo "(ratio = agent median / collectd median; files kept in $RUNDIR)"
stop "$MQ_WRAP"
