#pragma once

#include <functional>
#include <mutex>

namespace nuvesta::distributed::runtime::server {

// Owns one state or stream subscription of the server's runtimes: releasing or destroying the handle ends it,
// exactly once, whichever thread gets there first. The handle may be destroyed while a subscription's own
// handler releases it on another thread.
class RuntimeSubscriptionHandle {
 public:
  // An empty unsubscribe is allowed.
  explicit RuntimeSubscriptionHandle(std::function<void()> unsubscribe);
  ~RuntimeSubscriptionHandle();

  RuntimeSubscriptionHandle(const RuntimeSubscriptionHandle&) = delete;
  RuntimeSubscriptionHandle& operator=(const RuntimeSubscriptionHandle&) = delete;

  // Ends the subscription. A stream subscription's frames queued before the release are delivered before it
  // returns, except when it is called from that subscription's own handler.
  void Release();

 private:
  std::mutex mutex_;
  // Emptied by the first release, which then runs it outside the lock and without touching the handle again.
  std::function<void()> unsubscribe_;
};

}  // namespace nuvesta::distributed::runtime::server
