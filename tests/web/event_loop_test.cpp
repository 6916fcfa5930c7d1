/*
 * Tests for EventLoopThread and EventLoop, covering how the thread's name is cut to fit the OS
 * limit, quitting and joining from another thread, from its own thread and before Run, telling
 * whether the caller is on a loop thread, RunInLoop against QueueInLoop, and a task that throws.
 * Each test calls Run before it uses Loop(). The helpers send a function to the loop and wait for
 * its result with a time limit. They read thread names through pthread and /proc, so a thread can
 * be checked even after its object is gone.
 */
#include "web/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace web = nuvesta::distributed::web;
using namespace std::chrono_literals;

namespace {

// Upper bound on every wait, so a hung loop fails the test instead of blocking it forever.
constexpr auto kPatience = 10s;

// Runs the function on the loop's thread and hands its result back.
template <class Function>
auto RunOnLoop(const web::EventLoop& loop, Function function) {
  using Result = decltype(function());
  // Shared ownership keeps the promise alive for the queued task even if this function has already
  // thrown on timeout.
  auto outcome = std::make_shared<std::promise<Result>>();
  std::future<Result> ready = outcome->get_future();
  loop.QueueInLoop([outcome, function] { outcome->set_value(function()); });
  // Checking the status first turns a loop that never runs the task into an exception instead of
  // an endless get().
  if (ready.wait_for(kPatience) != std::future_status::ready) {
    throw std::runtime_error("the loop did not run the task");
  }
  return ready.get();
}

std::string CurrentThreadName() {
  // Linux thread names hold at most 15 bytes plus the terminator; zero-filling keeps the string
  // ended even if the call fails.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

int CountThreadsNamed(const std::string& name) {
  int count = 0;
  // Each entry under /proc/self/task is one thread of this process and its comm file holds that
  // thread's name, so threads are counted even when no handle to them is left.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      ++count;
    }
  }
  return count;
}

bool WaitForNoThreadNamed(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Polls, because a thread that ends by itself may still be exiting after the call that released
  // it returns.
  while (CountThreadsNamed(name) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

struct ThreadNameCase {
  std::string given;
  std::string seen;
};

// Prints only the given name, so each test instance is labelled by it in failure messages.
void PrintTo(const ThreadNameCase& name, std::ostream* out) { *out << '"' << name.given << '"'; }

class EventLoopThreadNameTest : public testing::TestWithParam<ThreadNameCase> {};

// For example "NuvestaClientSubscription" (25 bytes) shows up on the thread as its first 15 bytes,
// "NuvestaClientSu", while Name() still returns all 25.
TEST_P(EventLoopThreadNameTest, TheThreadCarriesAtMostFifteenBytesOfItsName) {
  web::EventLoopThread thread(GetParam().given);
  thread.Run();

  EXPECT_EQ(RunOnLoop(thread.Loop(), CurrentThreadName), GetParam().seen);
  EXPECT_EQ(thread.Name(), GetParam().given);
}

// The cases sit around the 15-byte limit: longer, exactly 15, shorter, and empty.
INSTANTIATE_TEST_SUITE_P(Names, EventLoopThreadNameTest,
                         testing::Values(ThreadNameCase{"NuvestaClientSubscription", "NuvestaClientSu"},
                                         ThreadNameCase{"NuvestaClientHttp", "NuvestaClientHt"},
                                         ThreadNameCase{"Exactly15Bytes!", "Exactly15Bytes!"},
                                         ThreadNameCase{"Short", "Short"}, ThreadNameCase{"", ""}));

TEST(EventLoopThreadTest, QuitAndJoinFromAnotherThreadEndsTheThread) {
  web::EventLoopThread thread("QuitFromOther");
  thread.Run();
  ASSERT_EQ(RunOnLoop(thread.Loop(), CurrentThreadName), "QuitFromOther");

  // Joining from an async thread, neither the test's own thread nor the loop's, shows QuitAndJoin
  // works from any other thread.
  auto joined = std::async(std::launch::async, [&] { thread.QuitAndJoin(); });

  ASSERT_EQ(joined.wait_for(kPatience), std::future_status::ready);
  joined.get();
  EXPECT_EQ(CountThreadsNamed("QuitFromOther"), 0);
}

TEST(EventLoopThreadTest, QuitLetsTheRunningTaskFinishAndDropsTheQueuedOnes) {
  web::EventLoopThread thread("QuitWhileBusy");
  thread.Run();
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> runningTaskFinished{false};
  std::atomic<bool> queuedTaskRan{false};
  // This task blocks on release, so the second task is still queued when Quit arrives.
  thread.Loop().QueueInLoop([&, releaseSignal = release.get_future().share()] {
    started.set_value();
    releaseSignal.wait();
    runningTaskFinished = true;
  });
  thread.Loop().QueueInLoop([&] { queuedTaskRan = true; });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  // Quit lands while the first task is blocked; releasing it afterwards shows the running task
  // completes but the queued one never runs.
  thread.Quit();
  release.set_value();
  thread.QuitAndJoin();

  EXPECT_TRUE(runningTaskFinished);
  EXPECT_FALSE(queuedTaskRan);
}

TEST(EventLoopThreadTest, AQuitBeforeRunIsNotLost) {
  web::EventLoopThread thread("QuitEarly");
  // The quit is remembered, so the loop stops right after Run and the join returns; a second Run
  // is expected to throw logic_error.
  thread.Quit();
  thread.Run();

  auto joined = std::async(std::launch::async, [&] { thread.QuitAndJoin(); });

  EXPECT_EQ(joined.wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW(thread.Run(), std::logic_error);
}

TEST(EventLoopThreadTest, OnItsOwnThreadJoiningThrowsAndDestroyingLetsTheThreadEndByItself) {
  auto thread = std::make_unique<web::EventLoopThread>("SelfRelease");
  thread->Run();

  // Joining from the loop's own thread is expected to throw system_error with
  // resource_deadlock_would_occur; the code is returned so the check runs on the test thread.
  const std::error_code joinError = RunOnLoop(thread->Loop(), [&] {
    try {
      thread->QuitAndJoin();
    } catch (const std::system_error& error) {
      return error.code();
    }
    return std::error_code();
  });
  EXPECT_EQ(joinError, std::errc::resource_deadlock_would_occur);
  // The failed join left the loop running.
  EXPECT_TRUE(RunOnLoop(thread->Loop(), [] { return true; }));

  std::promise<void> destroyed;
  // Destroying the object on its own loop thread must return without joining, which the promise
  // set after reset shows.
  thread->Loop().QueueInLoop([&] {
    thread.reset();
    destroyed.set_value();
  });

  ASSERT_EQ(destroyed.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(WaitForNoThreadNamed("SelfRelease"));
}

TEST(EventLoopTest, TellsWhetherTheCallerRunsOnAnEventLoopThread) {
  web::EventLoopThread first("FirstLoop");
  web::EventLoopThread second("SecondLoop");
  first.Run();
  second.Run();
  struct Seen {
    bool onAnyLoop;
    bool inFirst;
    bool inSecond;
  };

  const Seen onFirst = RunOnLoop(first.Loop(), [&] {
    return Seen{web::IsOnEventLoopThread(), first.Loop().IsInLoopThread(), second.Loop().IsInLoopThread()};
  });
  // A thread started by a loop task is not itself a loop thread, so the flag belongs to each
  // thread and is not inherited.
  const bool onHelperOfLoop = RunOnLoop(first.Loop(), [] {
    return std::async(std::launch::async, [] { return web::IsOnEventLoopThread(); }).get();
  });

  EXPECT_TRUE(onFirst.onAnyLoop);
  EXPECT_TRUE(onFirst.inFirst);
  EXPECT_FALSE(onFirst.inSecond);
  EXPECT_FALSE(onHelperOfLoop);
  EXPECT_FALSE(web::IsOnEventLoopThread());
  EXPECT_FALSE(first.Loop().IsInLoopThread());
}

TEST(EventLoopTest, RunInLoopRunsAtOnceOnTheLoopThreadWhileQueueInLoopWaitsItsTurn) {
  web::EventLoopThread thread("RunOrQueue");
  thread.Run();

  // On the loop thread RunInLoop runs at once while QueueInLoop waits, so the trace read here
  // holds only "at-once;"; the queued append comes later, which is why the trace is shared.
  const std::string order = RunOnLoop(thread.Loop(), [&] {
    auto trace = std::make_shared<std::string>();
    thread.Loop().QueueInLoop([trace] { *trace += "queued;"; });
    thread.Loop().RunInLoop([trace] { *trace += "at-once;"; });
    return *trace;
  });

  EXPECT_EQ(order, "at-once;");
}

TEST(EventLoopThreadTest, ATaskThatThrowsIsLoggedAndTheLoopGoesOn) {
  web::EventLoopThread thread("ThrowingTask");
  thread.Run();
  // Captures stderr before the throwing task is queued, so its log line is caught.
  testing::internal::CaptureStderr();

  thread.Loop().QueueInLoop([] { throw std::runtime_error("broken task"); });
  const bool laterTaskRan = RunOnLoop(thread.Loop(), [] { return true; });
  // Joining before reading the capture ensures the loop has no output still being written.
  thread.QuitAndJoin();

  EXPECT_TRUE(laterTaskRan);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("ERROR event loop 'ThrowingTask': task failed: broken task"));
}

}  // namespace
