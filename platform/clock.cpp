#include "platform/clock.h"

#include <algorithm>

namespace nuvesta::distributed::platform {
namespace {

class SystemClock final : public ISteadyClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const ISteadyClock& SystemSteadyClock() {
  static const SystemClock clock;
  return clock;
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                   std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Compared in milliseconds: converting a huge timeout to the clock's ticks would overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(std::max(timeout, std::chrono::milliseconds(0)));
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  return DeadlineAfter(std::chrono::steady_clock::now(), timeout);
}

}  // namespace nuvesta::distributed::platform
