#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nuvesta::distributed::test_support {

struct NetworkNamespaceRun {
  bool available = false;  // false: this machine could not make the namespace; `detail` says why
  bool completed = false;  // the child ended before the deadline (else it was killed)
  int exitCode = -1;       // 0 when the body ended without an exception or a GoogleTest failure
  std::string detail;      // the child's output
};

// Runs `body` in a forked child process inside a new network namespace: only a loopback interface, brought up,
// with the IPv4 multicast range routed to it (source 127.0.0.1), so that nothing the body sends can leave it.
// The body may use GoogleTest assertions: a failure makes the child exit with 1, and its text is in `detail`.
// As root the child only unshares the network; otherwise it first enters a new user namespace.
// Call it while the test process has no other threads of its own.
NetworkNamespaceRun RunInNetworkNamespace(const std::function<void()>& body,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Runs the `ip` tool with these arguments, in the caller's namespace; throws std::runtime_error when it fails.
// Meant for bodies that need more than the loopback interface (a dummy interface with a subnet, say).
void RunIpCommand(const std::vector<std::string>& arguments);

// A subnet of hosts that never answer, in the caller's namespace: the address (with its prefix length) on one
// end of a new veth pair v0/v1, both ends up. Connections to the subnet's other hosts go unanswered.
void AddSilentSubnet(const std::string& ownAddressWithPrefix);

// Whether a socket in the caller's namespace has joined the heartbeat group 239.255.71.13, as start-up discovery
// does while it listens.
bool HeartbeatGroupJoined();

}  // namespace nuvesta::distributed::test_support

// Runs the body in a fresh network namespace and fails the current test when the body failed, or skips the
// test when the machine cannot make network namespaces.
#define NUVESTA_RUN_IN_NETWORK_NAMESPACE(...)                                                 \
  do {                                                                                        \
    const ::nuvesta::distributed::test_support::NetworkNamespaceRun nuvestaNamespaceRun =     \
        ::nuvesta::distributed::test_support::RunInNetworkNamespace(__VA_ARGS__);             \
    if (!nuvestaNamespaceRun.available) {                                                     \
      GTEST_SKIP() << "network namespaces are not available: " << nuvestaNamespaceRun.detail; \
    }                                                                                         \
    EXPECT_TRUE(nuvestaNamespaceRun.completed) << nuvestaNamespaceRun.detail;                 \
    EXPECT_EQ(nuvestaNamespaceRun.exitCode, 0) << nuvestaNamespaceRun.detail;                 \
  } while (false)
