#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/wait_until.h"
#include "web/server/server_handler_pool.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// Tasks that block until released (30 s at most, so that a failing test ends), counting how many are running.
class BlockingTasks {
 public:
  std::function<void()> Task() {
    return [this] {
      ++running_;
      released_.wait_for(30s);
      --running_;
    };
  }
  std::size_t Running() const { return running_; }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  const std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<std::size_t> running_{0};
};

TEST(HandlerPoolTest, ABurstOfShortTasksRunsOnTheThreadsStartedAtOnce) {
  HandlerPool pool(64, 2, 1h);
  std::atomic<int> ran{0};
  for (int task = 0; task < 500; ++task) {
    pool.Post([&ran] { ++ran; });
  }
  ASSERT_TRUE(WaitUntil([&] { return ran == 500; }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
  pool.Stop();
}

TEST(HandlerPoolTest, TasksThatBlockGetAThreadEachAfterTheWaitUpToTheMaximum) {
  HandlerPool pool(5, 2, 1ms);
  BlockingTasks tasks;
  for (int task = 0; task < 7; ++task) {
    pool.Post(tasks.Task());
  }
  // Two threads at once, three more as the queued tasks wait, none past the maximum.
  EXPECT_TRUE(WaitUntil([&] { return tasks.Running() == 5; }));
  EXPECT_EQ(pool.ThreadCount(), 5u);
  tasks.Release();
  pool.Stop();
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(HandlerPoolTest, TryPostStartsAThreadAtOnceOrRefuses) {
  HandlerPool pool(3, 1, 1h);
  BlockingTasks tasks;
  for (int task = 0; task < 3; ++task) {
    EXPECT_TRUE(pool.TryPost(tasks.Task()));
  }
  EXPECT_TRUE(WaitUntil([&] { return tasks.Running() == 3; }));
  EXPECT_FALSE(pool.TryPost(tasks.Task()));
  tasks.Release();
  pool.Stop();
}

TEST(HandlerPoolTest, TasksQueuedBehindABlockedThreadWaitForItAndStopStillRunsThem) {
  HandlerPool pool(4, 1, 1h);
  BlockingTasks tasks;
  std::atomic<int> ran{0};
  pool.Post(tasks.Task());
  ASSERT_TRUE(WaitUntil([&] { return tasks.Running() == 1; }));
  for (int task = 0; task < 3; ++task) {
    pool.Post([&ran] { ++ran; });
  }
  EXPECT_EQ(pool.ThreadCount(), 1u);
  EXPECT_EQ(ran, 0);
  tasks.Release();
  pool.Stop();
  EXPECT_EQ(ran, 3);
}

// Under a steady stream of blocking tasks, each one gets a thread once it has waited its time: the wait counts from
// the oldest task still queued, which a newer task posted meanwhile must not put off.
TEST(HandlerPoolTest, UnderSteadyBlockingLoadEveryTaskGetsAThreadOnceItHasWaited) {
  constexpr std::size_t kMaxThreads = 12;
  constexpr auto kWait = 1s;
  HandlerPool pool(kMaxThreads, 1, kWait);
  BlockingTasks tasks;
  // A task every few milliseconds: the newest is always far younger than the wait. Growing one thread per wait would
  // take kMaxThreads seconds; growing as the tasks come of age takes little more than one wait.
  EXPECT_TRUE(WaitUntil(
      [&] {
        pool.Post(tasks.Task());
        return tasks.Running() == kMaxThreads;
      },
      (kMaxThreads / 2) * kWait))
      << tasks.Running() << " running";
  tasks.Release();
  pool.Stop();
}

// Records the order in which tasks ran.
class TaskLog {
 public:
  std::function<void()> Task(int id) {
    return [this, id] {
      std::lock_guard lock(mutex_);
      ran_.push_back(id);
    };
  }
  std::vector<int> Ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> ran_;
};

// A WebSocket's small message is handled on the network thread when no callback of its connection is waiting or
// running. A close posted meanwhile must not start beside it on a pool thread. Stopping the pool while the turn is
// held runs whatever the pool was given: the posted task must not be among it.
TEST(SerialTaskQueueTest, ATaskPostedDuringATurnTakenHereDoesNotRunBesideIt) {
  TaskLog log;
  const auto pool = std::make_shared<HandlerPool>(4);
  const auto queue = std::make_shared<SerialTaskQueue>(pool);
  ASSERT_TRUE(queue->TakeTurnHere());
  EXPECT_FALSE(queue->TakeTurnHere()) << "one turn at a time";
  queue->Post(log.Task(1));
  pool->Stop();
  EXPECT_TRUE(log.Ran().empty());
  queue->EndTurnHere();
}

// What was posted during the turn runs once the turn ends, in order, and the queue is free again after it. A close
// left waiting there would never run: its connection would stay subscribed, and its controller never hear of it.
TEST(SerialTaskQueueTest, TasksPostedDuringATurnTakenHereRunInOrderOnceItEnds) {
  TaskLog log;
  const auto pool = std::make_shared<HandlerPool>(4);
  const auto queue = std::make_shared<SerialTaskQueue>(pool);
  ASSERT_TRUE(queue->TakeTurnHere());
  for (int id = 1; id <= 3; ++id) {
    queue->Post(log.Task(id));
  }
  queue->EndTurnHere();
  EXPECT_TRUE(WaitUntil([&] { return log.Ran().size() == 3; })) << log.Ran().size() << " ran";
  EXPECT_EQ(log.Ran(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(WaitUntil([&] { return queue->TakeTurnHere(); })) << "the queue stays busy after its tasks ran";
  queue->EndTurnHere();
  pool->Stop();
}

}  // namespace
}  // namespace nuvesta::distributed::web
