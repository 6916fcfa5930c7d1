#!/usr/bin/env bash
# Sets up the machine, builds and runs the main job: a self-hosted server fed by the fake tracking backend.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build build/debug
if [ ! -x build/debug/vive_publisher/vive-publisher ]; then
  echo "vive-publisher is not built yet: the libraries and tests are built, nothing to run."
  exit 0
fi
exec build/debug/vive_publisher/vive-publisher --backend fake --self-host "$@"
