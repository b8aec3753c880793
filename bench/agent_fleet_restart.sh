#!/usr/bin/env bash
# A fleet of real agent processes on one machine against one mosquitto: the
# broker is stopped, kept away for a while and started again on the same
# port; the broker's log, stamped as it arrives, shows how the agents come
# back. Reports the reconnections per second from the broker's return, the
# busiest second (any window of one second) and the time until all are back.
#
# usage: bench/agent_fleet_restart.sh [AGENT_BINARY] [AGENTS] [SECONDS_AWAY]
#   defaults: build/kavro-metrics 50 12
# Needs mosquitto, bash 5, awk and python3 (for a free port).
set -euo pipefail

bin=${1:-build/kavro-metrics}
n=${2:-50}
away=${3:-12}
[[ -x $bin ]] || { echo "no agent binary at $bin" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d /tmp/kavro-agent-fleet-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
log_type information
connection_messages true
EOF
log=$dir/broker.log
: >"$log"
broker=
agents=()

cleanup() {
  for p in "${agents[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${agents[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n $broker ]] && { kill "$broker" 2>/dev/null || true; wait "$broker" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT

# Each line of the broker's log with the time it arrived (stderr is unbuffered).
start_broker() {
  local before
  before=$(grep -c ' running$' "$log" || true)
  mosquitto -c "$dir/mosquitto.conf" 2> >(while IFS= read -r l; do
    printf '%s %s\n' "$EPOCHREALTIME" "$l"
  done >>"$log") &
  broker=$!
  for _ in $(seq 100); do
    (($(grep -c ' running$' "$log" || true) > before)) && return 0
    sleep 0.1
  done
  echo "mosquitto did not start" >&2
  exit 2
}

connected() { grep -c "New client connected from .* as kavro-fleet-" "$log" || true; }

start_broker
for i in $(seq -w 1 "$n"); do
  "$bin" -config "" -broker "tcp://127.0.0.1:$port" -host "fleet-$i" -client-id "kavro-fleet-$i" \
    -disable-local -interval 30 2>>"$dir/agents.log" &
  agents+=($!)
done
for _ in $(seq 300); do (($(connected) >= n)) && break; sleep 0.1; done
(($(connected) >= n)) || { echo "only $(connected) of $n agents connected" >&2; exit 2; }
sleep 2

kill "$broker"
wait "$broker" 2>/dev/null || true
echo "-- stopped" >>"$log"
sleep "$away"
start_broker
for _ in $(seq 900); do (($(connected) >= 2 * n)) && break; sleep 0.1; done

awk -v n="$n" -v away="$away" '
  /^-- stopped/ { stopped = 1; next }
  stopped && / running$/ && !up { up = $1; next }
  up && /New client connected from .* as kavro-fleet-/ { t[++k] = $1 - up }
  END {
    printf "%d agents, broker away %d s: %d of them back\n", n, away, k
    for (i = 1; i <= k; i++) per[int(t[i])]++
    printf "reconnections per second from the broker'"'"'s return:"
    for (s = 0; s <= int(t[k]); s++) if (per[s]) printf " %ds:%d", s, per[s]
    printf "\n"
    peak = 0
    j = 1
    for (i = 1; i <= k; i++) { while (t[i] - t[j] >= 1) j++; if (i - j + 1 > peak) { peak = i - j + 1; at = t[j] } }
    printf "peak second: %d of %d (%.0f%%) from %.1f s\n", peak, n, 100 * peak / n, at
    printf "all back %.1f s after the return (first %.1f s)\n", t[k], t[1]
  }' "$log"
