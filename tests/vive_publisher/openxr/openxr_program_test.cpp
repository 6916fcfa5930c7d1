// vive-publisher with the OpenXR backend, end to end: the program loads the test runtime through the loader as it
// would load any runtime, and the runtime writes its log to a file the test reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/haptic_command.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/support/free_port.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;
using test_support::SubprocessOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// One bound shared by every wait on the child program: its output, each envelope and its exit.
constexpr auto kDeadline = 15s;

// Reads the whole file into a string. A file that does not exist yet reads as empty, which lets
// WaitUntil poll the log before the runtime has written anything.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The publisher hosts itself on loopback at the given TCP port, and its heartbeat goes to a
// separate free UDP port, so runs do not need fixed ports.
std::vector<std::string> PublisherArguments(std::uint16_t port) {
  return {"--backend",           "openxr",   "--self-host",      "--host",
          "127.0.0.1",           "--port",   std::to_string(port), "--heartbeat-transport",
          "loopback",            "--heartbeat-port", std::to_string(test_support::FreeLoopbackPort(SOCK_DGRAM))};
}

// Throws when no text message arrives within kDeadline, so a silent stream fails the test instead
// of parsing nothing.
contracts::StreamEnvelope ReadEnvelope(test_support::WebSocketTestPeer& peer) {
  const auto message = peer.Read(kDeadline);
  if (!message || !message->text) {
    throw std::runtime_error("no envelope");
  }
  return contracts::ParseStreamEnvelope(contracts::ParseJson(message->data));
}

TEST(OpenXrProgram, PublishesTheRuntimesTrackingAndHandsItHapticsUntilInterrupted) {
  // The process id keeps parallel runs apart, and removing any old file first means every line
  // read later was written by this run.
  const std::string logPath = ::testing::TempDir() + "openxr_runtime_" + std::to_string(getpid()) + ".log";
  std::remove(logPath.c_str());
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  SubprocessOptions options;
  options.arguments = PublisherArguments(port);
  // XR_RUNTIME_JSON makes the OpenXR loader load the test runtime's manifest, and the second
  // variable tells that runtime where to write its log.
  options.environment = {{"XR_RUNTIME_JSON", NUVESTA_OPENXR_TEST_RUNTIME_MANIFEST},
                         {"NUVESTA_OPENXR_TEST_RUNTIME_LOG", logPath}};
  auto publisher = Subprocess::StartProgram(VIVE_PUBLISHER_PROGRAM, options);
  // The stop prompt is printed once the publisher is serving, so the HTTP and WebSocket calls
  // below can rely on the server being up.
  ASSERT_TRUE(publisher->WaitForStandardOutput("Press Ctrl+C to stop.\n", kDeadline)) << publisher->StandardError();
  EXPECT_THAT(publisher->StandardOutput(), HasSubstr("Detected tracking runtime Nuvesta OpenXR test runtime 3.2.70000\n"));

  const auto attach = test_support::PlainHttpRequest("127.0.0.1", port, "GET", "/__nuvesta/publishers/vive/attach");
  ASSERT_EQ(attach.status, 200) << attach.body;
  const Json::Value descriptor = contracts::ParseJson(attach.body);
  // Sums the value lists of every attached device; 27 matches the count the tracking source's own
  // descriptor gives when every extension is offered.
  Json::ArrayIndex values = 0;
  for (const Json::Value& device : descriptor["devices"]) {
    values += device["values"].size();
  }
  EXPECT_EQ(values, 27U);

  // One stream of each kind (head, controller grip, combined gaze, face and lips), each of which
  // must deliver a first envelope from the openxr backend with a positive frame id.
  for (const char* stream : {"vive-head-pose", "vive-right-grip-pose", "vive-eyes-combined-gaze-pose",
                             "vive-face-expressions", "vive-lips-expressions"}) {
    SCOPED_TRACE(stream);
    test_support::WebSocketTestPeer peer("127.0.0.1", port, std::string("/ws/") + stream);
    const contracts::StreamEnvelope envelope = ReadEnvelope(peer);
    EXPECT_EQ(envelope.streamName, stream);
    EXPECT_EQ(envelope.payload["backend"].asString(), "openxr");
    EXPECT_GT(envelope.payload["frameId"].asInt64(), 0);
  }

  const auto client = runtime::client::NuvestaClient::Create("http://127.0.0.1:" + std::to_string(port), "test", 10000);
  // Amplitude 0.5, 25 ms and frequency 0. The runtime logs the duration in nanoseconds, so 25 ms
  // becomes 25 × 1,000,000 = 25,000,000.
  client->PublishStream(contracts::MakeJsonStreamEnvelope(
      "vive-left-haptic", "HapticCommandValue", example_openxr::HapticCommandValueToJson({0.5, 25, 0.0})));
  // The command passes through the client, the server, the publisher and the runtime without any
  // handshake, so the log is polled until the line shows up rather than read once.
  EXPECT_TRUE(test_support::WaitUntil([&logPath] {
    return ReadFile(logPath).find("xrApplyHapticFeedback hand=/user/hand/left duration=25000000 frequency=0 "
                                  "amplitude=0.5\n") != std::string::npos;
  }));

  // SIGINT has to lead to an orderly stop that exits with code 0.
  publisher->SendSignal(SIGINT);
  const auto result = publisher->WaitForExit(kDeadline);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
  const std::string log = ReadFile(logPath);
  const std::size_t requested = log.find("xrRequestExitSession");
  ASSERT_NE(requested, std::string::npos) << log;
  // Only the log from the exit request on is checked, so calls made earlier in the run cannot
  // satisfy the order checks.
  const std::string teardown = log.substr(requested);
  // The session is asked to exit, ended once the runtime has moved it to STOPPING, and only then destroyed.
  std::size_t at = 0;
  for (const char* step : {"xrRequestExitSession result=0\n", "xrPollEvent XR_SESSION_STATE_STOPPING\n",
                           "xrEndSession result=0\n", "xrDestroySession\n"}) {
    // Each search starts where the previous step was found, so the four steps must appear in
    // exactly this order.
    at = teardown.find(step, at);
    ASSERT_NE(at, std::string::npos) << "no " << step << "in order in:\n" << teardown;
  }
  // Failing OpenXR results are negative and logged as result=-N, so no such line may appear during
  // teardown.
  EXPECT_THAT(teardown, Not(HasSubstr("result=-"))) << teardown;
  EXPECT_THAT(teardown, HasSubstr("xrDestroyFaceTracker2FB audio\nxrDestroyFaceTracker2FB visual\n"
                                  "xrDestroyEyeTrackerFB\nxrDestroySpace aim_pose /user/hand/left\n"));
  EXPECT_THAT(teardown, HasSubstr("xrDestroySpace VIEW\nxrDestroySpace LOCAL_FLOOR\nxrDestroyAction grip_pose\n"));
  // The action set, then the session, then the instance must be the last three things destroyed.
  EXPECT_THAT(teardown, ::testing::EndsWith("xrDestroyActionSet tracking\nxrDestroySession\nxrDestroyInstance\n"));
  std::remove(logPath.c_str());
}

// The manifest names a library that is not there, so the first call the publisher makes fails, and
// it exits with code 1 before it publishes anything.
TEST(OpenXrProgram, AManifestNamingAMissingLibraryFailsTheStart) {
  SubprocessOptions options;
  options.arguments = PublisherArguments(test_support::FreeLoopbackPort(SOCK_STREAM));
  options.environment = {{"XR_RUNTIME_JSON", NUVESTA_OPENXR_MISSING_RUNTIME_MANIFEST}};
  // -51 appears as a number because there is no instance yet to turn it into a name.
  const auto result = test_support::RunProgram(VIVE_PUBLISHER_PROGRAM, options, kDeadline);
  EXPECT_EQ(result.exitCode, 1);
  // The loader writes lines of its own before ours.
  EXPECT_THAT(result.standardError,
              HasSubstr("Vive publisher failed: xrEnumerateInstanceExtensionProperties(count) failed: XR result -51\n"));
  EXPECT_THAT(result.standardOutput, Not(HasSubstr("Publishing")));
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
