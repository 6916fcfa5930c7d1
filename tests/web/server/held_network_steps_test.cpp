#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/server/server_handler_pool.h"

namespace nuvesta::distributed::web {
namespace {

// A server's network side that records what was handed to it, hand-over by hand-over, without running it.
struct RecordingNetworkSide {
  std::vector<HeldNetworkSteps::Steps> handedOver;
  HeldNetworkSteps::NetworkSide side = std::make_shared<const std::function<void(HeldNetworkSteps::Steps)>>(
      [this](HeldNetworkSteps::Steps steps) { handedOver.push_back(std::move(steps)); });
};

HeldNetworkSteps::Step Recorder(std::vector<std::string>& ran, std::string name) {
  return std::make_shared<const std::function<void()>>([&ran, name] { ran.push_back(name); });
}

TEST(HeldNetworkStepsTest, AHoldKeepsTheStepsOfOneServerAndRunsOtherStepsAtOnce) {
  RecordingNetworkSide first;
  RecordingNetworkSide second;
  std::vector<std::string> ran;
  HeldNetworkSteps::RunOrHold(Recorder(ran, "no hold"), first.side);
  EXPECT_EQ(ran, std::vector<std::string>{"no hold"});
  {
    // A hold opened without a server (a sending thread's) holds for the server of its first step.
    const HeldNetworkSteps hold;
    HeldNetworkSteps::RunOrHold(Recorder(ran, "first a"), first.side);
    HeldNetworkSteps::RunOrHold(Recorder(ran, "second"), second.side);
    {
      const HeldNetworkSteps inner(second.side);  // only the outermost hold counts
      HeldNetworkSteps::RunOrHold(Recorder(ran, "first b"), first.side);
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"no hold", "second"}));
    EXPECT_TRUE(first.handedOver.empty());
  }
  ASSERT_EQ(first.handedOver.size(), 1u);
  EXPECT_TRUE(second.handedOver.empty());
  ASSERT_EQ(first.handedOver.front().size(), 2u);
  for (const HeldNetworkSteps::Step& step : first.handedOver.front()) {
    HeldNetworkSteps::RunInPlace(*step);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"no hold", "second", "first a", "first b"}));
}

TEST(HeldNetworkStepsTest, EachHandedOverStepGetsOneTurnInPlaceAndNobodyElseDoes) {
  std::vector<bool> turns;
  const auto takeTwice = std::make_shared<const std::function<void()>>([&] {
    turns.push_back(HeldNetworkSteps::TakeTurnInPlace());
    turns.push_back(HeldNetworkSteps::TakeTurnInPlace());
  });
  const auto leaveIt = std::make_shared<const std::function<void()>>([] {});
  const auto fail = std::make_shared<const std::function<void()>>([] { throw std::runtime_error("step failed"); });
  EXPECT_FALSE(HeldNetworkSteps::TakeTurnInPlace());
  for (const HeldNetworkSteps::Step& step : {takeTwice, leaveIt, fail, takeTwice}) {
    HeldNetworkSteps::RunInPlace(*step);
  }
  EXPECT_EQ(turns, (std::vector<bool>{true, false, true, false}));
  // A turn a step left unused or a failed step's is not left for whatever the thread runs next.
  EXPECT_FALSE(HeldNetworkSteps::TakeTurnInPlace());
  HeldNetworkSteps::RunInPlace(*leaveIt);
  EXPECT_FALSE(HeldNetworkSteps::TakeTurnInPlace());
}

}  // namespace
}  // namespace nuvesta::distributed::web
