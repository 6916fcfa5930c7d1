#include "platform/clock.h"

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

}  // namespace nuvesta::distributed::platform
