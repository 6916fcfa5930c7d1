#!/usr/bin/env bash
# Sets up the machine, builds and runs every test. Usage: scripts/test.sh [debug|ci|asan|tsan]
# Both steps use every core; CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs, CTEST_PARALLEL_LEVEL the tests that
# run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
ctest --test-dir "build/$preset" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 180
