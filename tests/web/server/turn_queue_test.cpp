#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/server/server_handler_pool.h"
#include "web/server/turn_queue.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;

// Long enough that no turn of these tests ends by its time.
constexpr auto kNoSlice = std::chrono::hours(1);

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

TurnQueue::Step Recorder(std::vector<std::string>& ran, std::string name) {
  return std::make_shared<const std::function<void()>>([&ran, name] { ran.push_back(name); });
}

TEST(TurnQueueTest, EachTurnRunsAShareOfTheStepsInOrderAndOneTurnIsPostedAtATime) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(3, kNoSlice, network.post);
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

// A turn that has spent its slice ends, however many steps it could still run: with no time at all, one step a turn.
TEST(TurnQueueTest, ATurnEndsOnceItHasSpentItsSliceAfterOneStepAtLeast) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(64, 0us, network.post);
  std::vector<std::string> ran;
  queue->AddGroup({Recorder(ran, "a0"), Recorder(ran, "a1"), Recorder(ran, "a2")});
  for (const std::size_t expected : {1u, 2u, 3u}) {
    EXPECT_EQ(network.RunTurn(), 1u);
    EXPECT_EQ(ran.size(), expected);
  }
  EXPECT_EQ(network.RunTurn(), 0u);
}

// The groups take one step each in turn, the loose steps counting as one group, each in its own order: a group of
// one that comes after a large one runs in the first turn, not after it.
TEST(TurnQueueTest, GroupsAndTheLooseStepsTakeTurnsEachInItsOwnOrder) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(5, kNoSlice, network.post);
  std::vector<std::string> ran;
  TurnQueue::Steps large;
  for (int index = 0; index < 6; ++index) {
    large.push_back(Recorder(ran, "large " + std::to_string(index)));
  }
  queue->AddGroup(std::move(large));
  queue->Add(Recorder(ran, "loose 0"));
  queue->AddGroup({Recorder(ran, "small")});
  queue->Add(Recorder(ran, "loose 1"));
  queue->AddGroup({});  // nothing to run, no turn of its own
  EXPECT_EQ(network.RunTurn(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"large 0", "loose 0", "small", "large 1", "loose 1"}));
  EXPECT_EQ(network.RunTurn(), 1u);
  EXPECT_EQ(ran.size(), 9u);
  EXPECT_EQ(ran.back(), "large 5");
  EXPECT_EQ(network.RunTurn(), 0u);
}

// A group's steps are handed-over steps (a connection's wake) and run with a turn in place, so that they do their
// network work at once; a loose step does its own and leaves no turn in place for what it calls.
TEST(TurnQueueTest, OnlyAGroupsStepsRunWithATurnInPlace) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(4, kNoSlice, network.post);
  std::vector<bool> turns;
  const auto take = [&turns] { turns.push_back(HeldNetworkSteps::TakeTurnInPlace()); };
  queue->AddGroup({std::make_shared<const std::function<void()>>(take)});
  queue->Add(take);
  network.RunTurn();
  EXPECT_EQ(turns, (std::vector<bool>{true, false}));
  EXPECT_FALSE(HeldNetworkSteps::TakeTurnInPlace());
}

TEST(TurnQueueTest, AFailingStepIsReportedAndTheOthersStillRun) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(4, kNoSlice, network.post);
  std::vector<int> ran;
  queue->Add([&ran] { ran.push_back(0); });
  queue->Add([] { throw std::runtime_error("step failed"); });
  queue->AddGroup({std::make_shared<const std::function<void()>>([] { throw std::runtime_error("step failed"); })});
  queue->Add([&ran] { ran.push_back(2); });
  network.RunTurn();
  EXPECT_EQ(ran, (std::vector<int>{0, 2}));
}

// A closed queue lets go of its steps, and of what they keep, at once, and takes no more.
TEST(TurnQueueTest, CloseDropsTheQueuedStepsAndLaterOnes) {
  ManualNetworkSide network;
  const auto queue = std::make_shared<TurnQueue>(4, kNoSlice, network.post);
  const auto kept = std::make_shared<int>(0);
  bool ran = false;
  queue->Add([kept, &ran] { ran = true; });
  queue->AddGroup({std::make_shared<const std::function<void()>>([kept, &ran] { ran = true; })});
  EXPECT_EQ(kept.use_count(), 3);
  queue->Close();
  EXPECT_EQ(kept.use_count(), 1);
  queue->Add([&ran] { ran = true; });
  network.RunTurn();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(network.posted.empty());
}

}  // namespace
}  // namespace nuvesta::distributed::web
