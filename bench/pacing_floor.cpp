// The floor that the machine sets under vive-publisher's schedule: the publisher's poll loop with nothing to do in
// it (no tracking source, no server), paced by the same PollPacer, so that a run beside the publisher shows how
// many schedule points the machine alone costs it. Prints one result line in the style of stream_load's.
//
// Usage: pacing_floor [--rate-hz R] [--seconds S] [--label TEXT]
// A schedule point counts as skipped the way stream_load's observe mode sees it: the pacer's deadline moves on by
// more than one period, so the samples after it arrive a whole number of periods later than the schedule before.
// Lateness is the time a wait returned minus the deadline it was for.

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_arguments.h"
#include "bench/load_measures.h"
#include "vive_publisher/tracking/poll_pacer.h"

namespace nuvesta::distributed::bench {
namespace {

constexpr std::int64_t kLateNs = 1'000'000;

struct PacingFigures {
  std::int64_t points = 0;
  std::int64_t skippedPoints = 0;
  std::int64_t lateOver1ms = 0;
  double seconds = 0.0;
  // Sorted once the run is over.
  std::vector<std::int64_t> latenessNs;
};

PacingFigures RunPacer(double rateHz, double seconds) {
  vive_publisher::PollPacer pacer(rateHz);
  const std::int64_t periodNs = pacer.PeriodNanoseconds();
  PacingFigures figures;
  figures.latenessNs.reserve(static_cast<std::size_t>(rateHz * seconds) + 1);
  const std::int64_t startNs = SteadyNowNs();
  const std::int64_t endNs = startNs + static_cast<std::int64_t>(seconds * 1e9);
  std::int64_t previousDeadline = 0;
  std::int64_t nowNs = startNs;
  while (nowNs < endNs) {
    pacer.WaitForNextDeadline();
    nowNs = SteadyNowNs();
    const std::int64_t deadline = pacer.NextDeadlineNanoseconds();
    const std::int64_t pointsPassed = previousDeadline == 0 ? 1 : (deadline - previousDeadline) / periodNs;
    previousDeadline = deadline;
    figures.points += pointsPassed;
    figures.skippedPoints += pointsPassed - 1;
    figures.latenessNs.push_back(nowNs - deadline);
    figures.lateOver1ms += nowNs - deadline > kLateNs ? 1 : 0;
  }
  figures.seconds = static_cast<double>(nowNs - startNs) / 1e9;
  std::sort(figures.latenessNs.begin(), figures.latenessNs.end());
  return figures;
}

int Run(const Arguments& arguments) {
  const double rateHz = arguments.Real("--rate-hz", 1000.0);
  const double seconds = arguments.Real("--seconds", 10.0);
  const std::string label = arguments.Text("--label", "pacing-floor");
  if (!(rateHz > 0.0) || !(seconds > 0.0)) {
    throw std::invalid_argument("--rate-hz and --seconds must be positive");
  }
  const PacingFigures figures = RunPacer(rateHz, seconds);
  std::cout << std::fixed << std::setprecision(1) << "result label=" << label << " rate_hz=" << rateHz
            << " seconds=" << figures.seconds << " points=" << figures.points
            << " skipped_points=" << figures.skippedPoints << " late_over_1ms=" << figures.lateOver1ms
            << " p99_late_us=" << PercentileUs(figures.latenessNs, 0.99)
            << " max_late_us=" << PercentileUs(figures.latenessNs, 1.0) << std::endl;
  return 0;
}

}  // namespace
}  // namespace nuvesta::distributed::bench

int main(int argc, char** argv) {
  return nuvesta::distributed::bench::RunBenchProgram("pacing_floor", argc, argv, nuvesta::distributed::bench::Run);
}
