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

}  // namespace nuvesta::distributed::platform
