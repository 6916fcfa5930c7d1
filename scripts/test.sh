#!/usr/bin/env bash
# Sets up the machine, builds and runs every test. Usage: scripts/test.sh [debug|ci|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset"
ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" --timeout 180
