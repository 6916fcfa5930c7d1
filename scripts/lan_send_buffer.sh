#!/usr/bin/env bash
# Measures what the kernel's send buffer of a connection (SO_SNDBUF) costs a reader on a LAN: the server (bench_host)
# and the clients (stream_load) run in two network namespaces of their own, joined by scripts/delay_line.py, a link
# of RATE_MBIT (1000) with a round-trip time of twice DELAY_MS (0.5). Over that link one reader takes, at once, the
# head pose at 90 Hz (JSON POSTs of 626 bytes) and a head-camera image stream (NVSF POSTs of IMAGE_BYTES, 1,228,800:
# a 640 x 480 RGBA frame, PNG with stored blocks, at IMAGE_HZ, 60), each published over the same link. One row per
# send buffer size (SIZES, bytes; 0 is the kernel's own sizing, up to 4 MiB): delivered/sent and the p99 from
# publishing to delivery of both streams. No traffic leaves the namespaces. Builds the release preset first.
# Usage: scripts/lan_send_buffer.sh   (SECONDS_PER_SIZE, 6; DELAY_MS, RATE_MBIT, IMAGE_BYTES, IMAGE_HZ, SIZES as above;
#   BENCH_JOBS, 4, build jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${LAN_INSIDE:-}" != 1 ]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build build/release -j "${BENCH_JOBS:-4}" --target bench_host stream_load
  LAN_INSIDE=1 exec unshare -rn "$0" "$@"
fi
delay_ms=${DELAY_MS:-0.5}
rate_mbit=${RATE_MBIT:-1000}
image_bytes=${IMAGE_BYTES:-1228800}
image_hz=${IMAGE_HZ:-60}
seconds=${SECONDS_PER_SIZE:-6}
sizes=(${SIZES:-0 65536 131072 262144 524288})
bin=build/release/bench
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT

# The far namespace is that of a process that waits there; the link's far end lives in it.
ip link set lo up
unshare -n sleep 3600 &
far=$!
pids+=("$far")
sleep 0.2
in_far() { nsenter --net="/proc/$far/ns/net" "$@"; }
in_far ip link set lo up
ip tuntap add dev lan0 mode tun
in_far ip tuntap add dev lan1 mode tun
ip addr add 10.77.0.1 peer 10.77.0.2 dev lan0
in_far ip addr add 10.77.0.2 peer 10.77.0.1 dev lan1
ip link set lan0 mtu 65000 up
in_far ip link set lan1 mtu 65000 up
python3 scripts/delay_line.py lan0 lan1 "$far" "$delay_ms" "$rate_mbit" 3600 &
pids+=("$!")

echo "Link: ${rate_mbit} Mbit/s, round trip $(awk -v d="$delay_ms" 'BEGIN { print 2 * d }') ms; pose 90 Hz and" \
  "images of ${image_bytes} bytes at ${image_hz} Hz to one reader, ${seconds} s per size; load" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "| SO_SNDBUF asked | pose delivered/sent | pose p99 ms | images delivered/sent | images p99 ms |"
echo "|---|---|---|---|---|"
field() { echo "$1" | tr ' ' '\n' | awk -F= -v key="$2" '$1 == key { print $2 }'; }
for size in "${sizes[@]}"; do
  "$bin/bench_host" --host 10.77.0.1 --port 0 --send-buffer "$size" --heartbeat-port 47981 \
    --max-seconds 600 >"$work/host.log" 2>&1 &
  host=$!
  pids+=("$host")
  port=
  for _ in $(seq 100); do
    port=$(awk '/^listening/ { print $2; exit }' "$work/host.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  in_far "$bin/stream_load" --host 10.77.0.1 --port "$port" --mode post-json --stream lan-pose --subscribers 1 \
    --window 0 --rate-hz 90 --count $((90 * seconds)) --seconds "$seconds" >"$work/pose.txt" 2>&1 &
  pose=$!
  in_far "$bin/stream_load" --host 10.77.0.1 --port "$port" --mode post-nvsf --stream lan-image --subscribers 1 \
    --payload-bytes "$image_bytes" --window 0 --rate-hz "$image_hz" --count $((image_hz * seconds)) \
    --seconds "$seconds" >"$work/image.txt" 2>&1 || true
  wait "$pose" || true
  kill "$host" 2>/dev/null
  wait "$host" 2>/dev/null || true
  p=$(grep '^result' "$work/pose.txt" || echo "result")
  i=$(grep '^result' "$work/image.txt" || echo "result")
  printf '| %s | %s/%s | %.1f | %s/%s | %.1f |\n' "$size" "$(field "$p" delivered)" "$(field "$p" sent)" \
    "$(awk -v us="$(field "$p" p99_us)" 'BEGIN { print us / 1000 }')" "$(field "$i" delivered)" "$(field "$i" sent)" \
    "$(awk -v us="$(field "$i" p99_us)" 'BEGIN { print us / 1000 }')"
done
