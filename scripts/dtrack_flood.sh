#!/usr/bin/env bash
# dtrack-publisher (release build; --dtrack-passive --self-host, loopback only) under a flood of datagrams for SECONDS
# (30 by default), with a normal sender of one Flystick beside it. Prints the program's peak and last resident memory,
# the bytes it wrote to standard output and standard error, the "/health" latencies (p50, p99, max) during the flood,
# how many of the normal sender's frames a reader received, and how long the stop took after Ctrl+C.
# Usage: scripts/dtrack_flood.sh [SECONDS] [IN_RANGE_SHARE]
#   datagrams that name 200 random body ids each, sent at full speed, the Flystick at 60 Hz. IN_RANGE_SHARE: the
#   share of datagrams whose ids are distinct and within 0..1023, the ids a controller uses (0 by default: every id
#   any 32-bit value).
# Usage: scripts/dtrack_flood.sh --alternating|--fixed [SECONDS] [RATE] [ADDRESSES]
#   --alternating: datagrams that flip between two layouts (1024 calibrated bodies and 700 Flysticks; one body);
#   --fixed: one layout of 1024 calibrated bodies in datagrams of 30 bytes; RATE a second (5000 by default), the
#   Flystick at 100 Hz.
# The flood comes from 127.0.0.2, or with ADDRESSES (at most 512) from that many addresses from 127.0.0.2 on, one
# datagram from each in turn; the Flystick from 127.0.0.1. BENCH_JOBS=N limits the build's parallel jobs (4 by
# default). DTRACK_PUBLISHER=path runs that build of the program instead (an earlier version, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--alternating" ] || [ "${1:-}" = "--fixed" ]; then
  mode=${1#--}
  shift
  seconds=${1:-30}
  flood_options=(--mode "$mode" --rate "${2:-5000}" --flood-addresses "${3:-1}" --normal-rate-hz 100)
else
  seconds=${1:-30}
  flood_options=(--mode random-ids --in-range-share "${2:-0}" --normal-rate-hz 60)
fi
cmake --preset release >/dev/null
cmake --build build/release -j "${BENCH_JOBS:-4}" --target dtrack-publisher dtrack_flood >/dev/null

# A port in 40000..59999 that nothing on this machine listens on (tcp or udp, as asked).
free_port() {
  local kind=$1 port
  for _ in $(seq 1 100); do
    port=$((40000 + RANDOM % 20000))
    if ! ss -H -l -n "--$kind" "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
  echo "no free $kind port" >&2
  exit 1
}

# Whether a child still runs (an ended child that is not yet waited for still answers kill -0).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

work=$(mktemp -d)
publisher=""
cleanup() {
  if [ -n "$publisher" ] && running "$publisher"; then
    kill -KILL "$publisher" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

server_port=$(free_port tcp)
data_port=$(free_port udp)
heartbeat_port=$(free_port udp)
"${DTRACK_PUBLISHER:-build/release/dtrack_publisher/dtrack-publisher}" --host 127.0.0.1 --port "$server_port" \
  --heartbeat-transport loopback --heartbeat-port "$heartbeat_port" --dtrack-passive --self-host \
  --dtrack-port "$data_port" </dev/null >"$work/stdout" 2>"$work/stderr" &
publisher=$!
for _ in $(seq 1 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$server_port/health" && break
  sleep 0.1
done
if ! running "$publisher"; then
  echo "dtrack-publisher did not start:" >&2
  cat "$work/stderr" >&2
  exit 1
fi
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$publisher/status"; }
echo "rss_before_kb $(rss_kb)"

build/release/bench/dtrack_flood --data-port "$data_port" --server-port "$server_port" --seconds "$seconds" \
  "${flood_options[@]}" >"$work/flood" &
flood=$!
# Sampled while the flood runs; the kernel's own peak (VmHWM) comes last.
max_rss=0
while running "$flood"; do
  rss=$(rss_kb)
  [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  sleep 0.5
done
wait "$flood"
cat "$work/flood"
echo "rss_sampled_max_kb $max_rss"
echo "rss_last_kb $(rss_kb)"
echo "rss_peak_kb $(awk '/^VmHWM:/ { print $2 }' "/proc/$publisher/status")"
echo "stdout_bytes $(stat -c %s "$work/stdout")"
echo "stderr_bytes $(stat -c %s "$work/stderr")"

stop_start=$(date +%s%N)
kill -INT "$publisher"
code=0
for _ in $(seq 1 100); do
  running "$publisher" || break
  sleep 0.1
done
if running "$publisher"; then
  echo "stop_ms timeout"
else
  wait "$publisher" || code=$?
  echo "stop_ms $(( ($(date +%s%N) - stop_start) / 1000000 ))"
  echo "exit_code $code"
fi
publisher=""
echo "--- standard error, last lines:"
tail -n 5 "$work/stderr"
