#include "vive_publisher/smoke_scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/nuvesta_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/subprocess_runner.h"
#include "tests/vive_publisher/vive_test_support.h"
#include "vive_publisher/tracking/stream_mapping.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"
#include "vive_publisher/vive_publisher_session.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::SubprocessResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kDeadline = 20s;

using test_helpers::LoopbackArguments;
using test_helpers::Url;

SubprocessResult RunPublisher(const std::vector<std::string>& arguments) {
  SubprocessOptions options;
  options.arguments = arguments;
  return test_support::RunProgram(VIVE_PUBLISHER_PROGRAM, options, kDeadline);
}

struct OwnedRunRow {
  std::string backend;
  int streamCount;
};

void PrintTo(const OwnedRunRow& row, std::ostream* out) { *out << row.backend; }

class SmokeOwnedRun : public ::testing::TestWithParam<OwnedRunRow> {};

TEST_P(SmokeOwnedRun, VerifiesEveryStreamOfTheBackendsDescriptor) {
  const OwnedRunRow& row = GetParam();
  const auto started = std::chrono::steady_clock::now();
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  const SubprocessResult result = RunPublisher(LoopbackArguments(port, {"--smoke", "--backend", row.backend}));
  const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("wall_ms", std::to_string(wallMs.count()));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "Smoke check running on this program's server at " + Url(port) +
                                       "\n"
                                       "Smoke stream verification succeeded for " +
                                       std::to_string(row.streamCount) +
                                       " Vive streams.\n"
                                       "Smoke startup check succeeded.\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, SmokeOwnedRun,
                         ::testing::Values(OwnedRunRow{"fake", 42}, OwnedRunRow{"openvr", 35},
                                           OwnedRunRow{"openxr", 27}),
                         [](const auto& info) { return info.param.backend; });

TEST(SmokeScenario, HybridRunPublishesIntoAnotherProcesssServer) {
  const std::uint16_t remotePort = test_support::FreeLoopbackPort(SOCK_STREAM);
  SubprocessOptions remoteOptions;
  remoteOptions.arguments = LoopbackArguments(remotePort, {"--backend", "fake", "--self-host", "--rate-hz", "5"});
  const auto remote = Subprocess::StartProgram(VIVE_PUBLISHER_PROGRAM, remoteOptions);
  ASSERT_TRUE(remote->WaitForStandardOutput("Press Ctrl+C to stop.\n", kDeadline)) << remote->StandardError();

  // The server keeps the origin of a server URL, so a trailing "/" must not fail the serverUrl check. A wrapper that
  // asks for the start-up handshake learns the target first.
  for (const std::string& serverUrl : {Url(remotePort), Url(remotePort) + "/"}) {
    SCOPED_TRACE(serverUrl);
    const std::uint16_t hybridPort = test_support::FreeLoopbackPort(SOCK_STREAM);
    const SubprocessResult result = RunPublisher(LoopbackArguments(
        hybridPort, {"--smoke", "--backend", "fake", "--server-url", serverUrl, "--startup-handshake"}));
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "@@NUVESTA_STARTUP@@{\"kind\":\"selection-resolved\",\"mode\":\"remote\","
                                     "\"selectionIndex\":-1,\"targetUrl\":\"" +
                                         serverUrl +
                                         "\"}\n"
                                         "Smoke check running on this program's server at " + Url(hybridPort) +
                                         ", streaming into " + serverUrl +
                                         "\n"
                                         "Smoke stream verification succeeded for 42 Vive streams.\n"
                                         "Smoke remote publish verification succeeded. capabilityHost=" +
                                         Url(hybridPort) + " streamServer=" + serverUrl +
                                         "\n"
                                         "Smoke startup check succeeded.\n");
  }
  remote->SendSignal(SIGINT);
  const std::optional<SubprocessResult> remoteResult = remote->WaitForExit(kDeadline);
  ASSERT_TRUE(remoteResult.has_value());
  EXPECT_EQ(remoteResult->exitCode, 0);
}

TEST(SmokeScenario, StartupHandshakeReportsTheUrlOfTheServerToBeStarted) {
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  const SubprocessResult result =
      RunPublisher(LoopbackArguments(port, {"--smoke", "--backend", "fake", "--startup-handshake"}));
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_THAT(result.standardOutput,
              StartsWith("@@NUVESTA_STARTUP@@{\"kind\":\"selection-resolved\",\"mode\":\"self-host\","
                         "\"selectionIndex\":0,\"targetUrl\":\"" +
                         Url(port) + "\"}\nSmoke check running on this program's server at " + Url(port) +
                         "\nSmoke stream verification succeeded for 42 Vive streams.\n"));
}

VivePublisherSessionOptions LoopbackHostOptions() {
  VivePublisherSessionOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.heartbeat_transport = heartbeats::HeartbeatTransport::Loopback;
  options.heartbeat_port = test_support::FreeLoopbackPort(SOCK_DGRAM);
  return options;
}

// Runs the owned scenario in this process with the given publish function; the text of what it threw.
std::string OwnedScenarioFailure(const std::function<void(runtime::server::NuvestaServer&, TrackingSnapshot)>& publish) {
  const std::unique_ptr<runtime::server::NuvestaServer> host = StartCapabilityHost(LoopbackHostOptions(), true);
  const SmokeHapticBinding binding = BuildSmokeHapticBinding();
  PublishSmokeCapabilities(*host, BackendMode::Fake, "", binding);
  try {
    RunSmokeScenario(
        host->BaseUrl(), host->BaseUrl(), *host, binding,
        [&](TrackingSnapshot snapshot) { publish(*host, std::move(snapshot)); }, 1000.0, BackendMode::Fake);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

std::string DroppedHeadPoseFailure() {
  return OwnedScenarioFailure([](runtime::server::NuvestaServer& host, TrackingSnapshot snapshot) {
    PublishSnapshotEnvelopes(std::move(snapshot), "Vive", [&](const contracts::StreamEnvelope& envelope) {
      if (envelope.streamName != kHeadPoseStreamName) {
        host.PublishStream(envelope);
      }
    });
  });
}

void ExpectHeadPoseMissingAndOthersCounted(const std::string& text) {
  const std::string prefix = "Smoke stream verification failed:";
  ASSERT_THAT(text, StartsWith(prefix));
  std::istringstream entries(text.substr(prefix.size()));
  for (const contracts::SourceBinding& binding :
       FlattenSourceBindings(BuildSourceDescriptor(CapabilitiesForBackend(BackendMode::Fake)))) {
    std::string entry;
    ASSERT_TRUE(entries >> entry) << "missing " << binding.streamName;
    const std::string namePart = binding.streamName + "=";
    ASSERT_THAT(entry, StartsWith(namePart));
    const int count = std::stoi(entry.substr(namePart.size()));
    if (binding.streamName == kHeadPoseStreamName) {
      EXPECT_EQ(count, 0);
    } else {
      EXPECT_GE(count, 1) << entry;
    }
  }
  std::string extra;
  EXPECT_FALSE(entries >> extra) << extra;
}

std::string NeverRunningSinkFailure() {
  test_support::FakeHttpServer sinkHost;
  sinkHost.SetHandler([](const test_support::RecordedRequest&) {
    return test_support::CannedResponse{200, {{"Content-Type", "application/json"}},
                                        R"({"status":"connecting","payloadType":"HapticCommandValue"})"};
  });
  const auto client = runtime::client::NuvestaClient::Create(sinkHost.BaseUrl(), "smoke-test", 10000);
  try {
    WaitForSinkConnectionState(*client, sinkHost.BaseUrl() + "/__nuvesta/sinks/vive-haptics-left",
                               runtime::client::SinkConnectionStatus::Running, 200);
  } catch (const std::exception& error) {
    // Polled more than once before giving up.
    EXPECT_GE(sinkHost.Requests().size(), 2U);
    return error.what();
  }
  return "no failure";
}

// A remote server that answers "/health" and takes POSTed envelopes, but refuses every stream subscription.
std::string RefusedSubscriptionsFailure() {
  test_support::FakeHttpServer remote;
  remote.SetHandler([](const test_support::RecordedRequest& request) {
    const bool served = request.target == "/health" || request.target.rfind("/stream/", 0) == 0;
    return test_support::CannedResponse{served ? 200 : 404};
  });
  const auto started = std::chrono::steady_clock::now();
  const SubprocessResult result = RunPublisher(LoopbackArguments(
      test_support::FreeLoopbackPort(SOCK_STREAM), {"--smoke", "--backend", "fake", "--server-url", remote.BaseUrl()}));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the failed run did not end promptly";
  return result.standardError;
}

TEST(SmokeScenario, FailuresNameWhatWentWrong) {
  struct Row {
    std::string name;
    std::function<std::string()> fail;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Row> table = {
      {"a stream that never arrives", DroppedHeadPoseFailure, ExpectHeadPoseMissingAndOthersCounted},
      {"a sink that never runs", NeverRunningSinkFailure,
       [](const std::string& text) { EXPECT_EQ(text, "Timed out waiting for published sink connection state"); }},
      {"a remote that refuses subscriptions", RefusedSubscriptionsFailure,
       [](const std::string& text) {
         EXPECT_EQ(text, "Vive publisher failed: WebSocket subscription failed during connect\n");
       }},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    row.check(row.fail());
  }
}

// The publish function fails while every stream subscription is live: they must end before the counts their
// handlers write go away (the sanitizers see it when they do not).
TEST(SmokeScenario, APublishFailureDuringStreamVerificationPropagatesUnchanged) {
  const std::string text = OwnedScenarioFailure([](runtime::server::NuvestaServer& host, TrackingSnapshot snapshot) {
    PublishSnapshotLocal(host, std::move(snapshot), "Vive");
    throw std::runtime_error("publish failed on purpose");
  });
  EXPECT_EQ(text, "publish failed on purpose");
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
