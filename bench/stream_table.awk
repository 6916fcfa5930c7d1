# Turns the result lines of scripts/bench.sh into its one table. Input lines:
#   fanout|latency|image|stalled floor|ours result ...       (stream_load: saturated, one in flight, 300 KB images,
#                                                             stalled reader)
#   vive-plain|vive-nodelay|vive-idle|vive-openvr RATE result key=value  (stream_load in observe mode)
#   runtime NAME key=value ...                               (stream_runtime_bench, one line per benchmark)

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

function latencies(key) {
  if (key == "") return sprintf("%21s", "-")
  return sprintf("%6.0f %6.0f %7.0f", v[key, "p50_us"], v[key, "p99_us"], v[key, "p999_us"])
}

function count(value) {
  return value == "" ? "-" : sprintf("%.0f", value)
}

function ratio(numerator, denominator) {
  return denominator > 0 ? sprintf("%5.2f", numerator / denominator) : "-"
}

# One line of the table; rates are the delivered rates, and the latencies those of the runs under the two keys.
function row(name, readers, ourRate, floorRate, ourKey, floorKey, notes) {
  printf "%-32s %4s | %9s %9s %5s | %21s | %21s | %5s | %s\n", name, readers, count(ourRate), count(floorRate),
         ratio(ourRate, floorRate), latencies(ourKey), latencies(floorKey),
         ratio(v[ourKey, "p99_us"], v[floorKey, "p99_us"]), notes
}

# What went wrong in a run, if anything.
function trouble(key,    text) {
  text = ""
  if (v[key, "window_stalled"] == 1) text = text "; readers stopped following"
  if (v[key, "delivered"] < v[key, "expected"]) text = text "; " v[key, "expected"] - v[key, "delivered"] " lost"
  return text
}

$1 == "fanout" || $1 == "latency" || $1 == "image" || $1 == "stalled" {
  read_fields(4)
  keep($1 SUBSEP $2 SUBSEP f["mode"] SUBSEP f["subscribers"] SUBSEP f["stalled"])
  scenario = f["mode"] SUBSEP f["subscribers"] SUBSEP f["stalled"]
  if (!(($1, scenario) in seen)) {
    seen[$1, scenario] = 1
    if ($1 == "stalled") stalledOrder[++stalledCount] = scenario
    else if ($1 == "fanout") fanoutOrder[++fanoutCount] = scenario
    else if ($1 == "image") imageScenario = scenario
  }
  next
}

$1 ~ /^vive/ {
  read_fields(4)
  keep($1 SUBSEP $2)
  if ($1 == "vive-idle") rates[++rateCount] = $2
  next
}

$1 == "runtime" {
  read_fields(3)
  keep("runtime" SUBSEP $2)
  runtimes[++runtimeCount] = $2
}

END {
  printf "%-32s %4s | %-25s | %-21s | %-21s | %5s |\n", "", "", "delivered envelopes/s", "ours latency (us)",
         "floor latency (us)", "p99"
  printf "%-32s %4s | %9s %9s %5s | %21s | %21s | %5s | %s\n", "case", "subs", "ours", "floor", "ratio",
         "p50    p99   p99.9", "p50    p99   p99.9", "ratio", "notes"
  for (i = 1; i <= fanoutCount; ++i) {
    split(fanoutOrder[i], part, SUBSEP)
    ours = "fanout" SUBSEP "ours" SUBSEP fanoutOrder[i]
    floor = "fanout" SUBSEP "floor" SUBSEP fanoutOrder[i]
    ourLatency = "latency" SUBSEP "ours" SUBSEP fanoutOrder[i]
    floorLatency = "latency" SUBSEP "floor" SUBSEP fanoutOrder[i]
    notes = sprintf("saturated p99 ours %.0f, floor %.0f us%s%s", v[ours, "p99_us"], v[floor, "p99_us"],
                    trouble(ours), trouble(ourLatency))
    row("fan-out " part[1], part[2], v[ours, "delivered_per_s"], v[floor, "delivered_per_s"], ourLatency,
        floorLatency, notes)
  }
  if (imageScenario != "") {
    split(imageScenario, part, SUBSEP)
    ours = "image" SUBSEP "ours" SUBSEP imageScenario
    floor = "image" SUBSEP "floor" SUBSEP imageScenario
    notes = sprintf("30 Hz; server CPU ms/s ours %.0f, floor %.0f%s", v[ours, "cpu_ms_per_s"], v[floor, "cpu_ms_per_s"],
                    trouble(ours))
    row("post-nvsf 300 KB image", part[2], v[ours, "delivered_per_s"], v[floor, "delivered_per_s"], ours, floor,
        notes)
  }
  for (i = 1; i <= stalledCount; ++i) {
    split(stalledOrder[i], part, SUBSEP)
    ours = "stalled" SUBSEP "ours" SUBSEP stalledOrder[i]
    floor = "stalled" SUBSEP "floor" SUBSEP stalledOrder[i]
    alone = "stalled" SUBSEP "ours" SUBSEP part[1] SUBSEP part[2] SUBSEP 0
    notes = sprintf("saturated; ours p99 %s x the run without; RSS MB ours %.1f->%.1f, floor %.1f->%.1f%s",
                    ratio(v[ours, "p99_us"], v[alone, "p99_us"]), v[ours, "rss_start_kb"] / 1024,
                    v[ours, "rss_peak_kb"] / 1024, v[floor, "rss_start_kb"] / 1024, v[floor, "rss_peak_kb"] / 1024,
                    trouble(ours))
    row(part[1] ", " part[3] " reads nothing", part[2], v[ours, "delivered_per_s"], v[floor, "delivered_per_s"],
        ours, floor, notes)
  }
  for (i = 1; i <= rateCount; ++i) {
    idle = "vive-idle" SUBSEP rates[i]
    for (variant = 1; variant <= 2; ++variant) {
      key = (variant == 1 ? "vive-plain" : "vive-nodelay") SUBSEP rates[i]
      notes = sprintf("publisher CPU %.0f ms/s (%.0f without readers); skipped %d", v[key, "cpu_ms_per_s"],
                      v[idle, "cpu_ms_per_s"], v[key, "skipped_points"])
      row("vive-publisher " rates[i] " Hz" (variant == 2 ? " NODELAY" : ""), v[key, "subscribers"],
          v[key, "delivered_per_s"], "", key, "", notes)
    }
  }
  key = "vive-openvr" SUBSEP 90
  if ((key, "cpu_ms_per_s") in v) {
    row("vive-publisher openvr 90 Hz camera", v[key, "subscribers"], v[key, "delivered_per_s"], "", key, "",
        sprintf("4.5 MB camera frame per poll; publisher CPU %.0f ms/s; skipped %d", v[key, "cpu_ms_per_s"],
                v[key, "skipped_points"]))
  }
  for (i = 1; i <= runtimeCount; ++i) {
    key = "runtime" SUBSEP runtimes[i]
    if ((key, "p99_us") in v) {
      notes = sprintf("in process, one at a time: p50 %.1f us, p99 %.1f us", v[key, "p50_us"], v[key, "p99_us"])
    } else {
      notes = sprintf("in process: %.1f us per envelope", v[key, "real_time_ns"] / 1000)
    }
    split(runtimes[i], name, "/")
    row(name[1] == "BM_PublishPose" ? "runtime Publish" : "runtime Publish to handler", v[key, "subscribers"], "",
        "", "", "", notes)
  }
}
