#!/usr/bin/env bash
# Builds the release preset and attacks a fresh server with each attack of bench/attack.cpp in turn, printing one
# table row per attack: the server's resident memory at the start, at its peak (VmHWM or the sampled maximum) and
# within a minute after the attacker left, the /health p99 from 127.0.0.2 meanwhile, what a normal publisher and
# reader of another stream beside the attack received (delivered/sent) and how long each envelope took to arrive
# (p99), whether a durable state written before and during a state attack reads back after a restart, and what the
# attacker was told. The p99s of fanout-stall count from the moment its publisher starts, once its readers are open.
# Targets: vive-publisher --backend fake --self-host (90 Hz), dtrack-publisher for dtrack-bodies, and for the state
# attacks bench_host with durable states (the same server, restarted to read the state back). Every run is bounded
# in count and time, every target is stopped when its attack is done, and all traffic stays on loopback.
# Usage: scripts/attack.sh [ATTACK...]   (all by default; the names are bench/attack.cpp's)
#   ATTACK_SECONDS (10) how long each attack holds, FANOUT_SECONDS (20) fanout-stall's publishing; DTRACK_SECONDS (10;
#   30 for the full run) and DTRACK_RATE_HZ (500) for the datagrams; SETTLE_SECONDS (60) how long to wait for the
#   memory to come back; BENCH_JOBS (4) build jobs. TARGET_BUILD (build/release) is the build whose programs are
#   attacked, for a side-by-side run of another version's build with this attack tool; TARGET_CPUS and ATTACK_CPUS
#   (taskset lists, unset: any core) keep the target and the attack tool on cores of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] ||
  attacks=(stream-names dtrack-bodies state-readers relays fragments big-states slow-clients pose-readers bodies-32
    bodies-64 bodies-256 trailers-4 trailers-32 fragment-flood fanout-stall)
attack_seconds=${ATTACK_SECONDS:-10}
fanout_seconds=${FANOUT_SECONDS:-20}
dtrack_seconds=${DTRACK_SECONDS:-10}
settle_seconds=${SETTLE_SECONDS:-60}
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release -j "${BENCH_JOBS:-4}" --target attack bench_host vive-publisher dtrack-publisher

target_build=${TARGET_BUILD:-build/release}
tool=build/release/bench/attack
vive=$target_build/vive_publisher/vive-publisher
dtrack=$target_build/dtrack_publisher/dtrack-publisher
host=$target_build/bench/bench_host
target_pinning=()
[ -z "${TARGET_CPUS:-}" ] || target_pinning=(taskset -c "$TARGET_CPUS")
attack_pinning=()
[ -z "${ATTACK_CPUS:-}" ] || attack_pinning=(taskset -c "$ATTACK_CPUS")
port=29310
heartbeat_port=29311
dtrack_data_port=29312
work=$(mktemp -d)
results=$work/results
target_pid=

# Stops the target: SIGTERM, then SIGKILL if it still runs after 10 s.
stop_target() {
  [ -n "$target_pid" ] || return 0
  kill "$target_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$target_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$target_pid" 2>/dev/null || true
  wait "$target_pid" 2>/dev/null || true
  target_pid=
}
trap 'stop_target; rm -rf "$work"' EXIT

# start_target COMMAND...: runs the target in the background (ending by itself after 15 minutes at most) and waits
# until it accepts on $port.
start_target() {
  timeout 900 "${target_pinning[@]}" "$@" >>"$work/target.log" 2>&1 &
  target_pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the target did not start:" >&2
  tail -20 "$work/target.log" >&2
  exit 1
}

# The process that timeout started: the one whose memory counts.
server_pid() {
  pgrep -P "$target_pid" | head -1
}

start_vive() {
  start_target "$vive" --backend fake --self-host --host 127.0.0.1 --port "$port" --rate-hz 90 \
    --heartbeat-transport loopback --heartbeat-port "$heartbeat_port"
}

start_durable_host() {
  start_target "$host" --port "$port" --heartbeat-port "$heartbeat_port" --state-dir "$work/states" --max-seconds 900
}

# run_attack NAME ARGS...: one attack against the running target; its row goes to the results. A later --seconds
# among ARGS overrides attack_seconds.
run_attack() {
  local name=$1
  shift
  local row
  row=$(timeout $((attack_seconds + fanout_seconds + dtrack_seconds + settle_seconds + 300)) "${attack_pinning[@]}" \
    "$tool" --attack "$name" --port "$port" \
    --server-pid "$(server_pid)" --seconds "$attack_seconds" --settle-seconds "$settle_seconds" "$@" |
    grep '^row' || true)
  [ -n "$row" ] || row=$(printf 'row\t%s\t-\t-\t-\t-\t-\t-\tthe attack tool failed' "$name")
  echo "$row" >>"$results"
}

echo "Attacking on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) ..." >&2
for attack in "${attacks[@]}"; do
  echo "  $attack" >&2
  case $attack in
    dtrack-bodies)
      start_target "$dtrack" --dtrack-passive --self-host --host 127.0.0.1 --port "$port" \
        --dtrack-port "$dtrack_data_port" --heartbeat-transport loopback --heartbeat-port "$heartbeat_port"
      run_attack "$attack" --dtrack-port "$dtrack_data_port" --rate-hz "${DTRACK_RATE_HZ:-500}" \
        --seconds "$dtrack_seconds"
      stop_target
      ;;
    state-readers | big-states)
      rm -rf "$work/states"
      mkdir -p "$work/states"
      start_durable_host
      run_attack "$attack" --durable-state attack-durable
      stop_target
      start_durable_host
      readback=$("$tool" --verify-durable attack-durable --port "$port" || true)
      stop_target
      # The durable column (the eighth) gets what the restarted server read back.
      awk -F'\t' -v OFS='\t' -v readback="$readback" -v name="$attack" \
        '$2 == name { $8 = $8 "; " readback } { print }' "$results" >"$results.new"
      mv "$results.new" "$results"
      ;;
    fanout-stall)
      start_vive
      run_attack "$attack" --seconds "$fanout_seconds"
      stop_target
      ;;
    *)
      start_vive
      run_attack "$attack"
      stop_target
      ;;
  esac
done

echo "Attacks on $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; attacks held" \
  "${attack_seconds} s (datagrams ${dtrack_seconds} s, fanout-stall ${fanout_seconds} s), memory after = lowest" \
  "within ${settle_seconds} s; target $target_build${TARGET_CPUS:+ on cores $TARGET_CPUS}."
echo
echo "| attack | RSS start | RSS peak | RSS after | /health p99 (127.0.0.2) | canary delivered/sent, delivery p99 | durable state | attacker told |"
echo "|---|---|---|---|---|---|---|---|"
awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8, $9 }' "$results"
