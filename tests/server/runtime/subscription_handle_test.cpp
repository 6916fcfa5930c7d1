/*
 * Checks that RuntimeSubscriptionHandle runs its unsubscribe callback exactly once across repeated
 * releases, destruction, and concurrent releases, and that a null callback can be released.
 */
#include "server/runtime/subscription_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace nuvesta::distributed::runtime::server {
namespace {

TEST(RuntimeSubscriptionHandle, UnsubscribesExactlyOnce) {
  int calls = 0;
  {
    RuntimeSubscriptionHandle handle([&] { ++calls; });
    handle.Release();
    handle.Release();
  }
  EXPECT_EQ(calls, 1) << "release twice, then destruction";

  { RuntimeSubscriptionHandle handle([&] { ++calls; }); }
  EXPECT_EQ(calls, 2) << "destruction alone";

  // Releasing a handle built from nullptr must be a no-op rather than calling an empty callback.
  RuntimeSubscriptionHandle empty(nullptr);
  empty.Release();
}

TEST(RuntimeSubscriptionHandle, ConcurrentReleasesUnsubscribeOnce) {
  std::atomic<int> calls{0};
  for (int round = 0; round < 200; ++round) {
    // Each round races four releases, then destroys the handle, so 200 rounds must give 200 calls.
    auto handle = std::make_unique<RuntimeSubscriptionHandle>([&] { ++calls; });
    std::vector<std::thread> releasers;
    for (int thread = 0; thread < 4; ++thread) {
      releasers.emplace_back([&] { handle->Release(); });
    }
    for (std::thread& releaser : releasers) {
      releaser.join();
    }
  }
  EXPECT_EQ(calls.load(), 200);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
