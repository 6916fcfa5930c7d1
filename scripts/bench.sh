#!/usr/bin/env bash
# Builds the release preset and measures the stream path on this machine, printing one table:
#   - rate sweep: one publisher (WebSocket, or keep-alive HTTP POST) to 1, 16 and 64 WebSocket readers, at rising
#     fixed rates, through our server, the Beast broadcast floor and a message broker (nats-server, on its WebSocket
#     port, as it is and held to one core), side by side in one run: the highest rate each sustains with every
#     envelope delivered, the p99 at 1,000, 5,000, 10,000 and 20,000 envelopes/s, and the server's CPU time per
#     delivered envelope;
#   - one reader that reads nothing beside 8 that read; 300 KB images to 16 readers;
#   - vive-publisher with the fake backend at 90 and 1000 Hz, hosting its server: its CPU time and the freshness of
#     its head pose, and beside it the same poll loop with nothing in it (the schedule points the machine alone
#     makes it skip); and in remote mode (--server-url) the highest rate it holds with every snapshot delivered, its
#     CPU time per snapshot, and the pacing loop beside it;
#   - dtrack-publisher fed with a frame of 20 bodies and 4 Flysticks (64 envelopes a frame) at rising rates, 8
#     readers of one Flystick pose: its CPU time and the pose rate the readers get, with its own server and in
#     hybrid mode into our server (one HTTP POST per envelope, a frame's POSTs side by side);
#   - vive-publisher with the OpenVR backend against the libopenvr_api.so test double, a 4.5 MB head-camera frame
#     at 90 Hz, beside the fake backend at the same rate: its CPU time, the samples it skips and the freshness of
#     its head pose;
#   - the stream runtime's own publish cost (Google Benchmark).
# Every run is bounded in count and time; every server that the script starts is stopped when its runs are done,
# or when the script ends, and the servers also end by themselves after a bounded time. Loopback only.
# Usage: scripts/bench.sh [PART...]    (BENCH_JOBS=N limits the build's parallel jobs)
#   PART: streams (the sweep, the stalled reader and the images), vive, dtrack, remote, openvr, runtime; all by default.
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("$@")
# wanted PART: the part was named, or none was.
wanted() {
  [ ${#parts[@]} -eq 0 ] || [[ " ${parts[*]} " == *" $1 "* ]]
}
scripts/setup.sh
# The broker peer is for the benchmark only, so the build and the tests do not need it.
if wanted streams && ! command -v nats-server >/dev/null; then
  sudo_prefix=()
  [ "$(id -u)" -ne 0 ] && sudo_prefix=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends nats-server >/dev/null
fi
cmake --preset release >/dev/null
cmake --build build/release -j "${BENCH_JOBS:-$(nproc)}" \
  --target bench_host broadcast_floor stream_load pacing_floor stream_runtime_bench vive-publisher dtrack-publisher \
  dtrack_feed nuvesta_openvr_double

bin=build/release/bench
vive=build/release/vive_publisher/vive-publisher
dtrack=build/release/dtrack_publisher/dtrack-publisher
work=$(mktemp -d)
results=$work/results
started=()
vive_port=47993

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

# start_broker NAME CLIENT_PORT WEBSOCKET_PORT [ENV...]: the broker with a WebSocket listener on loopback; sets $pid.
start_broker() {
  local name=$1 client_port=$2 websocket_port=$3
  shift 3
  printf 'listen: 127.0.0.1:%s\nwebsocket {\n  host: 127.0.0.1\n  port: %s\n  no_tls: true\n}\n' \
    "$client_port" "$websocket_port" >"$work/$name.conf"
  env "$@" timeout 1800 nats-server -c "$work/$name.conf" >"$work/$name.log" 2>&1 &
  started+=("$!")
  wait_for_port "$websocket_port"
  # The broker itself, whose CPU time is measured; stopping timeout stops it.
  pid=$(pgrep -P "$!" nats-server)
}

# passes LINE COUNT: the step delivered every envelope, the publisher kept the rate, and readers kept up.
passes() {
  echo "$1" | awk -v count="$2" '{ for (i = 2; i <= NF; ++i) { split($i, p, "="); f[p[1]] = p[2] } }
    END { exit !(f["sent"] == count && f["delivered"] == f["expected"] && f["window_stalled"] == 0 &&
                 f["p99_us"] < 20000) }'
}

# sweep SERVER PUBLISHER SUBSCRIBERS ARGS...: fixed rates, 2 s each, rising until a step above 5,000/s fails.
sweep() {
  local server=$1 publisher=$2 subscribers=$3
  shift 3
  local rate line
  for rate in 1000 2000 3000 5000 7000 10000 14000 20000 28000 40000 56000; do
    line=$("$bin/stream_load" "$@" --mode "$publisher" --subscribers "$subscribers" --window 0 --rate-hz "$rate" \
      --count $((rate * 2)) --seconds 2.5 2>/dev/null | grep '^result' || true)
    [ -n "$line" ] || line="result sent=0 delivered=0 expected=1"
    echo "sweep $server $publisher $subscribers $rate $line" >>"$results"
    if ! passes "$line" $((rate * 2)) && [ "$rate" -ge 5000 ]; then
      break
    fi
  done
}

echo "Measuring on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) ..." >&2

if wanted streams; then
  # The rate sweep: all four servers run side by side; each case runs on each of them in turn.
  start floor "$bin/broadcast_floor" --max-seconds 1800
  floor_args=(--port "$port" --server-pid "$pid")
  start ours "$bin/bench_host" --heartbeat-port 47991 --max-seconds 1800
  ours_args=(--port "$port" --server-pid "$pid")
  start_broker broker 47994 47995
  broker_args=(--port 47995 --server-pid "$pid" --protocol nats)
  start_broker broker-1core 47996 47997 GOMAXPROCS=1
  broker1_args=(--port 47997 --server-pid "$pid" --protocol nats)
  for subscribers in 1 16 64; do
    sweep floor ws-json "$subscribers" "${floor_args[@]}"
    sweep ours ws-json "$subscribers" "${ours_args[@]}"
    sweep broker ws-json "$subscribers" "${broker_args[@]}"
    sweep broker-1core ws-json "$subscribers" "${broker1_args[@]}"
    sweep floor post-json "$subscribers" "${floor_args[@]}"
    sweep ours post-json "$subscribers" "${ours_args[@]}"
  done
  for server in floor ours; do
    args_var=${server}_args[@]
    load "image $server" "${!args_var}" --mode post-nvsf --payload-bytes 307200 --subscribers 16 --window 0 \
      --rate-hz 30 --count 150 --seconds 6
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

fi
if wanted vive; then
  # vive-publisher hosting its server: the head pose of the fake backend, read by 8 subscribers against the
  # publisher's own schedule; its CPU time with and without readers. The bare pacing loop runs at the same rate
  # beside the 8 readers, for as long, so that it sees the same machine.
  for rate in 90 1000; do
    "$vive" --backend fake --self-host --host 127.0.0.1 --port "$vive_port" --rate-hz "$rate" \
      --heartbeat-transport loopback --heartbeat-port 47992 >"$work/vive.log" 2>&1 &
    vive_pid=$!
    started+=("$vive_pid")
    wait_for_port "$vive_port"
    load "vive-idle $rate" --port "$vive_port" --server-pid "$vive_pid" --mode observe --stream vive-head-pose \
      --subscribers 0 --rate-hz "$rate" --seconds 5
    "$bin/pacing_floor" --rate-hz "$rate" --seconds 10 >"$work/pacing.log" &
    pacing_pid=$!
    started+=("$pacing_pid")
    load "vive $rate" --port "$vive_port" --server-pid "$vive_pid" --mode observe --stream vive-head-pose \
      --subscribers 8 --rate-hz "$rate" --seconds 10
    wait "$pacing_pid"
    echo "pacing $rate $(grep '^result' "$work/pacing.log")" >>"$results"
    stop_started
  done

fi
if wanted dtrack; then
  # dtrack-publisher, passive on a fixed data port: its own server, or hybrid into our bench host. The feed starts with
  # the readers and lasts a little longer than they read.
  dtrack_port=47996
  dtrack_data=47997
  for mode in owned hybrid; do
    for rate in 60 240 1000; do
      if [ "$mode" = hybrid ]; then
        start ours "$bin/bench_host" --heartbeat-port 47991 --max-seconds 120
        target=$port
        target_arguments=(--server-url "http://127.0.0.1:$port")
      else
        target=$dtrack_port
        target_arguments=(--self-host)
      fi
      "$dtrack" --dtrack-passive "${target_arguments[@]}" --host 127.0.0.1 --port "$dtrack_port" \
        --dtrack-port "$dtrack_data" --heartbeat-transport loopback --heartbeat-port 47995 >"$work/dtrack.log" 2>&1 &
      dtrack_pid=$!
      started+=("$dtrack_pid")
      wait_for_port "$dtrack_port"
      "$bin/dtrack_feed" --port "$dtrack_data" --rate-hz "$rate" --seconds 12 >/dev/null &
      started+=("$!")
      load "dtrack-$mode $rate" --port "$target" --server-pid "$dtrack_pid" --mode observe \
        --stream dtrack-flystick-0-pose --subscribers 8 --rate-hz "$rate" --seconds 10
      stop_started
    done
  done

fi
if wanted remote; then
  # vive-publisher in remote mode, publishing into our server in another process: rising rates, 4 s each, read by 2
  # subscribers of the head pose; the CPU time is the publisher's. The bare pacing loop runs at the same rate beside
  # the readers, for as long, so that the schedule points the machine alone makes it skip show next to the program's.
  start ours "$bin/bench_host" --heartbeat-port 47991 --max-seconds 300
  remote_port=$port
  for rate in 250 500 1000 2000; do
    "$vive" --backend fake --server-url "http://127.0.0.1:$remote_port" --host 127.0.0.1 --port "$vive_port" \
      --rate-hz "$rate" --heartbeat-transport loopback --heartbeat-port 47991 >"$work/vive-remote.log" 2>&1 &
    vive_pid=$!
    started+=("$vive_pid")
    wait_for_port "$vive_port"
    "$bin/pacing_floor" --rate-hz "$rate" --seconds 4 >"$work/pacing.log" &
    pacing_pid=$!
    started+=("$pacing_pid")
    load "remote $rate" --port "$remote_port" --server-pid "$vive_pid" --mode observe --stream vive-head-pose \
      --subscribers 2 --rate-hz "$rate" --seconds 4
    wait "$pacing_pid"
    echo "remote-pacing $rate $(grep '^result' "$work/pacing.log")" >>"$results"
    kill "$vive_pid"
    wait "$vive_pid" 2>/dev/null || true
  done
  stop_started

fi
if wanted openvr; then
  # vive-publisher with the OpenVR backend against the test double: a headset, and a 1536 x 768 RGBA camera frame
  # (4.5 MB) ready on every poll, encoded to PNG and published at 90 Hz. Beside it, the fake backend at the same
  # rate with the same reader, so that the camera's share shows as the difference.
  printf '%s\n' 'pose 0 1 0 0 0 0 1 0 1.6 0 0 1 0 0 0 0 0 0 0 1 1' 'has-camera 0 1' 'frame-size 0 0 1536 768 4718592' \
    'frame-results 0 0' 'frame-header 1536 768 4' >"$work/openvr-double.txt"
  for backend in fake openvr; do
    LD_LIBRARY_PATH=$PWD/build/release/tests/support/openvr_double/lib NUVESTA_OPENVR_DOUBLE_SCRIPT=$work/openvr-double.txt \
      "$vive" --backend "$backend" --self-host --host 127.0.0.1 --port "$vive_port" --rate-hz 90 \
      --heartbeat-transport loopback --heartbeat-port 47992 >"$work/vive-$backend.log" 2>&1 &
    vive_pid=$!
    started+=("$vive_pid")
    wait_for_port "$vive_port"
    load "vive-$backend-1 90" --port "$vive_port" --server-pid "$vive_pid" --mode observe --stream vive-head-pose \
      --subscribers 1 --rate-hz 90 --seconds 10
    stop_started
  done
fi
if wanted runtime; then
  # The stream runtime alone, in process: publish cost per envelope against the fan-out, and publish to handler,
  # for subscribers with a delivery thread each and for subscribers delivered on the publishing thread, side by
  # side in one run; without subscribers, the publish's own share.
  runtime_bench() {
    "$bin/stream_runtime_bench" --benchmark_filter="$1" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
      awk -F, '{ gsub(/"/, "") }
               NR == 1 { for (i = 1; i <= NF; ++i) column[$i] = i; next }
               { split($1, name, "/")
                 line = "runtime " name[1] "/" name[2] " subscribers=" name[2] " real_time_ns=" $column["real_time"]
                 if ("p99_us" in column) line = line " p50_us=" $column["p50_us"] " p99_us=" $column["p99_us"]
                 if ("switchesPerPublish" in column) line = line " switches=" $column["switchesPerPublish"]
                 if ("deliveredShare" in column && $column["deliveredShare"] != "")
                   line = line " delivered_share=" $column["deliveredShare"]
                 print line }' >>"$results"
  }
  runtime_bench 'BM_PublishPose/0/real_time$'  # a run of its own: it has no delivered share
  runtime_bench 'BM_PublishPose(OnPublishingThread)?/(1|16|64)/real_time$'
  runtime_bench 'BM_PublishToHandlerLatency'

fi
echo "Stream path on $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
awk -f bench/stream_table.awk "$results"
if wanted dtrack; then
  echo
  echo "dtrack-publisher (64 envelopes a frame; 8 readers of one Flystick pose):"
  awk '$1 ~ /^dtrack-/ {
         for (i = 4; i <= NF; ++i) { split($i, pair, "="); f[pair[1]] = pair[2] }
         printf "  %-14s %5s frames/s fed | publisher CPU %7s ms/s | pose per reader %7.1f /s | p99 %s us\n",
                $1, $2, f["cpu_ms_per_s"], f["delivered_per_s"] / 8, f["p99_us"] }' "$results"
fi
