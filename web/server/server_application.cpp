/*
 * Runs the web server around one shared ServerContext and one I/O context. The setters configure
 * both under a mutex until Run begins. Run's Serve builds the memory budgets and connection
 * limits, starts the listeners and network threads, then blocks until Quit. Teardown follows a
 * fixed order so that nothing is posted to, or held by, an I/O context that is gone. Around this,
 * the code raises the open-file limit, makes large blocks return to the system, and trims free
 * heap memory some time after crowds of connections leave.
 */
#include "web/server/server_application.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "web/limits.h"
#include "web/logger.h"
#include "web/server/server_context.h"
#include "web/server/server_http_connection.h"

namespace nuvesta::distributed::web {
namespace {

namespace net = boost::asio;

// io.run rethrows a handler's exception and leaves. The loop reports it and runs again, so one
// failing handler does not end a network thread. The function returns only when run returns
// normally.
void RunNetwork(net::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& error) {
      ReportServerFailure(std::string("network handler failed: ") + error.what());
    }
  }
}

// Zero or a negative count means one thread per hardware thread, and one thread if the hardware
// count is unknown.
int EffectiveThreadCount(int requested) {
  if (requested >= 1) {
    return requested;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : static_cast<int>(hardware);
}

// Blocks of limits::kSystemBlockBytes and up are taken from the system and given back to it when freed (process-wide).
void ReturnLargeBlocksToTheSystem() {
  // A fixed threshold also ends the allocator's own raising of it after each large block it frees. The C library's
  // allocator takes this value; another one put in its place (a sanitizer's, say) refuses it and keeps its own
  // policy, which is no fault of the server's, so the answer is not reported.
  static_cast<void>(mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits::kSystemBlockBytes)));
}

// Gives the memory that the allocator holds free back to the system, kMemoryReleaseDelay after a crowd of connections
// has left (ConnectionTable::SetOnCrowdLeft), once for all that left meanwhile. The release walks the whole heap, so
// it runs on a handler thread rather than a network thread.
class FreeMemoryRelease : public std::enable_shared_from_this<FreeMemoryRelease> {
 public:
  // The timer has its own strand, so Arm and its wait handler run one at a time even with several
  // network threads, and armed_ needs no lock.
  FreeMemoryRelease(net::io_context& io, std::shared_ptr<HandlerPool> handlers)
      : timer_(net::make_strand(io)), handlers_(std::move(handlers)) {}

  // From any thread.
  void Schedule() {
    net::post(timer_.get_executor(), [self = shared_from_this()] { self->Arm(); });
  }

 private:
  // While armed, further Schedules are absorbed, so one trim serves every crowd that left within
  // the delay.
  void Arm() {
    if (armed_) {
      return;
    }
    armed_ = true;
    timer_.expires_after(limits::kMemoryReleaseDelay);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      // Cleared on error too, so a later Schedule can arm the timer again.
      self->armed_ = false;
      if (!error) {
        self->handlers_->Post([] { malloc_trim(0); });
      }
    });
  }

  net::steady_timer timer_;
  const std::shared_ptr<HandlerPool> handlers_;
  bool armed_ = false;
};

}  // namespace

// Returns the soft limit in force. When that limit cannot be read or is unlimited, it returns the
// largest uint64, so DefaultConnectionLimit then gives kMaxConnections.
std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  constexpr rlim_t kWanted = limits::kMaxConnections + limits::kDescriptorsKeptFree;
  if (limit.rlim_cur < kWanted) {
    const rlim_t previous = limit.rlim_cur;
    // The soft limit rises only as far as the hard limit allows.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      // After a refusal the previous value is restored, so the warning and the return value report
      // the limit actually in force.
      limit.rlim_cur = previous;
    }
  }
  if (limit.rlim_cur < kWanted) {
    Log(LogLevel::Warn, "the open-file limit of " + std::to_string(limit.rlim_cur) + " (hard limit " +
                            (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                                             : std::to_string(limit.rlim_max)) +
                            ") admits only " + std::to_string(DefaultConnectionLimit(limit.rlim_cur)) +
                            " connections; raise it to " + std::to_string(kWanted) + " to admit " +
                            std::to_string(limits::kMaxConnections));
  }
  return limit.rlim_cur;
}

// For a limit L with K descriptors kept free: L above 2K gives L minus K, while a smaller L gives
// L/2, so a low limit still admits half of it. The result is then capped at kMaxConnections.
std::size_t DefaultConnectionLimit(std::uint64_t descriptorLimit) {
  const std::uint64_t belowDescriptors = descriptorLimit > 2 * limits::kDescriptorsKeptFree
                                             ? descriptorLimit - limits::kDescriptorsKeptFree
                                             : descriptorLimit / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limits::kMaxConnections, belowDescriptors));
}

class ServerApplication::Impl {
 public:
  // The two queues share postTurn but have separate step counts per turn. Their slices are set
  // again in Serve from the configured capacity.
  Impl() : context(std::make_shared<ServerContext>()), io(std::make_unique<net::io_context>()) {
    context->handlers = std::make_shared<HandlerPool>(limits::kMaxHandlerThreads, limits::kHandlerThreadsAtOnce,
                                                      limits::kHandlerWaitBeforeNewThread);
    // The gate is closed before the I/O context goes.
    const auto postTurn = [io = io.get(), gate = context->gate](std::function<void()> turn) {
      // Once the gate is closed, a queued turn is no longer posted.
      gate->RunIfOpen([&] { net::post(*io, std::move(turn)); });
    };
    context->upgrades = std::make_shared<TurnQueue>(limits::kUpgradesPerTurn, limits::kNetworkTurnSlice, postTurn);
    context->turns = std::make_shared<TurnQueue>(limits::kNetworkStepsPerTurn, limits::kNetworkTurnSlice, postTurn);
    // The steps that one thread held (the wakes of one envelope's readers) take turns as a group.
    context->runHeldSteps = std::make_shared<const std::function<void(HeldNetworkSteps::Steps)>>(
        [turns = context->turns](HeldNetworkSteps::Steps steps) { turns->AddGroup(std::move(steps)); });
  }

  // Under mutex: configuration is fixed once Run has begun.
  void RequireConfigurable() const {
    if (runStarted) {
      throw std::logic_error("the server application can no longer be configured once it runs");
    }
  }

  // Budgets, slices, limits and oneNetworkThread are all set before any listener starts accepting,
  // so the first connection already sees them.
  void Serve() {
    const ServerCapacity& capacity = context->capacity;
    context->receiveBudget =
        std::make_shared<MemoryBudget>(capacity.receiveBudgetBytes, limits::kUnbudgetedBytesPerConnection);
    context->sendBudget = std::make_shared<MemoryBudget>(capacity.sendBudgetBytes, limits::kUnbudgetedBytesPerConnection);
    context->upgrades->SetSlice(capacity.networkTurnSlice);
    context->turns->SetSlice(capacity.networkTurnSlice);
    // Must come before SetLimits, whose default connection limit is derived from this value.
    const std::uint64_t descriptorLimit = RaiseDescriptorLimit();
    ReturnLargeBlocksToTheSystem();
    context->oneNetworkThread = threadCount == 1;
    context->connections->SetLimits(
        capacity.maxConnections != 0 ? capacity.maxConnections : DefaultConnectionLimit(descriptorLimit),
        capacity.maxConnectionsPerAddress);
    memoryRelease = std::make_shared<FreeMemoryRelease>(*io, context->handlers);
    // The callback holds only a weak pointer, so it does nothing once Stop has reset
    // memoryRelease. The gate also stops it scheduling after close.
    context->connections->SetOnCrowdLeft(
        [gate = context->gate, release = std::weak_ptr<FreeMemoryRelease>(memoryRelease)] {
          gate->RunIfOpen([&] {
            if (const auto owner = release.lock()) {
              owner->Schedule();
            }
          });
        });
    // Keeps io.run from returning for lack of work until the guard is reset.
    auto work = net::make_work_guard(*io);
    for (const auto& listener : listeners) {
      listener->StartAccepting();
    }
    std::vector<std::thread> threads;
    std::exception_ptr startFailure;
    // If creating a thread throws, the threads already started keep running. WaitForQuit then
    // returns at once, Stop joins those threads, and the exception is rethrown only after
    // teardown.
    try {
      for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([this] { RunNetwork(*io); });
      }
    } catch (...) {
      startFailure = std::current_exception();
    }
    WaitForQuit(startFailure != nullptr);
    work.reset();
    Stop(threads);
    if (startFailure) {
      std::rethrow_exception(startFailure);
    }
  }

  // The flag persists, so a Quit that came before Serve reached this point still ends the wait at
  // once.
  void WaitForQuit(bool quitAtOnce) {
    std::unique_lock lock(mutex);
    quitRequested = quitRequested || quitAtOnce;
    quitSignal.wait(lock, [this] { return quitRequested; });
  }

  void Stop(std::vector<std::thread>& networkThreads) {
    for (const auto& listener : listeners) {
      // Closing the listeners first means no new connection arrives while closing handshakes are
      // awaited.
      listener->Close();
    }
    // The network threads still run here, so they can complete the handshakes within the deadline.
    context->webSockets.WaitForClosingHandshakes(std::chrono::steady_clock::now() + limits::kStopClosingHandshakeWait);
    // The gate closes before the I/O context stops, so no turn or memory release is posted from
    // here on.
    context->gate->Close();
    io->stop();
    for (std::thread& thread : networkThreads) {
      thread.join();
    }
    // Comes after the joins, so no network thread is still working on a connection as it ends.
    context->webSockets.EndAll();
    context->handlers->Stop();
    // Steps still queued keep their connections, whose sockets must go before the I/O context.
    context->upgrades->Close();
    context->turns->Close();
    // Connections that were still open are dropped here, with the I/O context that held them.
    listeners.clear();
    memoryRelease.reset();
    // Goes last, after everything that holds sockets or timers bound to it.
    io.reset();
  }

  mutable std::mutex mutex;
  std::condition_variable quitSignal;
  std::condition_variable runEnded;
  bool quitRequested = false;
  bool runStarted = false;
  bool runActive = false;
  int threadCount = 1;
  std::vector<ListenerAddress> addresses;

  const std::shared_ptr<ServerContext> context;
  std::unique_ptr<net::io_context> io;
  std::vector<std::unique_ptr<HttpListener>> listeners;
  std::shared_ptr<FreeMemoryRelease> memoryRelease;
};

ServerApplication::ServerApplication() : impl_(std::make_unique<Impl>()) {}

// Waits until Run has finished, so Impl is not destroyed while another thread is still serving. If
// Run never started, runActive is false and the wait ends at once.
ServerApplication::~ServerApplication() {
  Quit();
  std::unique_lock lock(impl_->mutex);
  impl_->runEnded.wait(lock, [this] { return !impl_->runActive; });
}

// Like every setter here, it throws logic_error once Run has begun.
void ServerApplication::SetThreadCount(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  impl_->threadCount = EffectiveThreadCount(count);
}

void ServerApplication::SetSocketOptionCallback(std::function<void(int nativeSocket)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  impl_->context->socketOptionHook = std::move(callback);
}

void ServerApplication::SetCapacity(const ServerCapacity& capacity) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  impl_->context->capacity = capacity;
}

// The listener is created at once, so its address is available through Listeners before Run.
void ServerApplication::AddListener(const std::string& host, std::uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  auto listener = std::make_unique<HttpListener>(*impl_->io, host, port, impl_->context);
  impl_->addresses.push_back(listener->Address());
  impl_->listeners.push_back(std::move(listener));
}

std::vector<ListenerAddress> ServerApplication::Listeners() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->addresses;
}

void ServerApplication::RegisterHandler(const std::string& pattern, std::vector<HttpMethod> methods,
                                        HttpHandler handler, HandlerBlocking blocking) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  impl_->context->router.AddRoute(pattern, std::move(methods), std::move(handler), blocking);
}

void ServerApplication::RegisterWebSocketController(const std::string& pathExpression,
                                                    std::shared_ptr<IWebSocketController> controller,
                                                    HandlerBlocking blocking) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  impl_->context->router.AddWebSocketRoute(pathExpression, std::move(controller), blocking);
}

void ServerApplication::SetPreRoutingAdvice(PreRoutingAdvice advice) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  impl_->context->router.SetPreRoutingAdvice(std::move(advice));
}

void ServerApplication::SetPostHandlingAdvice(PostHandlingAdvice advice) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireConfigurable();
  impl_->context->router.SetPostHandlingAdvice(std::move(advice));
}

// Only the first call serves, and any later or concurrent call returns at once. markEnded runs on
// both the normal and the throwing path, so the destructor's wait always ends.
void ServerApplication::Run() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->runStarted) {
      return;
    }
    impl_->runStarted = true;
    impl_->runActive = true;
  }
  // Notified under the lock: a destructor waiting for this may free the condition variable right after.
  const auto markEnded = [this] {
    std::lock_guard lock(impl_->mutex);
    impl_->runActive = false;
    impl_->runEnded.notify_all();
  };
  try {
    impl_->Serve();
  } catch (...) {
    markEnded();
    throw;
  }
  markEnded();
}

// quitRequested is set under the lock, so a WaitForQuit that has just checked it cannot miss the
// notification.
void ServerApplication::Quit() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->quitRequested = true;
  }
  impl_->quitSignal.notify_all();
}

// Takes no lock on impl_->mutex and works on context->webSockets directly, so it can be called
// while Run serves.
void ServerApplication::CloseAllWebSockets(std::uint16_t code, const std::string& reason) {
  for (const ServerWebSocketConnectionPtr& connection : impl_->context->webSockets.Connections()) {
    connection->Shutdown(code, reason);
  }
}

std::chrono::microseconds ServerApplication::WebSocketSendInterval() const {
  return impl_->context->sendPace.Interval();
}

}  // namespace nuvesta::distributed::web
