#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvesta::distributed::web {

// The threads that run route handlers, advices and WebSocket callbacks, apart from the network threads, so
// that a handler may block without stalling other connections. A thread is added whenever a task arrives and
// every thread is busy, up to a maximum; threads stay until Stop. Past threadsAtOnce threads, a new one starts only
// once a task has waited waitBeforeNewThread without one: the threads are then busy with a handler that blocks,
// rather than with a burst of short tasks (a crowd of WebSocket clients subscribing), which the threads already there
// soon get through. Every thread the pool starts stays, with the memory its allocations leave behind, until Stop.
class HandlerPool {
 public:
  explicit HandlerPool(std::size_t maxThreads, std::size_t threadsAtOnce = SIZE_MAX,
                       std::chrono::steady_clock::duration waitBeforeNewThread = {});
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs the task on a pool thread. After Stop the task is dropped unrun.
  void Post(std::function<void()> task);

  // Runs the task only when a thread is free for it now (an idle one, or a new one within the maximum), so
  // that tasks never wait in a queue; false, with the task dropped unrun, when every thread is busy or the
  // pool is stopping.
  bool TryPost(std::function<void()> task);

  // Runs every queued task (and those they post), then joins the threads. Not to be called on a pool thread.
  void Stop();

  // How many threads the pool has started (for tests).
  std::size_t ThreadCount();

 private:
  struct Task {
    std::function<void()> run;
    std::chrono::steady_clock::time_point posted;
  };

  // Under the mutex.
  void Enqueue(std::function<void()> task);
  bool TasksLackThreads() const;
  void AddThread();
  void Work();
  // Starts a thread past threadsAtOnce for a task that has waited waitBeforeNewThread.
  void Grow();

  const std::size_t maxThreads_;
  const std::size_t threadsAtOnce_;
  const std::chrono::steady_clock::duration waitBeforeNewThread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable growWake_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  std::thread grower_;
  std::size_t idleThreads_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
};

// Tasks that run one at a time, in the order they were posted, on the threads of a pool.
class SerialTaskQueue : public std::enable_shared_from_this<SerialTaskQueue> {
 public:
  explicit SerialTaskQueue(std::shared_ptr<HandlerPool> pool);

  void Post(std::function<void()> task);

  // For a task that the caller may run on its own thread: true when no task of the queue is waiting or running, and
  // the caller then has the queue's turn, which it gives back with EndTurnHere once the task has run. Tasks posted
  // meanwhile wait for that and run after it, in order. False: Post the task instead.
  bool TakeTurnHere();
  void EndTurnHere();

 private:
  void Drain();

  const std::shared_ptr<HandlerPool> pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool draining_ = false;
};

// While a handler runs, the steps into the network side that its work causes (waking the writer of every WebSocket
// that an envelope goes to, finishing the handler's answer) are held on its thread and handed to the network side in
// one go: when the handler answers, and at the latest when it returns. One wake of the network thread then serves
// them all, instead of one wake per step with the handler and the network thread taking turns at the scheduler's lock.
// Steps of other threads are not held.
class HeldNetworkSteps {
 public:
  // Shared, so that a step held again and again (a connection's wake) is not copied each time.
  using Step = std::shared_ptr<const std::function<void()>>;
  using Steps = std::vector<Step>;
  // Hands held steps to the network side of one server, which must run them in order (RunInPlace). Shared, so
  // that a hold can tell whether a step belongs to the server it holds for.
  using NetworkSide = std::shared_ptr<const std::function<void(Steps)>>;

  // Opens the hold on this thread, unless one is open already. Without a network side (a thread that sends, not a
  // server's handler) the hold holds for the server of the first step held.
  explicit HeldNetworkSteps(NetworkSide networkSide = nullptr);
  // Hands over what is still held.
  ~HeldNetworkSteps();
  HeldNetworkSteps(const HeldNetworkSteps&) = delete;
  HeldNetworkSteps& operator=(const HeldNetworkSteps&) = delete;

  // Holds the step while this thread has a hold open for the step's server (networkSide), else runs it now.
  static void RunOrHold(Step step, const NetworkSide& networkSide);
  // Hands over what this thread's hold has so far; the hold stays open.
  static void HandOver();

  // For the network side: runs a handed-over step (or another step of a turn queue) with a turn of its own
  // (TakeTurnInPlace). A step that throws is reported.
  static void RunInPlace(const std::function<void()>& step);
  // True, once, for a step that RunInPlace runs: it runs on a network thread between the network's own handlers, so
  // it may do its network work at once rather than post it for a later turn. Any other caller, a network handler in
  // the middle of its own work included, gets false.
  static bool TakeTurnInPlace();

 private:
  bool owner_ = false;
  NetworkSide networkSide_;
  Steps steps_;
};

// Logs a failure of the server's own work (a handler, an advice, a callback) as an error.
void ReportServerFailure(const std::string& message);

// Tasks must not throw; one that does is reported and otherwise ignored.
void RunReportingFailure(const std::function<void()>& task);

}  // namespace nuvesta::distributed::web
