#include "vive_publisher/tracking/poll_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "tests/support/manual_clock.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::ManualClock;

constexpr auto kDeadline = 10s;
constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();

std::int64_t Nanoseconds(const ManualClock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

// Runs the wait on another thread; the answer arrives once the deadline comes or the pacer stops.
std::future<bool> WaitInBackground(PollPacer& pacer) {
  return std::async(std::launch::async, [&pacer] { return pacer.WaitForNextDeadline(); });
}

TEST(PollPacer, PeriodFromRate) {
  struct Row {
    double rateHz;
    std::int64_t period;
  };
  for (const Row& row : {Row{90.0, 11111111}, Row{1.0, 1000000000}, Row{1e10, 1}, Row{3e9, 1}, Row{0.5, 2000000000},
                         Row{0.25, 4000000000},
                         // Below about 1.08e-10 Hz the exact period no longer fits: it saturates.
                         Row{1e-10, kLongest}, Row{1e-300, kLongest}, Row{5e-324, kLongest}}) {
    SCOPED_TRACE(row.rateHz);
    EXPECT_EQ(PeriodNanosecondsForRate(row.rateHz), row.period);
  }
}

TEST(PollPacer, FirstWaitReturnsAtOnceAndLaterOnesFollowTheFirstDeadline) {
  ManualClock clock;
  PollPacer pacer(100.0, clock);  // 10 ms
  const std::int64_t start = Nanoseconds(clock);
  EXPECT_TRUE(pacer.WaitForNextDeadline());
  EXPECT_EQ(pacer.NextDeadlineNanoseconds(), start);

  // The second sample is due 10 ms after the first poll, however late within that period it is asked for.
  clock.Advance(3ms);
  auto second = WaitInBackground(pacer);
  clock.Advance(7ms);
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(pacer.NextDeadlineNanoseconds(), start + 10'000'000);

  // Slightly late: no wait, and the schedule keeps its phase.
  clock.Advance(14ms);
  EXPECT_TRUE(pacer.WaitForNextDeadline());
  EXPECT_EQ(pacer.NextDeadlineNanoseconds(), start + 20'000'000);
}

TEST(PollPacer, AStallSkipsTheMissedDeadlinesInsteadOfBursting) {
  ManualClock clock;
  PollPacer pacer(100.0, clock);
  const std::int64_t start = Nanoseconds(clock);
  ASSERT_TRUE(pacer.WaitForNextDeadline());

  clock.Advance(55ms);  // five and a half periods
  EXPECT_TRUE(pacer.WaitForNextDeadline());
  EXPECT_EQ(pacer.NextDeadlineNanoseconds(), start + 50'000'000);

  // The next sample waits for the next point of the schedule (60 ms) instead of coming back to back: it is
  // still waiting when the pacer stops.
  auto next = WaitInBackground(pacer);
  pacer.Stop();
  ASSERT_EQ(next.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(next.get());
  EXPECT_EQ(pacer.NextDeadlineNanoseconds(), start + 60'000'000);
}

TEST(PollPacer, StopWakesAWaitAtAVeryLowRate) {
  PollPacer pacer(0.001);  // the real clock, one sample every 1000 s
  ASSERT_TRUE(pacer.WaitForNextDeadline());
  auto waiting = WaitInBackground(pacer);
  pacer.Stop();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // A stopped pacer no longer waits.
  EXPECT_FALSE(pacer.WaitForNextDeadline());
}

TEST(PollPacer, AnUnrepresentablePeriodSaturatesTheDeadline) {
  ManualClock clock;
  PollPacer pacer(1e-12, clock);
  EXPECT_EQ(pacer.PeriodNanoseconds(), kLongest);
  ASSERT_TRUE(pacer.WaitForNextDeadline());
  auto waiting = WaitInBackground(pacer);
  clock.Advance(std::chrono::hours(24 * 365));
  pacer.Stop();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(pacer.NextDeadlineNanoseconds(), kLongest);
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
