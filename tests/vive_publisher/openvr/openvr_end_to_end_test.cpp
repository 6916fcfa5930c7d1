/*
 * Runs the publisher program as a child process against an OpenVR double library, found through
 * LD_LIBRARY_PATH and driven by a script file named in NUVESTA_OPENVR_DOUBLE_SCRIPT. The double
 * writes each call it receives to a log file, which the tests read to check which runtime calls
 * were made. The first test attaches as a client, reads pose, button and camera streams over
 * WebSocket, binds the left haptic sink to a fake remote source and checks that a command becomes
 * a haptic pulse. The second test stops the program while the camera is still warming up. Both
 * send SIGINT and expect exit code 0, with VR_ShutdownInternal as the last logged call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "server/published/published_registry.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/openvr_double/openvr_double_control.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait_until.h"
#include "tests/vive_publisher/openvr/png_decode.h"
#include "tests/vive_publisher/vive_test_support.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;
using test_support::WebSocketTestPeer;
using test_helpers::ReadEnvelope;

constexpr auto kDeadline = 15s;

// A headset at 1.6 m offering every value and a 64 x 48 camera, both controllers, the left trigger pressed.
std::string DoubleScript(const std::string& callLog) {
  // Each pose line gives the device index, then a 3x4 matrix whose fourth column is the
  // translation (headset y 1.6, controllers at x -0.2 and 0.2), then six zero velocity values and
  // two flags. "role 1 1" puts device 1 in role 1. The frame size 12288 is 64 x 48 x 4 bytes,
  // which agrees with the frame-header line.
  return "call-log " + callLog +
         "\n"
         "pose 0 1 0 0 0 0 1 0 1.6 0 0 1 0 0 0 0 0 0 0 1 1\n"
         "pose 1 1 0 0 -0.2 0 1 0 1.1 0 0 1 0.3 0 0 0 0 0 0 1 1\n"
         "pose 2 1 0 0 0.2 0 1 0 1.1 0 0 1 0.3 0 0 0 0 0 0 1 1\n"
         "role 1 1\nrole 2 2\n"
         "controller-state 1 8589934592 0 0 0 1 0 0 0 0 0 0 0\n"
         "controller-state 2 0 0 0 0 0 0 0 0 0 0 0 0\n"
         "bool-property 0 1025 1\nfloat-property 0 1012 0.8\nbool-property 0 1011 0\n"
         "float-property 0 2002 90\nbool-property 0 2000 1\nfloat-property 0 2001 0.011\n"
         "float-property 0 2003 0.064\nvsync 1 0.002 5\n"
         "has-camera 0 1\nframe-size 0 0 64 48 12288\nframe-results 0 0\nframe-header 64 48 4\n";
}

// If the double has not created the log yet, the stream fails to open and the result is empty, so
// the polling checks just try again.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(OpenVrEndToEnd, PublishesTheRuntimesHeadsetControllersAndCameraAndDrivesHaptics) {
  const test_support::TemporaryDirectory folder("nuvesta-openvr-e2e");
  const std::filesystem::path callLog = folder.Path() / "calls.log";
  const std::filesystem::path script = folder.Path() / "script.txt";
  std::ofstream(script) << DoubleScript(callLog.string());
  // The HTTP port is a free TCP port and the heartbeat port a free UDP port, both on loopback.
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  test_support::SubprocessOptions options;
  options.arguments = {"--backend", "openvr", "--self-host", "--host", "127.0.0.1", "--port", std::to_string(port),
                       "--rate-hz", "30", "--heartbeat-transport", "loopback", "--heartbeat-port",
                       std::to_string(test_support::FreeLoopbackPort(SOCK_DGRAM))};
  options.environment = {{"LD_LIBRARY_PATH", OPENVR_DOUBLE_FOLDER}, {"NUVESTA_OPENVR_DOUBLE_SCRIPT", script.string()}};
  auto publisher = Subprocess::StartProgram(VIVE_PUBLISHER_PROGRAM, options);
  // The program prints this line only once it has started, so everything below runs against a
  // ready publisher.
  ASSERT_TRUE(publisher->WaitForStandardOutput("Press Ctrl+C to stop.\n", kDeadline)) << publisher->StandardError();
  EXPECT_THAT(publisher->StandardOutput(), testing::HasSubstr("Detected tracking runtime SteamVR/OpenVR\n"));

  const std::string host = "http://127.0.0.1:" + std::to_string(port);
  const auto client = runtime::client::NuvestaClient::Create(host, "test", 10000);
  const contracts::SourceAttachDescriptor vive =
      client->AttachSource(runtime::server::PublishedSourceAttachUrl(host, kViveSourceId), {});
  std::size_t values = 0;
  for (const contracts::SourceDeviceDescriptor& device : vive.devices) {
    values += device.values.size();
  }
  EXPECT_EQ(values, 35u);

  WebSocketTestPeer headPose("127.0.0.1", port, "/ws/vive-head-pose");
  // The first envelope is enough: the script pose never changes, so each frame carries y 1.6.
  const contracts::StreamEnvelope head = ReadEnvelope(headPose);
  EXPECT_EQ(head.payload["isTracked"], true);
  EXPECT_NEAR(head.payload["position"]["y"].asDouble(), 1.6, 1e-6);
  WebSocketTestPeer trigger("127.0.0.1", port, "/ws/vive-left-trigger-click");
  // The left controller's state sets a single bit, 2^33, and this stream reads it as pressed.
  EXPECT_EQ(ReadEnvelope(trigger).payload["value"], true);
  WebSocketTestPeer image("127.0.0.1", port, "/ws/vive-head-camera-0-image");
  const contracts::StreamEnvelope frame = ReadEnvelope(image);
  EXPECT_EQ(frame.payloadType, "ViveCameraFrame");
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::vector<std::uint8_t> pixels = test_helpers::DecodePng(frame.binaryPayload->bytes, width, height);
  EXPECT_EQ(width, 64u);
  EXPECT_EQ(height, 48u);
  // 12288 bytes is 64 x 48 pixels at 4 bytes each, the same size the script gives the raw frame,
  // so the PNG keeps every byte.
  ASSERT_EQ(pixels.size(), 12288u);
  std::size_t wrongPixels = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Compares each decoded byte with the pattern the double fills its frames with.
    wrongPixels += pixels[i] != OpenVrDoublePixelByte(i) ? 1 : 0;
  }
  EXPECT_EQ(wrongPixels, 0u);

  // A source elsewhere whose haptic stream the left sink is connected to.
  test_support::FakeHttpServer peer;
  test_support::FakeWebSocketPeer& buzz = peer.AcceptWebSockets("/ws/glove-buzz");
  // Answers every request with the same descriptor, whose serverUrl points back at this peer, so
  // the publisher opens /ws/glove-buzz on it.
  peer.SetHandler([&](const test_support::RecordedRequest&) {
    Json::Value descriptor = contracts::ParseJson(R"({"devices":[{"displayName":"Glove","deviceClass":"glove",
        "devicePath":"/glove","values":[{"path":"/glove/buzz","shape":"vibration","semantic":"haptic",
        "streamName":"glove-buzz","payloadType":"HapticCommandValue"}]}]})");
    descriptor["serverUrl"] = peer.BaseUrl();
    return test_support::CannedResponse{200, {{"Content-Type", "application/json"}}, contracts::WriteJson(descriptor)};
  });
  client->BindSink(runtime::server::PublishedSinkUrl(host, kLeftHapticSinkId),
                   {peer.BaseUrl() + "/__nuvesta/publishers/glove/attach", "/glove/buzz"});
  // Waits until the publisher is connected, so the command sent next is not lost.
  ASSERT_TRUE(buzz.WaitForConnectionCount(1, kDeadline));
  const contracts::StreamEnvelope command = contracts::MakeJsonStreamEnvelope(
      "glove-buzz", "HapticCommandValue",
      contracts::ParseJsonObject(R"({"amplitude":0.5,"durationMs":2,"frequencyHz":160})"));
  buzz.SendText(contracts::WriteJson(contracts::StreamEnvelopeToJson(command, "glove")));
  // Polls the call log until the pulse shows up: device 1, which the script put in role 1, with
  // 2000 where the command asked for 2 ms.
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return ReadFile(callLog).find("IVRSystem_026.TriggerHapticPulse 1 0 2000\n") != std::string::npos; }));

  publisher->SendSignal(SIGINT);
  const std::optional<test_support::SubprocessResult> result = publisher->WaitForExit(kDeadline);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
  const std::string calls = ReadFile(callLog);
  // The shutdown call has to be last, so no runtime call comes after it.
  EXPECT_TRUE(calls.ends_with("\nVR_ShutdownInternal\n"));
}

TEST(OpenVrEndToEnd, AStopDuringTheCameraWarmUpEndsTheProgramWithinASecond) {
  const test_support::TemporaryDirectory folder("nuvesta-openvr-warm-up");
  const std::filesystem::path callLog = folder.Path() / "calls.log";
  const std::filesystem::path script = folder.Path() / "script.txt";
  // A camera whose frames never come: each warm-up would wait out its 2 s, three times with the scene retry.
  std::ofstream(script) << "call-log " << callLog.string() << "\nhas-camera 0 1\nframe-size 0 0 64 48 12288\n"
                        << "frame-results 0 113\n";
  test_support::SubprocessOptions options;
  options.arguments = test_helpers::LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM),
                                                      {"--backend", "openvr", "--self-host"});
  options.environment = {{"LD_LIBRARY_PATH", OPENVR_DOUBLE_FOLDER}, {"NUVESTA_OPENVR_DOUBLE_SCRIPT", script.string()}};
  auto publisher = Subprocess::StartProgram(VIVE_PUBLISHER_PROGRAM, options);
  // Seeing a frame-buffer call shows that the warm-up has begun, so the signal below lands during
  // it.
  ASSERT_TRUE(test_support::WaitUntil(
      [&] { return ReadFile(callLog).find("GetVideoStreamFrameBuffer") != std::string::npos; }, kDeadline))
      << publisher->StandardError();

  const auto stoppedAt = std::chrono::steady_clock::now();
  publisher->SendSignal(SIGINT);
  const std::optional<test_support::SubprocessResult> result = publisher->WaitForExit(kDeadline);
  const auto stopTime = std::chrono::steady_clock::now() - stoppedAt;
  ASSERT_TRUE(result.has_value());
  // The one-second bound, far below a full 2 s warm-up, shows that the stop cuts the wait short.
  EXPECT_LE(stopTime, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(stopTime).count() << " ms";
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
  EXPECT_THAT(result->standardError, testing::HasSubstr(" warmup=stopped "));
  EXPECT_THAT(result->standardError, testing::Not(testing::HasSubstr("failed")));
  // The program stopped before it was ready, so the readiness line never appeared.
  EXPECT_THAT(result->standardOutput, testing::Not(testing::HasSubstr("Press Ctrl+C")));
  const std::string calls = ReadFile(callLog);
  // find and rfind agree only when VR_InitInternal2 appears once, so no second scene attempt
  // followed the stop.
  EXPECT_EQ(calls.find("VR_InitInternal2"), calls.rfind("VR_InitInternal2")) << "a scene retry after the stop";
  EXPECT_TRUE(calls.ends_with("\nVR_ShutdownInternal\n"));
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
