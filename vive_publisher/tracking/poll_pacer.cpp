/*
 * Turns a rate into a period and paces a loop on it: the first wait sets the schedule's origin,
 * later ones advance by one period, and a sleeping wait re-reads the clock in slices until the
 * deadline comes or Stop is called.
 */
#include "vive_publisher/tracking/poll_pacer.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace nuvesta::distributed::vive_publisher {
namespace {

constexpr std::int64_t kLongestPeriod = std::numeric_limits<std::int64_t>::max();

// Waits are cut into slices so that an injected clock that jumps ahead is noticed without a wake-up call.
constexpr std::chrono::milliseconds kWaitSlice{20};

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) { return a > kLongestPeriod - b ? kLongestPeriod : a + b; }

}  // namespace

std::int64_t PeriodNanosecondsForRate(double rateHz) {
  const double period = (1.0 / rateHz) * 1e9;
  // Compared as doubles: 2^63 is exact there, and converting anything at or above it would overflow.
  if (!(period < static_cast<double>(kLongestPeriod))) {
    // This branch is also taken for a rate of 0 (infinite period) and for NaN, since the negated
    // comparison is true for both.
    return kLongestPeriod;
  }
  return std::max<std::int64_t>(static_cast<std::int64_t>(period), 1);
}

PollPacer::PollPacer(double rateHz, const platform::ISteadyClock& clock)
    : clock_(clock), periodNanoseconds_(PeriodNanosecondsForRate(rateHz)) {}

std::int64_t PollPacer::NowNanoseconds() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

bool PollPacer::AdvanceDeadline(std::int64_t now) {
  // Zero means there is no deadline yet, so the first call fixes the schedule at now and returns
  // at once.
  if (nextDeadline_ == 0) {
    nextDeadline_ = now;
    return true;
  }
  nextDeadline_ = SaturatingAdd(nextDeadline_, periodNanoseconds_);
  if (now < nextDeadline_) {
    return false;
  }
  // Example: with period 10, a deadline moved to 110 and now at 135, missed is 2 and the deadline
  // becomes 130, so the next wait targets 140.
  const std::int64_t missedPeriods = (now - nextDeadline_) / periodNanoseconds_;
  nextDeadline_ += missedPeriods * periodNanoseconds_;
  return true;
}

bool PollPacer::WaitForNextDeadline() {
  if (AdvanceDeadline(NowNanoseconds())) {
    return true;
  }
  // stopped_ is checked only when a wait is needed; a deadline that is already due returns true
  // before the flag is read.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    const std::int64_t now = NowNanoseconds();
    if (now >= nextDeadline_) {
      return true;
    }
    const std::chrono::nanoseconds remaining(nextDeadline_ - now);
    wake_.wait_for(lock, std::min<std::chrono::nanoseconds>(remaining, kWaitSlice));
  }
  return false;
}

void PollPacer::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace nuvesta::distributed::vive_publisher
