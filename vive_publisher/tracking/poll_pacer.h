#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace nuvesta::distributed::vive_publisher {

// The time between samples at a rate: 1e9 / rate nanoseconds, truncated, at least 1, and the largest
// representable period for rates so low that the exact one does not fit.
std::int64_t PeriodNanosecondsForRate(double rateHz);

// Paces a poll loop on a steady clock: the first wait returns at once, each later one at the next point of
// the schedule that the first fixed. A loop that falls behind gets one sample at once and then rejoins the
// schedule at its next point; the deadlines it missed are skipped, not made up in a burst.
class PollPacer {
 public:
  // The clock must outlive the pacer.
  explicit PollPacer(double rateHz, const platform::ISteadyClock& clock = platform::SystemSteadyClock());

  PollPacer(const PollPacer&) = delete;
  PollPacer& operator=(const PollPacer&) = delete;

  // True when the next deadline has come; false when Stop came first. Called by one thread at a time.
  bool WaitForNextDeadline();
  // Wakes a waiting WaitForNextDeadline and makes later ones return at once. Any thread, any time.
  void Stop();

  std::int64_t PeriodNanoseconds() const { return periodNanoseconds_; }
  // Clock time of the deadline the last wait was for, in nanoseconds since the clock's epoch; 0 before it.
  std::int64_t NextDeadlineNanoseconds() const { return nextDeadline_; }

 private:
  std::int64_t NowNanoseconds() const;
  // Moves the deadline to the next point of the schedule; true when that point has already passed.
  bool AdvanceDeadline(std::int64_t now);

  const platform::ISteadyClock& clock_;
  const std::int64_t periodNanoseconds_;
  std::int64_t nextDeadline_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

}  // namespace nuvesta::distributed::vive_publisher
