#!/usr/bin/env bash
# Sets up the machine, builds the program and runs the main job: a self-hosted server on 127.0.0.1 fed by the fake
# tracking backend. Only vive-publisher is built (release preset), not the tests; nothing is printed when it is
# already up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi
# A dry run tells whether there is anything to build, without ninja's chatter.
if ! cmake --build build/release --target vive-publisher -- -n 2>&1 | grep -q "no work to do"; then
  echo "Building vive-publisher (release)..."
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! cmake --build build/release --target vive-publisher >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
  rm -f "$log"
  trap - EXIT
fi
# Loopback only, port 8080 and heartbeats to 127.0.0.1 unless the arguments say otherwise (the last value of an
# option wins, so --host 0.0.0.0 serves the LAN).
exec build/release/vive_publisher/vive-publisher --backend fake --self-host --host 127.0.0.1 --port 8080 \
  --heartbeat-transport loopback "$@"
