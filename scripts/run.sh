#!/usr/bin/env bash
# Builds the agent and runs it against a local mosquitto on 127.0.0.1:1883,
# starting one when nothing listens there. Extra arguments go to the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target kavro-metrics

listening() { (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; }
if ! listening; then
  echo "starting mosquitto on 127.0.0.1:1883"
  mkdir -p build/broker
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' > build/broker/mosquitto.conf
  mosquitto -c build/broker/mosquitto.conf -d
  for _ in $(seq 50); do listening && break; sleep 0.1; done
fi
echo "watch the topics with: mosquitto_sub -h 127.0.0.1 -t 'metrics/#' -t 'status/#' -v"
exec build/kavro-metrics -config "${KAVRO_CONFIG:-config.yaml}" -broker tcp://127.0.0.1:1883 "$@"
