#include "vive_publisher/publish_rate_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/manual_clock.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;

// Publishes snapshots one period apart for the given time; returns every warning the watch gave.
std::vector<std::string> PublishFor(PublishRateWatch& watch, test_support::ManualClock& clock,
                             std::chrono::microseconds period, std::chrono::seconds length) {
  std::vector<std::string> warnings;
  for (auto elapsed = std::chrono::microseconds(0); elapsed < length; elapsed += period) {
    clock.Advance(period);
    if (const std::optional<std::string> warning = watch.CountSnapshot()) {
      warnings.push_back(*warning);
    }
  }
  return warnings;
}

TEST(PublishRateWatch, WarnsOncePerIntervalWithTheRateReachedOnlyWhenItFallsShort) {
  struct Case {
    std::string label;
    std::chrono::microseconds period;
    std::vector<std::string> warnings;
  };
  const std::string shortfall =
      "Vive publisher cannot keep up: 50.0 Hz reached of the 90.0 Hz asked; publishing a snapshot takes longer "
      "than its period";
  const std::vector<Case> cases = {
      {"keeps the rate", 11111us, {}},
      {"a little late, within the share", 12000us, {}},
      {"reaches 50 of 90 Hz", 20000us, {shortfall, shortfall, shortfall}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    test_support::ManualClock clock;
    PublishRateWatch watch(90.0, clock, 5s);
    EXPECT_EQ(PublishFor(watch, clock, testCase.period, 15s), testCase.warnings);
  }
}

TEST(PublishRateWatch, AStallLongerThanTheIntervalStillWarnsOnce) {
  test_support::ManualClock clock;
  PublishRateWatch watch(1000.0, clock, 5s);
  clock.Advance(12s);
  const std::optional<std::string> warning = watch.CountSnapshot();
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find("0.1 Hz reached of the 1000.0 Hz asked"), std::string::npos) << *warning;
  EXPECT_FALSE(watch.CountSnapshot().has_value()) << "a new interval has begun";
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
