#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "web/server/turn_queue.h"

namespace nuvesta::distributed::web {
namespace {

// A network side that keeps what is posted to it until the test runs its turns.
struct ManualNetworkSide {
  std::vector<std::function<void()>> posted;
  std::function<void(std::function<void()>)> post = [this](std::function<void()> turn) {
    posted.push_back(std::move(turn));
  };

  // Runs what was posted before this turn; returns how many functions that was.
  std::size_t RunTurn() {
    std::vector<std::function<void()>> turn;
    turn.swap(posted);
    for (const auto& function : turn) {
      function();
    }
    return turn.size();
  }
};

TEST(TurnQueueTest, EachTurnRunsAShareOfTheStepsInOrderAndOneTurnIsPostedAtATime) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(3, network.post);
  std::vector<int> ran;
  for (int step = 0; step < 7; ++step) {
    queue->Add([&ran, step] { ran.push_back(step); });
  }
  EXPECT_TRUE(ran.empty());
  ASSERT_EQ(network.posted.size(), 1u);
  EXPECT_EQ(network.RunTurn(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // A step added between turns waits behind those already there.
  queue->Add([&ran] { ran.push_back(7); });
  EXPECT_EQ(network.RunTurn(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(network.RunTurn(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(network.RunTurn(), 0u);  // nothing left, nothing posted
  queue->Add([&ran] { ran.push_back(8); });
  EXPECT_EQ(network.RunTurn(), 1u);
  EXPECT_EQ(ran.back(), 8);
}

TEST(TurnQueueTest, AFailingStepIsReportedAndTheOthersStillRun) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(4, network.post);
  std::vector<int> ran;
  queue->Add([&ran] { ran.push_back(0); });
  queue->Add([] { throw std::runtime_error("step failed"); });
  queue->Add([&ran] { ran.push_back(2); });
  network.RunTurn();
  EXPECT_EQ(ran, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace nuvesta::distributed::web
