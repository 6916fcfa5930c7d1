// A stop signal at any point of start-up or of a run ends the program promptly, with exit code 0 and no failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/network_namespace.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/quiet_stop.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/wait_until.h"
#include "tests/vive_publisher/vive_test_support.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::CannedResponse;
using test_support::FakeHttpServer;
using test_support::RecordedRequest;
using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::SubprocessResult;

// Bound on each wait for the program to reach a stage; a program that fails to reach it fails the
// test when this runs out.
constexpr auto kDeadline = 20s;

using test_helpers::LoopbackArguments;

// Starts the program at VIVE_PUBLISHER_PROGRAM with the given arguments. keepInputOpen keeps the
// child's standard input open, which the test that stops the program while it waits for input
// needs.
std::unique_ptr<Subprocess> StartPublisher(const std::vector<std::string>& arguments, bool keepInputOpen = false) {
  SubprocessOptions options;
  options.arguments = arguments;
  options.keepStandardInputOpen = keepInputOpen;
  return Subprocess::StartProgram(VIVE_PUBLISHER_PROGRAM, options);
}

// The stops below all come before the wrapper is asked to choose.
void ExpectQuietPromptStop(Subprocess& publisher) {
  test_support::ExpectQuietPromptStop(publisher, "selection-request");
}

// Start-up includes "--startup-handshake", yet the stop comes while discovery listens, before any
// selection request.
TEST(VivePublisherStop, AStopDuringDiscoveryEndsStartUpQuietly) {
  // The body runs in a network namespace of its own, and HeartbeatGroupJoined is polled inside it.
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM),
                                                      {"--backend", "fake", "--startup-handshake"}));
    // Waiting until the heartbeat group is joined means the stop that follows lands during
    // discovery and not earlier in start-up.
    ASSERT_TRUE(test_support::WaitUntil(test_support::HeartbeatGroupJoined, kDeadline)) << "discovery never listened";
    ExpectQuietPromptStop(*publisher);
  });
}

TEST(VivePublisherStop, AStopAtTheWrappersSelectionEndsStartUpQuietly) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    // The true argument keeps standard input open so the program stays waiting at the selection
    // step until the stop arrives.
    auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM),
                                                      {"--backend", "fake", "--startup-handshake"}),
                                    true);
    // StopWhileWaitingForInput is given the "selection-request" marker and yields a result only if
    // the program ended; a quiet stop means exit code 0 with nothing on standard error.
    const std::optional<SubprocessResult> result =
        test_support::StopWhileWaitingForInput(*publisher, "selection-request");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_EQ(result->standardError, "");
  });
}

TEST(VivePublisherStop, AStopDuringTheRemoteHealthProbeEndsStartUpQuietly) {
  FakeHttpServer remote;
  // Answering every request with 503 keeps the health probe from succeeding, so start-up stays in
  // the probe. The first recorded request shows the probe has begun.
  remote.SetHandler([](const RecordedRequest&) { return CannedResponse{503}; });
  auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM),
                                                    {"--backend", "fake", "--server-url", remote.BaseUrl()}));
  ASSERT_TRUE(remote.WaitForRequestCount(1, kDeadline));
  ExpectQuietPromptStop(*publisher);
}

TEST(VivePublisherStop, AStopCancelsARequestThatTheRemoteNeverAnswers) {
  FakeHttpServer remote;
  // Every request gets 200 except targets that begin with "/stream/", which are never answered.
  // The program's stream request therefore stays outstanding when the stop comes.
  remote.SetHandler([](const RecordedRequest& request) {
    CannedResponse response{200};
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    if (request.target.rfind("/stream/", 0) == 0) {
      response.action = CannedResponse::Action::NeverAnswer;
    }
    return response;
  });
  auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM),
                                                    {"--backend", "fake", "--server-url", remote.BaseUrl()}));
  // Waits until a "/stream/" request has been recorded, so the stop falls while that request
  // hangs.
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        for (const RecordedRequest& request : remote.Requests()) {
          if (request.target.rfind("/stream/", 0) == 0) {
            return true;
          }
        }
        return false;
      },
      kDeadline));
  ExpectQuietPromptStop(*publisher);
}

TEST(VivePublisherStop, PeersThatNeverReadDoNotHoldUpTheStop) {
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  // Self-hosted at 200 Hz, so outgoing pose messages pile up quickly for peers that do not read.
  auto publisher = StartPublisher(LoopbackArguments(port, {"--backend", "fake", "--self-host", "--rate-hz", "200"}));
  // The "Press Ctrl+C to stop." line marks the run phase. The program's standard error goes into
  // the failure message.
  ASSERT_TRUE(publisher->WaitForStandardOutput("Press Ctrl+C to stop.\n", kDeadline)) << publisher->StandardError();
  test_support::WebSocketTestPeer::Options silent;
  silent.readMessages = false;
  std::vector<std::unique_ptr<test_support::WebSocketTestPeer>> peers;
  // Ten WebSocket peers with readMessages false are all still connected and unread when the stop
  // is sent.
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<test_support::WebSocketTestPeer>("127.0.0.1", port, "/ws/vive-head-pose", silent));
  }
  ExpectQuietPromptStop(*publisher);
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
