#include "tests/support/network_namespace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/local_networks.h"

namespace nuvesta::distributed::test_support {
namespace {

using namespace std::chrono_literals;

std::string NetworkNamespaceId() {
  char target[128] = {};
  const ssize_t length = ::readlink("/proc/self/ns/net", target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

TEST(NetworkNamespaceTest, TheBodyRunsInANamespaceOfItsOwnWithOnlyLoopback) {
  const std::string outside = NetworkNamespaceId();
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([&] {
    EXPECT_NE(NetworkNamespaceId(), outside);
    const auto networks = platform::ListLocalIpv4Networks();
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].address, "127.0.0.1");
    EXPECT_TRUE(networks[0].up);
  });
}

TEST(NetworkNamespaceTest, FailuresAndExceptionsOfTheBodyReachTheCaller) {
  const NetworkNamespaceRun failed = RunInNetworkNamespace([] { ADD_FAILURE() << "planted failure"; });
  if (!failed.available) {
    GTEST_SKIP() << failed.detail;
  }
  EXPECT_TRUE(failed.completed);
  EXPECT_NE(failed.exitCode, 0);
  EXPECT_NE(failed.detail.find("planted failure"), std::string::npos) << failed.detail;

  const NetworkNamespaceRun threw = RunInNetworkNamespace([] { throw std::runtime_error("planted exception"); });
  EXPECT_NE(threw.exitCode, 0);
  EXPECT_NE(threw.detail.find("planted exception"), std::string::npos) << threw.detail;
}

TEST(NetworkNamespaceTest, ABodyThatOutlivesTheDeadlineIsEnded) {
  const NetworkNamespaceRun run = RunInNetworkNamespace([] { ::pause(); }, 300ms);
  if (!run.available) {
    GTEST_SKIP() << run.detail;
  }
  EXPECT_FALSE(run.completed);
}

}  // namespace
}  // namespace nuvesta::distributed::test_support
