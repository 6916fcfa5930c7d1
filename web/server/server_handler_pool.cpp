/*
 * Runs the server's tasks off the network threads. HandlerPool queues tasks and starts worker
 * threads as tasks outnumber idle ones: at once up to threadsAtOnce, and past that through a
 * grower thread that waits for the oldest task to age. Stop drains the queue and joins the
 * threads. SerialTaskQueue feeds one task at a time into a pool by posting a Drain whenever it
 * goes from idle to busy. HeldNetworkSteps keeps per-thread state: the open hold gathering network
 * steps, and a flag giving a step run by RunInPlace its turn.
 */
#include "web/server/server_handler_pool.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "web/logger.h"

namespace nuvesta::distributed::web {

void ReportServerFailure(const std::string& message) { Log(LogLevel::Error, "web server: " + message); }

void RunReportingFailure(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    ReportServerFailure(std::string("task failed: ") + error.what());
  } catch (...) {
    ReportServerFailure("task failed with a non-standard exception");
  }
}

namespace {

// Only the first HeldNetworkSteps built on a thread owns the hold; nested ones join it, and its
// steps are handed over when the outer one ends.
thread_local HeldNetworkSteps* openHold = nullptr;
// Set only while RunInPlace runs a step and cleared by the first TakeTurnInPlace, so a step gets
// its turn at most once.
thread_local bool turnInPlace = false;

}  // namespace

HeldNetworkSteps::HeldNetworkSteps(NetworkSide networkSide) : networkSide_(std::move(networkSide)) {
  if (openHold == nullptr) {
    openHold = this;
    owner_ = true;
  }
}

HeldNetworkSteps::~HeldNetworkSteps() {
  if (owner_) {
    HandOver();
    openHold = nullptr;
  }
}

void HeldNetworkSteps::RunOrHold(Step step, const NetworkSide& networkSide) {
  // A hold opened without a network side adopts the server of the first step it meets; steps of
  // any other server then run at once.
  if (openHold != nullptr && openHold->networkSide_ == nullptr) {
    openHold->networkSide_ = networkSide;
  }
  if (openHold != nullptr && openHold->networkSide_ == networkSide) {
    openHold->steps_.push_back(std::move(step));
  } else {
    (*step)();
  }
}

void HeldNetworkSteps::HandOver() {
  if (openHold == nullptr || openHold->steps_.empty()) {
    return;
  }
  Steps steps;
  steps.swap(openHold->steps_);
  // The list is swapped out first, so steps held while the network side runs go into a fresh list
  // for the next hand-over.
  RunReportingFailure([&] { (*openHold->networkSide_)(std::move(steps)); });
}

void HeldNetworkSteps::RunInPlace(const std::function<void()>& step) {
  turnInPlace = true;
  RunReportingFailure(step);
  turnInPlace = false;
}

bool HeldNetworkSteps::TakeTurnInPlace() { return std::exchange(turnInPlace, false); }

HandlerPool::HandlerPool(std::size_t maxThreads, std::size_t threadsAtOnce,
                         std::chrono::steady_clock::duration waitBeforeNewThread)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads),
      threadsAtOnce_(std::max<std::size_t>(threadsAtOnce, 1)),
      waitBeforeNewThread_(waitBeforeNewThread) {}

HandlerPool::~HandlerPool() { Stop(); }

// The waiting thread is woken after the lock is let go, so that it does not wake only to wait for the lock.
void HandlerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Only a finished Stop drops tasks; while stopping, Post still queues, and may add threads,
    // which Stop's loop then joins.
    if (stopped_) {
      return;
    }
    Enqueue(std::move(task));
  }
  wake_.notify_one();
}

bool HandlerPool::TryPost(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Refuses when every idle thread already has a queued task and no thread may start. Example: 2
    // idle, 2 queued, at maxThreads gives false. threadsAtOnce is not consulted, so a thread
    // starts at once.
    if (stopping_ || (tasks_.size() >= idleThreads_ && threads_.size() >= maxThreads_)) {
      return false;
    }
    tasks_.push_back({std::move(task), std::chrono::steady_clock::now()});
    if (TasksLackThreads()) {
      AddThread();
    }
  }
  wake_.notify_one();
  return true;
}

void HandlerPool::Enqueue(std::function<void()> task) {
  tasks_.push_back({std::move(task), std::chrono::steady_clock::now()});
  if (!TasksLackThreads()) {
    return;
  }
  // Below threadsAtOnce a thread starts now; past it the grower is started once and afterwards
  // only woken to time the wait.
  if (threads_.size() < threadsAtOnce_) {
    AddThread();
  } else if (!grower_.joinable()) {
    grower_ = std::thread([this] { Grow(); });
  } else {
    growWake_.notify_one();
  }
}

bool HandlerPool::TasksLackThreads() const { return tasks_.size() > idleThreads_ && threads_.size() < maxThreads_; }

void HandlerPool::AddThread() {
  // Counted idle before it runs, so TasksLackThreads sees it as taken by the queued task and does
  // not start another.
  ++idleThreads_;
  threads_.emplace_back([this] { Work(); });
}

void HandlerPool::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  growWake_.notify_all();
  // A task that is still running may post more and so add a thread; join until none is left.
  while (!threads_.empty() || grower_.joinable()) {
    // Joined outside the lock, since workers need it to finish; tasks they run may add threads, so
    // the loop repeats until none remain.
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    std::thread grower = std::move(grower_);
    lock.unlock();
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (grower.joinable()) {
      grower.join();
    }
    lock.lock();
  }
  stopped_ = true;
}

std::size_t HandlerPool::ThreadCount() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void HandlerPool::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
    // Only an empty queue lets a thread leave, so stopping still runs every queued task first.
    if (tasks_.empty()) {
      --idleThreads_;
      return;
    }
    std::function<void()> task = std::move(tasks_.front().run);
    tasks_.pop_front();
    --idleThreads_;
    lock.unlock();
    RunReportingFailure(task);
    task = nullptr;  // the task's captures die outside the lock
    lock.lock();
    ++idleThreads_;
  }
}

void HandlerPool::Grow() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    growWake_.wait(lock, [this] { return TasksLackThreads() || stopping_; });
    if (stopping_) {
      return;
    }
    // The oldest task waits longest; once it has waited its time with the threads still busy, one more starts.
    const auto due = tasks_.front().posted + waitBeforeNewThread_;
    // True when threads caught up or stopping began before due, and the loop checks again.
    // Example: with a 5 ms wait, a task posted at t still lacking a thread at t+5 ms gets one.
    if (growWake_.wait_until(lock, due, [this] { return !TasksLackThreads() || stopping_; })) {
      continue;
    }
    AddThread();
    lock.unlock();
    wake_.notify_one();
    lock.lock();
  }
}

SerialTaskQueue::SerialTaskQueue(std::shared_ptr<HandlerPool> pool) : pool_(std::move(pool)) {}

void SerialTaskQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A Drain is already posted or running, or a caller holds the turn; either picks this task up
    // in order.
    if (draining_) {
      return;
    }
    draining_ = true;
  }
  pool_->Post([self = shared_from_this()] { self->Drain(); });
}

bool SerialTaskQueue::TakeTurnHere() {
  std::lock_guard lock(mutex_);
  // The turn is taken only when no drain was on; the caller then stands in for Drain until
  // EndTurnHere.
  return !std::exchange(draining_, true);
}

void SerialTaskQueue::EndTurnHere() {
  {
    std::lock_guard lock(mutex_);
    // Tasks posted during the caller's turn were only queued; draining_ stays set and a Drain is
    // posted for them.
    if (tasks_.empty()) {
      draining_ = false;
      return;
    }
  }
  pool_->Post([self = shared_from_this()] { self->Drain(); });
}

void SerialTaskQueue::Drain() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        draining_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs outside the lock so the task can Post to this queue; such a task is queued behind and
    // runs in this same loop.
    RunReportingFailure(task);
  }
}

}  // namespace nuvesta::distributed::web
