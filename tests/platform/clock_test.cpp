#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nuvesta::distributed::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DeadlineAfter, HoldsAtTheClocksEndInsteadOfOverflowing) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point nearEnd = Clock::time_point::max() - 1s;
  struct Row {
    std::string what;
    Clock::time_point from;
    std::chrono::milliseconds timeout;
    Clock::time_point expected;
  };
  const std::vector<Row> table = {
      {"an ordinary time-out", now, 1500ms, now + 1500ms},
      {"no time-out", now, 0ms, now},
      {"a negative time-out", now, -5ms, now},
      {"the most negative time-out", now, std::chrono::milliseconds::min(), now},
      {"the largest budget in milliseconds", now, std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max()),
       Clock::time_point::max()},
      {"milliseconds::max()", now, std::chrono::milliseconds::max(), Clock::time_point::max()},
      {"a time-out that just fits", nearEnd, 999ms, nearEnd + 999ms},
      {"a time-out that just does not fit", nearEnd, 1000ms, Clock::time_point::max()},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(DeadlineAfter(row.from, row.timeout), row.expected);
  }
}

TEST(DeadlineAfter, CountsFromNow) {
  const Clock::time_point before = Clock::now();
  const Clock::time_point deadline = DeadlineAfter(10s);
  EXPECT_GE(deadline, before + 10s);
  EXPECT_LE(deadline, Clock::now() + 10s);
}

}  // namespace
}  // namespace nuvesta::distributed::platform
