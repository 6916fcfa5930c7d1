#!/usr/bin/env bash
# Sets up the machine, builds and runs the main job: a self-hosted server fed by the fake tracking backend.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build build/debug
# Port 8080 and heartbeats to 127.0.0.1 unless the arguments say otherwise (the last value of an option wins).
exec build/debug/vive_publisher/vive-publisher --backend fake --self-host --port 8080 \
  --heartbeat-transport loopback "$@"
