#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang with ASan and UBSan) and runs each one for the given number
# of seconds (or until it has run the given number of inputs), at low priority, on a corpus seeded from
# fuzz/seeds/<target>/ and fuzz/regressions/<target>/. Findings land in build/fuzz/findings/.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [regular expression that picks targets, default all]
#                        [most inputs per target, default no limit]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
pick=${2:-.}
runs=${3:--1}

# setup.sh brings libFuzzer's runtime and headers; the fuzz build adds the compiler.
scripts/setup.sh
if ! dpkg-query -W -f='${Status}' clang 2>/dev/null | grep -q "install ok installed"; then
  sudo_prefix=()
  [ "$(id -u)" -ne 0 ] && sudo_prefix=(sudo)
  echo "Installing: clang"
  "${sudo_prefix[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends clang >/dev/null
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzzers

export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
mkdir -p build/fuzz/findings
for program in build/fuzz/fuzz/*_fuzz; do
  target=$(basename "$program")
  [[ "$target" =~ $pick ]] || continue
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  for inputs in fuzz/seeds/"$target" fuzz/regressions/"$target"; do
    if [ -d "$inputs" ]; then cp -n "$inputs"/* "$corpus"/; fi
  done
  log=build/fuzz/$target.log
  echo "== $target (${seconds} s)"
  nice -n 15 "$program" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/findings/"$target"- "$corpus" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
  echo "   executions ${executions:-?}, ${rate:-?}/s, ${coverage:-no coverage line}"
  if [ "${status:-0}" -ne 0 ]; then
    echo "   FINDING (exit ${status}): see $log and build/fuzz/findings/" >&2
    exit "$status"
  fi
done
