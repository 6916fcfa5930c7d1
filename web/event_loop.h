#pragma once

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace nuvesta::distributed::web {

// A handle to one event loop. Copies refer to the same loop, which lives as long as any handle:
// a client that keeps a handle never outlives the sockets and timers it runs on.
class EventLoop {
 public:
  // Queues the task behind what is already queued; it runs on the loop thread. Safe from any thread.
  void QueueInLoop(std::function<void()> task) const;
  // Runs the task at once when called on the loop thread, otherwise queues it.
  void RunInLoop(std::function<void()> task) const;
  // Ends the loop after the task that runs now; tasks still queued never run. Safe from any thread.
  void Quit() const;
  bool IsInLoopThread() const;

  // The I/O context that the web room's own sockets and timers run on.
  boost::asio::io_context& Context() const;

 private:
  friend class EventLoopThread;
  struct Impl;
  explicit EventLoop(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
};

// True when the caller runs on the thread of any event loop. Work that must not run on a loop
// thread (joining a loop thread, for one) moves to a helper thread when this is true.
bool IsOnEventLoopThread();

// An event loop on a thread of its own. The thread carries the given name, cut to the 15 bytes
// that the operating system keeps.
class EventLoopThread {
 public:
  explicit EventLoopThread(std::string name);
  // Quits the loop and joins the thread; on the loop's own thread it lets the thread end by itself.
  ~EventLoopThread();
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  // Starts the thread. Tasks queued before run once it starts. A second call throws std::logic_error.
  void Run();
  const EventLoop& Loop() const;
  const std::string& Name() const;
  // Quits the loop without waiting for the thread. Safe from any thread.
  void Quit();
  // Quits the loop and waits for the thread. On the loop's own thread it throws std::system_error
  // with std::errc::resource_deadlock_would_occur and leaves the loop running.
  void QuitAndJoin();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::web
