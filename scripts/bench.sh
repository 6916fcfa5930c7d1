#!/usr/bin/env bash
# Builds the release preset and measures the stream path on this machine, printing one table:
#   - fan-out: one publisher (HTTP POST JSON, HTTP POST NVSF, WebSocket) to 1, 16 and 64 WebSocket readers, through
#     our server and through the Beast broadcast floor, side by side (runs alternate, so load changes hit both):
#     the delivered rate with the publisher at most 8 envelopes ahead of the slowest reader, and the latency with
#     one envelope in flight; and 300 KB images (NVSF) at 30 Hz to 16 readers;
#   - one reader that reads nothing beside 8 that read;
#   - vive-publisher with the fake backend at 90 and 1000 Hz: its CPU time and the freshness of its head pose, as
#     it is and with TCP_NODELAY on its connections;
#   - vive-publisher with the OpenVR backend against the libopenvr_api.so test double, a 4.5 MB head-camera frame
#     at 90 Hz: its CPU time and the samples it skips;
#   - the stream runtime's own publish cost (Google Benchmark).
# Every run is bounded in count and time; every server that the script starts is stopped when its runs are done,
# or when the script ends, and the test servers also end by themselves after a bounded time. Loopback only.
# Usage: scripts/bench.sh    (BENCH_JOBS=N limits the build's parallel jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release -j "${BENCH_JOBS:-$(nproc)}" \
  --target bench_host broadcast_floor stream_load stream_runtime_bench tcp_nodelay_preload vive-publisher \
  nuvesta_openvr_double

bin=build/release/bench
vive=build/release/vive_publisher/vive-publisher
work=$(mktemp -d)
results=$work/results
started=()

# Stops the servers this script started: SIGTERM, then SIGKILL for one still running after 10 s.
stop_started() {
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started=()
}
trap 'stop_started; rm -rf "$work"' EXIT

# start NAME COMMAND...: runs a server in the background, waits for its "listening <port>" line, and sets
# $port and $pid.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  pid=$!
  started+=("$pid")
  for _ in $(seq 100); do
    port=$(awk '/^listening/ {print $2; exit}' "$work/$name.log")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# wait_for_port PORT: until something accepts on 127.0.0.1:PORT, for at most 10 s.
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# load TAG ARGS...: one stream_load run; its result line goes to the results, tagged.
load() {
  local tag=$1
  shift
  local line
  line=$("$bin/stream_load" "$@" | grep '^result')
  echo "$tag $line" >>"$results"
}

echo "Measuring on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) ..." >&2

# Fan-out: both servers run side by side; each scenario runs on the floor, then on ours.
start floor "$bin/broadcast_floor" --max-seconds 900
floor_port=$port floor_pid=$pid
start ours "$bin/bench_host" --heartbeat-port 47991 --max-seconds 900
ours_port=$port ours_pid=$pid
for mode in post-json post-nvsf ws-json; do
  for subscribers in 1 16 64; do
    for server in floor ours; do
      port_var=${server}_port pid_var=${server}_pid
      load "fanout $server" --port "${!port_var}" --server-pid "${!pid_var}" --mode "$mode" \
        --subscribers "$subscribers" --window 8 --count 100000 --seconds 4
      load "latency $server" --port "${!port_var}" --mode "$mode" --subscribers "$subscribers" --window 1 \
        --count 3000 --seconds 3
    done
  done
done
for server in floor ours; do
  port_var=${server}_port pid_var=${server}_pid
  load "image $server" --port "${!port_var}" --server-pid "${!pid_var}" --mode post-nvsf --payload-bytes 307200 \
    --subscribers 16 --window 0 --rate-hz 30 --count 150 --seconds 6
done
stop_started

# A reader that reads nothing beside 8 that read, each case on a fresh server so that its memory starts alike.
for server in floor ours; do
  for stalled in 0 1; do
    if [ "$server" = floor ]; then
      start floor "$bin/broadcast_floor" --max-seconds 120
    else
      start ours "$bin/bench_host" --heartbeat-port 47991 --max-seconds 120
    fi
    load "stalled $server" --port "$port" --server-pid "$pid" --mode ws-json --subscribers 8 --stalled "$stalled" \
      --window 8 --count 400000 --seconds 8
    stop_started
  done
done

# vive-publisher: the head pose of the fake backend, read by 8 subscribers against the publisher's own schedule;
# its CPU time with and without readers; and again with TCP_NODELAY set on its connections from outside.
vive_port=47993
for rate in 90 1000; do
  for variant in plain nodelay; do
    preload=
    [ "$variant" = nodelay ] && preload=$PWD/$bin/libtcp_nodelay_preload.so
    LD_PRELOAD=$preload "$vive" --backend fake --self-host --host 127.0.0.1 --port "$vive_port" --rate-hz "$rate" \
      --heartbeat-transport loopback --heartbeat-port 47992 >"$work/vive.log" 2>&1 &
    vive_pid=$!
    started+=("$vive_pid")
    wait_for_port "$vive_port"
    if [ "$variant" = plain ]; then
      load "vive-idle $rate" --port "$vive_port" --server-pid "$vive_pid" --mode observe --stream vive-head-pose \
        --subscribers 0 --rate-hz "$rate" --seconds 5
    fi
    load "vive-$variant $rate" --port "$vive_port" --server-pid "$vive_pid" --mode observe \
      --stream vive-head-pose --subscribers 8 --rate-hz "$rate" --seconds 10
    stop_started
  done
done

# vive-publisher with the OpenVR backend against the test double: a headset, and a 1536 x 768 RGBA camera frame
# (4.5 MB) ready on every poll, encoded to PNG and published at 90 Hz.
cat >"$work/openvr-double.txt" <<EOF
pose 0 1 0 0 0 0 1 0 1.6 0 0 1 0 0 0 0 0 0 0 1 1
has-camera 0 1
frame-size 0 0 1536 768 4718592
frame-results 0 0
frame-header 1536 768 4
EOF
LD_LIBRARY_PATH=$PWD/build/release/tests/support/openvr_double/lib NUVESTA_OPENVR_DOUBLE_SCRIPT=$work/openvr-double.txt \
  "$vive" --backend openvr --self-host --host 127.0.0.1 --port "$vive_port" --rate-hz 90 \
  --heartbeat-transport loopback --heartbeat-port 47992 >"$work/vive.log" 2>&1 &
vive_pid=$!
started+=("$vive_pid")
wait_for_port "$vive_port"
load "vive-openvr 90" --port "$vive_port" --server-pid "$vive_pid" --mode observe --stream vive-head-pose \
  --subscribers 1 --rate-hz 90 --seconds 10
stop_started

# The stream runtime alone, in process: publish cost per envelope against the fan-out, and publish to handler.
runtime_bench() {
  "$bin/stream_runtime_bench" --benchmark_filter="$1" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    awk -F, '{ gsub(/"/, "") }
             NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
             { split($1, name, "/")
               line = "runtime " name[1] "/" name[2] " subscribers=" name[2] " real_time_ns=" $column["real_time"]
               if ("p99_us" in column) line = line " p50_us=" $column["p50_us"] " p99_us=" $column["p99_us"]
               print line }' >>"$results"
}
runtime_bench 'BM_PublishPose/(1|16|64)/'
runtime_bench 'BM_PublishToHandlerLatency'

echo "Stream path on $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
awk -f bench/stream_table.awk "$results"
