#include "web/event_loop.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "web/logger.h"

namespace nuvesta::distributed::web {

namespace asio = boost::asio;

struct EventLoop::Impl {
  // The body of a loop thread: runs the loop until it is told to quit.
  static void RunOnThisThread(const std::shared_ptr<Impl>& loop, const std::string& name);

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
};

namespace {

// The loop whose thread this is; empty on every other thread.
thread_local const void* currentLoop = nullptr;

constexpr std::size_t kMaxThreadNameBytes = 15;

void NameCurrentThread(const std::string& name) {
  // A name the system refuses leaves the thread unnamed; the loop runs all the same.
  pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameBytes).c_str());
}

}  // namespace

EventLoop::EventLoop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Posting and quitting hold their own handle: Asio may still touch the context after the task has
// started on the loop thread, and that task may release every other handle.
void EventLoop::QueueInLoop(std::function<void()> task) const {
  const std::shared_ptr<Impl> keepAlive = impl_;
  asio::post(keepAlive->context, std::move(task));
}

void EventLoop::RunInLoop(std::function<void()> task) const {
  if (IsInLoopThread()) {
    task();
  } else {
    QueueInLoop(std::move(task));
  }
}

void EventLoop::Quit() const {
  const std::shared_ptr<Impl> keepAlive = impl_;
  keepAlive->context.stop();
}

bool EventLoop::IsInLoopThread() const { return currentLoop == impl_.get(); }

asio::io_context& EventLoop::Context() const { return impl_->context; }

bool IsOnEventLoopThread() { return currentLoop != nullptr; }

struct EventLoopThread::Impl {
  std::string name;
  EventLoop loop;
  std::thread thread;
  bool started = false;
};

void EventLoop::Impl::RunOnThisThread(const std::shared_ptr<Impl>& loop, const std::string& name) {
  NameCurrentThread(name);
  currentLoop = loop.get();
  // A task that throws is reported and the loop goes on with the next one.
  for (;;) {
    try {
      loop->context.run();
      break;
    } catch (const std::exception& error) {
      Log(LogLevel::Error, "event loop '" + name + "': task failed: " + error.what());
    } catch (...) {
      Log(LogLevel::Error, "event loop '" + name + "': task failed with a non-standard exception");
    }
  }
  currentLoop = nullptr;
}

EventLoopThread::EventLoopThread(std::string name)
    : impl_(new Impl{std::move(name), EventLoop(std::make_shared<EventLoop::Impl>()), {}, false}) {}

EventLoopThread::~EventLoopThread() {
  Quit();
  if (!impl_->thread.joinable()) {
    return;
  }
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // The thread holds its own handle of the loop, so it can finish the running task safely.
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

void EventLoopThread::Run() {
  if (impl_->started) {
    throw std::logic_error("event loop thread '" + impl_->name + "' was already started");
  }
  impl_->started = true;
  impl_->thread = std::thread(&EventLoop::Impl::RunOnThisThread, impl_->loop.impl_, impl_->name);
}

const EventLoop& EventLoopThread::Loop() const { return impl_->loop; }

const std::string& EventLoopThread::Name() const { return impl_->name; }

void EventLoopThread::Quit() { impl_->loop.Quit(); }

void EventLoopThread::QuitAndJoin() {
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "event loop thread '" + impl_->name + "' cannot join itself");
  }
  Quit();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

}  // namespace nuvesta::distributed::web
