#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace nuvesta::distributed::test_support {

// A steady clock that only moves when a test advances it; safe to read from any thread.
class ManualClock final : public platform::ISteadyClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds_.load()));
  }
  void Advance(std::chrono::nanoseconds step) { nanoseconds_ += step.count(); }

 private:
  std::atomic<std::int64_t> nanoseconds_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace nuvesta::distributed::test_support
