#!/usr/bin/env bash
# The durable store, whole agent against a local mosquitto:
#  1. CPU per message with the broker up, store off and on (60 s each at a
#     1 s interval; CPU from /usr/bin/time, messages counted by a subscriber);
#  2. a store full to the default bound (64 MiB of host-figure cycles, made
#     by store_bench fill) drained after the outage: messages per second,
#     VmRSS sampled every 0.5 s during the drain, and VmRSS with the store
#     empty afterwards.
# Needs build/kavro-metrics and build/bench/store_bench:
#   cmake --preset default -DKAVRO_BUILD_BENCH=ON && cmake --build build --target kavro-metrics store_bench
set -euo pipefail
cd "$(dirname "$0")/.."
AGENT=${AGENT:-build/kavro-metrics}
FILL=${FILL:-build/bench/store_bench}
SECS=${SECS:-60}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n' "$port" >"$work/m.conf"
/usr/sbin/mosquitto -c "$work/m.conf" >/dev/null 2>&1 & pids+=($!)
sleep 0.5

count() { wc -l <"$1" | tr -d ' '; }
subscribe() { mosquitto_sub -p "$port" -q 1 -t "metrics/$1/#" >"$2" & pids+=($!); sleep 0.3; }

cpu_run() { # name extra-args...
  local name=$1; shift
  subscribe "$name" "$work/$name.msgs"
  /usr/bin/time -f '%U %S' -o "$work/$name.time" timeout -s INT "$SECS" \
    "$AGENT" -config "" -broker "tcp://127.0.0.1:$port" -host "$name" -interval 1 "$@" 2>/dev/null || true
  sleep 1
  local n; n=$(count "$work/$name.msgs")
  read -r u s < <(tail -n 1 "$work/$name.time")
  python3 -c "u,s,n=$u,$s,$n; print(f'$name: {n} messages, CPU {u+s:.2f} s, {1e6*(u+s)/max(n,1):.0f} µs per message')"
}

echo "== CPU per message, broker up, ${SECS} s at a 1 s interval"
cpu_run store-off
cpu_run store-on -offline-store-dir "$work/store-on"

echo "== draining a full store of the default bound"
"$FILL" fill "$work/full" 64
du -sh "$work/full"
subscribe bench-host "$work/drain.msgs"
want=$(python3 - "$work/full" <<'PY'
import os, struct, sys
n = 0
for f in sorted(os.listdir(sys.argv[1])):
    if f.endswith(".seg"):
        d = open(os.path.join(sys.argv[1], f), "rb").read()
        at = 16
        while at + 8 <= len(d):
            ln = struct.unpack_from("<I", d, at)[0]; at += 8 + ln; n += 1
print(n)
PY
)
echo "stored: $want messages"
start=$(date +%s.%N)
"$AGENT" -config "" -broker "tcp://127.0.0.1:$port" -host drain -interval 10 -offline-store-dir "$work/full" 2>"$work/drain.log" &
agent=$!; pids+=($agent)
maxrss=0
while :; do
  rss=$(awk '/VmRSS/{print $2}' /proc/$agent/status 2>/dev/null || echo 0)
  [ "$rss" -gt "$maxrss" ] && maxrss=$rss
  got=$(count "$work/drain.msgs")
  [ "$got" -ge "$want" ] && break
  if python3 -c "import sys; sys.exit(0 if $(date +%s.%N) - $start > 900 else 1)"; then echo "drain timed out"; break; fi
  sleep 0.5
done
end=$(date +%s.%N)
sleep 2
rss_after=$(awk '/VmRSS/{print $2}' /proc/$agent/status)
kill -INT $agent; wait $agent || true
python3 -c "n=$(count "$work/drain.msgs"); t=$end-$start; print(f'drained {n} messages in {t:.1f} s: {n/t:.0f} messages/s; VmRSS max during the drain {$maxrss} kB, after (store empty) {$rss_after} kB')"
grep -c . "$work/drain.log" >/dev/null && tail -3 "$work/drain.log"
