/*
 * Makes ending a subscription happen once: the first Release, from any thread or the destructor,
 * takes the callback under the lock and runs it after unlocking.
 */
#include "server/runtime/subscription_handle.h"

#include <utility>

namespace nuvesta::distributed::runtime::server {

RuntimeSubscriptionHandle::RuntimeSubscriptionHandle(std::function<void()> unsubscribe)
    : unsubscribe_(std::move(unsubscribe)) {}

RuntimeSubscriptionHandle::~RuntimeSubscriptionHandle() { Release(); }

void RuntimeSubscriptionHandle::Release() {
  std::function<void()> unsubscribe;
  {
    std::lock_guard lock(mutex_);
    // Later calls find it empty and do nothing.
    unsubscribe = std::exchange(unsubscribe_, nullptr);
  }
  if (unsubscribe) {
    unsubscribe();
  }
}

}  // namespace nuvesta::distributed::runtime::server
