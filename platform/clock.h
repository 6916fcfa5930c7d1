#pragma once

#include <chrono>

namespace nuvesta::distributed::platform {

// A steady clock that pacing, expiry and retry logic read through, so that tests can move time by hand.
class ISteadyClock {
 public:
  virtual ~ISteadyClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

// The process's real steady clock.
const ISteadyClock& SystemSteadyClock();

// now plus the timeout, held at the clock's end instead of overflowing; a negative timeout counts as none. Every
// deadline made from a caller's time-out or budget goes through here.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                   std::chrono::milliseconds timeout);
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout);

}  // namespace nuvesta::distributed::platform
