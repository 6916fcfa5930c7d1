#!/usr/bin/env bash
# Sets up the machine, builds both programs and runs the main job: a self-hosted server on 127.0.0.1 fed by the fake
# tracking backend. vive-publisher and dtrack-publisher are built (release preset), not the tests; nothing is said
# about building when both are up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi

# Reads the build's output and shows ninja's status of each step: on a terminal as one line that each step
# overwrites, elsewhere a line per step. A build with no step (ninja only re-checks the source folders, or has no
# work) shows nothing.
show_build_progress() {
  local announced=false line
  while IFS= read -r line; do
    case "$line" in
      "["*"] Re-checking globbed directories"*) ;;
      "["*"/"*"] "*)
        if [ "$announced" = false ]; then
          echo "Building vive-publisher and dtrack-publisher (release)..."
          announced=true
        fi
        if [ -t 1 ]; then
          printf '\r\033[K%s' "${line:0:$((${COLUMNS:-80} - 1))}"
        else
          echo "$line"
        fi
        ;;
    esac
  done
  if [ "$announced" = true ] && [ -t 1 ]; then
    printf '\r\033[K'
  fi
}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build build/release --target vive-publisher dtrack-publisher 2>&1 | tee "$log" | show_build_progress; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
# Loopback only, port 8080 and heartbeats to 127.0.0.1 unless the arguments say otherwise (the last value of an
# option wins, so --host 0.0.0.0 serves the LAN).
exec build/release/vive_publisher/vive-publisher --backend fake --self-host --host 127.0.0.1 --port 8080 \
  --heartbeat-transport loopback "$@"
