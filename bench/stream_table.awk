# Turns the result lines of scripts/bench.sh into its one table. Input lines:
#   sweep SERVER PUBLISHER SUBSCRIBERS RATE result key=value ...   (stream_load, one step of a rate sweep)
#   image|stalled floor|ours result key=value ...                  (stream_load: 300 KB images, stalled reader)
#   vive|vive-idle|remote|vive-fake-1|vive-openvr-1 RATE result key=value ...
#                                                                  (stream_load in observe mode)
#   pacing RATE result key=value ...                               (pacing_floor beside the vive RATE run)
#   remote-pacing RATE result key=value ...                        (pacing_floor beside the remote RATE run)
#   runtime NAME key=value ...                                     (stream_runtime_bench, one line per benchmark)

function read_fields(first,    i, pair) {
  delete f
  for (i = first; i <= NF; ++i) {
    split($i, pair, "=")
    f[pair[1]] = pair[2]
  }
}

function keep(key,    name) {
  for (name in f) v[key, name] = f[name]
}

function ratio(numerator, denominator) {
  return numerator > 0 && denominator > 0 ? sprintf("%.2f", numerator / denominator) : "-"
}

function number(value) {
  return value == "" || value == 0 ? "-" : sprintf("%.0f", value)
}

# A step passes when every envelope was delivered, the publisher kept its rate and the p99 stayed under 20 ms.
function passed(key) {
  return v[key, "sent"] == 2 * v[key, "rate"] && v[key, "delivered"] == v[key, "expected"] &&
         v[key, "window_stalled"] == 0 && v[key, "p99_us"] < 20000
}

# The p99 of a step in microseconds, with the share delivered when some envelopes were lost.
function p99(key) {
  if (!((key, "rate") in v)) return "-"
  if (v[key, "expected"] == 0 || v[key, "delivered"] < v[key, "expected"])
    return sprintf("%.0f (%.0f%%)", v[key, "p99_us"], v[key, "expected"] ? 100 * v[key, "delivered"] / v[key, "expected"] : 0)
  return sprintf("%.0f", v[key, "p99_us"])
}

# Server CPU time per delivered envelope in a step, in microseconds.
function cpu(key) {
  if (!((key, "rate") in v) || v[key, "delivered"] == 0) return "-"
  return sprintf("%.2f", v[key, "cpu_ms_per_s"] * v[key, "seconds"] * 1000 / v[key, "delivered"])
}

function problems(key,    text) {
  text = ""
  if (v[key, "window_stalled"] == 1) text = text "; readers stopped following"
  if (v[key, "delivered"] < v[key, "expected"]) text = text "; " v[key, "expected"] - v[key, "delivered"] " lost"
  if (v[key, "closed_readers"] > 0) text = text "; " v[key, "closed_readers"] " readers closed"
  return text
}

# What the bare pacing loop beside a vive-publisher run saw at its rate: the schedule points that the machine alone
# made it skip, and how often it woke more than 1 ms late.
function pacingFloor(tag, rate,    key) {
  key = tag SUBSEP rate
  if (!((key, "skipped_points") in v)) return ""
  return sprintf("; pacing floor skipped %d (%d wakes > 1 ms late, max %.1f ms)", v[key, "skipped_points"],
                 v[key, "late_over_1ms"], v[key, "max_late_us"] / 1000)
}

$1 == "sweep" {
  read_fields(7)
  f["rate"] = $5
  key = $2 SUBSEP $3 SUBSEP $4 SUBSEP $5
  keep(key)
  group = $3 SUBSEP $4
  if (!(group in seenGroup)) { seenGroup[group] = 1; groups[++groupCount] = group }
  if (passed(key) && $5 > best[$2, group]) best[$2, group] = $5
  next
}

$1 == "image" || $1 == "stalled" {
  read_fields(4)
  keep($1 SUBSEP $2 SUBSEP f["stalled"])
  next
}

$1 == "vive" || $1 == "vive-idle" || $1 == "pacing" || $1 == "remote" || $1 == "remote-pacing" || $1 == "vive-fake-1" || $1 == "vive-openvr-1" {
  read_fields(4)
  keep($1 SUBSEP $2)
  if ($1 == "vive") viveRates[++viveCount] = $2
  if ($1 == "remote") remoteRates[++remoteCount] = $2
  next
}

$1 == "runtime" {
  read_fields(3)
  keep("runtime" SUBSEP $2)
  runtimes[++runtimeCount] = $2
}

END {
  split("ours floor broker broker-1core", servers, " ")
  # The sweep tables, when the sweep ran.
  if (groupCount > 0) {
    print "Highest rate sustained (envelopes/s published; every envelope delivered to every reader, p99 < 20 ms; steps"
    print "1k 2k 3k 5k 7k 10k 14k 20k 28k 40k 56k, 2 s each). broker = nats-server on its WebSocket port; HTTP: keep-alive POST."
    printf "%-10s %5s | %7s %7s %7s %7s | %10s %10s %10s\n", "publisher", "subs", "ours", "floor", "broker", "broker1",
           "ours/floor", "ours/brkr", "ours/brkr1"
    for (i = 1; i <= groupCount; ++i) {
      split(groups[i], part, SUBSEP)
      g = groups[i]
      printf "%-10s %5s | %7s %7s %7s %7s | %10s %10s %10s\n", part[1] == "ws-json" ? "WebSocket" : "HTTP", part[2],
             number(best["ours", g]), number(best["floor", g]), number(best["broker", g]), number(best["broker-1core", g]),
             ratio(best["ours", g], best["floor", g]), ratio(best["ours", g], best["broker", g]),
             ratio(best["ours", g], best["broker-1core", g])
    }
    rateCount = split("1000 5000 10000 20000", p99Rates, " ")
    for (r = 1; r <= rateCount; ++r) {
      rate = p99Rates[r]
      print ""
      printf "p99 latency at %d envelopes/s (us; the share delivered when short of 100 %%), and server CPU per delivered envelope (us)\n", rate
      printf "%-10s %5s | %12s %12s %12s %12s | %6s %6s %6s %6s\n", "publisher", "subs", "ours", "floor", "broker",
             "broker1", "ours", "floor", "broker", "brkr1"
      for (i = 1; i <= groupCount; ++i) {
        split(groups[i], part, SUBSEP)
        line = sprintf("%-10s %5s |", part[1] == "ws-json" ? "WebSocket" : "HTTP", part[2])
        for (s = 1; s <= 4; ++s) line = line sprintf(" %12s", p99(servers[s] SUBSEP groups[i] SUBSEP rate))
        line = line " |"
        for (s = 1; s <= 4; ++s) line = line sprintf(" %6s", cpu(servers[s] SUBSEP groups[i] SUBSEP rate))
        print line
      }
    }
    print ""
  }
  print "Other cases                          | delivered/s | p50 us  p99 us | notes"
  for (s = 1; s <= 2; ++s) {
    server = s == 1 ? "ours" : "floor"
    key = "image" SUBSEP server SUBSEP 0
    if ((key, "delivered_per_s") in v)
      printf "%-36s | %11.0f | %6.0f %7.0f | 30 Hz to 16 readers; server CPU %.0f ms/s%s\n", "300 KB image (NVSF POST), " server,
             v[key, "delivered_per_s"], v[key, "p50_us"], v[key, "p99_us"], v[key, "cpu_ms_per_s"], problems(key)
  }
  for (s = 1; s <= 2; ++s) {
    server = s == 1 ? "ours" : "floor"
    for (stalled = 0; stalled <= 1; ++stalled) {
      key = "stalled" SUBSEP server SUBSEP stalled
      if (!((key, "delivered_per_s") in v)) continue
      alone = "stalled" SUBSEP server SUBSEP 0
      printf "%-36s | %11.0f | %6.0f %7.0f | saturated; p99 %s x the run without; RSS MB %.1f -> %.1f%s\n",
             "8 readers, " stalled " reads nothing, " server, v[key, "delivered_per_s"], v[key, "p50_us"], v[key, "p99_us"],
             ratio(v[key, "p99_us"], v[alone, "p99_us"]), v[key, "rss_start_kb"] / 1024, v[key, "rss_peak_kb"] / 1024,
             problems(key)
    }
  }
  for (i = 1; i <= viveCount; ++i) {
    key = "vive" SUBSEP viveRates[i]
    idle = "vive-idle" SUBSEP viveRates[i]
    printf "%-36s | %11.0f | %6.0f %7.0f | 8 readers; above the fastest delivery; publisher CPU %.0f ms/s (%.0f without readers); skipped %d%s%s\n",
           "vive-publisher " viveRates[i] " Hz, own server", v[key, "delivered_per_s"], v[key, "p50_us"], v[key, "p99_us"],
           v[key, "cpu_ms_per_s"], v[idle, "cpu_ms_per_s"], v[key, "skipped_points"], pacingFloor("pacing", viveRates[i]), problems(key)
  }
  for (i = 1; i <= remoteCount; ++i) {
    key = "remote" SUBSEP remoteRates[i]
    held = v[key, "skipped_points"] == 0 && v[key, "delivered"] == v[key, "expected"] && v[key, "expected"] > 0
    # Each of the 2 readers receives every snapshot's head pose.
    snapshots = v[key, "delivered_per_s"] / 2
    printf "%-36s | %11.0f | %6.0f %7.0f | 2 readers; %s; skipped %d%s; publisher CPU %.0f ms/s, %.2f ms a snapshot%s\n",
           "vive-publisher " remoteRates[i] " Hz, --server-url", v[key, "delivered_per_s"], v[key, "p50_us"], v[key, "p99_us"],
           held ? "every snapshot delivered" : "falls behind", v[key, "skipped_points"],
           pacingFloor("remote-pacing", remoteRates[i]), v[key, "cpu_ms_per_s"],
           (snapshots > 0 ? v[key, "cpu_ms_per_s"] / snapshots : 0), problems(key)
  }
  for (b = 1; b <= 2; ++b) {
    backend = b == 1 ? "fake" : "openvr"
    key = "vive-" backend "-1" SUBSEP 90
    if (!((key, "cpu_ms_per_s") in v)) continue
    printf "%-36s | %11.0f | %6.0f %7.0f | 1 reader; %s; publisher CPU %.0f ms/s; skipped %d%s\n",
           "vive-publisher " backend " 90 Hz", v[key, "delivered_per_s"], v[key, "p50_us"], v[key, "p99_us"],
           backend == "openvr" ? "4.5 MB camera frame per poll" : "no camera", v[key, "cpu_ms_per_s"],
           v[key, "skipped_points"], problems(key)
  }
  for (i = 1; i <= runtimeCount; ++i) {
    key = "runtime" SUBSEP runtimes[i]
    split(runtimes[i], name, "/")
    inline = name[1] ~ /OnPublishingThread$/
    delivery = v[key, "subscribers"] == 0 ? "none" : inline ? "inline" : "threads"
    if ((key, "p99_us") in v) {
      label = "runtime to handler, "
      notes = sprintf("in process, one at a time: p50 %.1f us, p99 %.1f us", v[key, "p50_us"], v[key, "p99_us"])
    } else {
      label = "runtime Publish, "
      notes = sprintf("in process: %.2f us per envelope; %.2f context switches", v[key, "real_time_ns"] / 1000,
                      v[key, "switches"])
      if ((key, "delivered_share") in v) notes = notes sprintf("; %.0f %% delivered", 100 * v[key, "delivered_share"])
      threads = "runtime" SUBSEP "BM_PublishPose/" name[2]
      if (inline && (threads, "real_time_ns") in v)
        notes = notes sprintf("; %s x cheaper than threads", ratio(v[threads, "real_time_ns"], v[key, "real_time_ns"]))
    }
    printf "%-36s | %11s | %14s | %s\n", label v[key, "subscribers"] " subs, " delivery, "-", "-", notes
  }
}
