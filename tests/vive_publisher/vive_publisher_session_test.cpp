/*
 * Exercises VivePublisherSession end to end over loopback, in both its owned-server mode and its
 * hybrid mode that publishes into a remote server. Each test starts a session from
 * LoopbackOptions, sometimes with a factory that swaps in a recording or failing tracking source.
 * It then watches the result from outside: WebSocket peers decoded through DecodeMessage and
 * filtered by ReadFrom, plain HTTP health probes, a NuvestaClient sending haptic streams, a
 * heartbeat listener, or a fake HTTP server standing in for the remote. Most tests end with Stop,
 * after which the status is unavailable and an owned server no longer answers.
 */
#include "vive_publisher/vive_publisher_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/haptic_command.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "heartbeats/heartbeat_listener.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/own_tcp_socket.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/wait_until.h"
#include "tests/vive_publisher/vive_test_support.h"
#include "vive_publisher/fake/fake_tracking_source.h"
#include "vive_publisher/tracking/stream_mapping.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using contracts::StreamEnvelope;
using example_openxr::HapticCommandValue;
using test_helpers::RecordingTrackingSource;
using test_support::WebSocketTestMessage;
using test_support::WebSocketTestPeer;

// Shared upper bound for every read, wait and future in these tests, so that a broken session
// fails the test instead of hanging it.
constexpr auto kDeadline = 10s;

// Every session here runs the fake backend at 50 Hz and sends heartbeats over loopback to a
// freshly chosen free UDP port. Passing port 0 lets the server pick one; the first test shows the
// chosen port then appears, nonzero, in the status URL.
VivePublisherSessionOptions LoopbackOptions(std::uint16_t port, const std::string& publisherName) {
  VivePublisherSessionOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.publisher_name = publisherName;
  options.backend = BackendMode::Fake;
  options.rate_hz = 50.0;
  options.heartbeat_transport = heartbeats::HeartbeatTransport::Loopback;
  options.heartbeat_port = test_support::FreeLoopbackPort(SOCK_DGRAM);
  return options;
}

std::uint16_t PortOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Text frames carry a JSON envelope; binary frames go through the stream frame codec instead.
StreamEnvelope DecodeMessage(const WebSocketTestMessage& message) {
  return message.text ? contracts::ParseStreamEnvelope(contracts::ParseJson(message.data))
                      : contracts::DecodeStreamFrame(message.data.data(), message.data.size());
}

// The next envelope of the stream that the given publisher sent, skipping those of others.
std::optional<StreamEnvelope> ReadFrom(WebSocketTestPeer& peer, const std::string& source) {
  // Two bounds apply: the whole search ends at kDeadline, and a single read that times out ends it
  // at once with nullopt. Envelopes from another publisher on the same stream are skipped.
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    const auto message = peer.Read(kDeadline);
    if (!message) {
      return std::nullopt;
    }
    StreamEnvelope envelope = DecodeMessage(*message);
    if (envelope.source == source) {
      return envelope;
    }
  }
  return std::nullopt;
}

// Wraps a well-formed command as a JSON envelope on the named stream.
StreamEnvelope HapticEnvelope(const std::string& streamName, const HapticCommandValue& command) {
  return contracts::MakeJsonStreamEnvelope(streamName, "HapticCommandValue",
                                           example_openxr::HapticCommandValueToJson(command));
}

// Sends arbitrary JSON on the left haptic stream, so malformed or out-of-range payloads can be
// tried without going through HapticCommandValueToJson.
StreamEnvelope HapticEnvelopeWithPayload(const std::string& payloadJson) {
  return contracts::MakeJsonStreamEnvelope("vive-left-haptic", "HapticCommandValue",
                                           contracts::ParseJsonObject(payloadJson));
}

TEST(VivePublisherSession, OwnedSessionPublishesIntoItsOwnServerAndStopsCleanly) {
  auto session = VivePublisherSession::StartOwnedServer(LoopbackOptions(0, "Vive Test"));
  const VivePublisherSessionStatus status = session->GetStatus();
  EXPECT_EQ(status.mode, ViveSessionMode::OwnedServer);
  // rfind with position 0 matches only at the start, so this is a starts-with check.
  EXPECT_EQ(status.capabilityHostUrl.rfind("http://127.0.0.1:", 0), 0U);
  EXPECT_NE(PortOf(status.capabilityHostUrl), 0);
  // With an owned server, the host and the publish target are the same server.
  EXPECT_EQ(status.targetServerUrl, status.capabilityHostUrl);
  EXPECT_EQ(status.runtimeDescription, "deterministic fake generator");

  const std::uint16_t port = PortOf(status.capabilityHostUrl);
  WebSocketTestPeer headPose("127.0.0.1", port, "/ws/vive-head-pose");
  WebSocketTestPeer image("127.0.0.1", port, "/ws/vive-head-camera-0-image");
  std::optional<std::int64_t> previous;
  // Five consecutive head poses must carry frameIds that each increase by exactly one, e.g. 7, 8,
  // 9, 10, 11, so none was dropped on this stream.
  for (int count = 0; count < 5; ++count) {
    const auto envelope = ReadFrom(headPose, "Vive Test");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->payloadType, "TrackedPoseFrame");
    EXPECT_FALSE(envelope->timestamp.empty());
    const std::int64_t frameId = envelope->payload["frameId"].asInt64();
    if (previous) {
      EXPECT_EQ(frameId, *previous + 1);
    }
    previous = frameId;
  }
  const auto camera = ReadFrom(image, "Vive Test");
  ASSERT_TRUE(camera.has_value());
  ASSERT_TRUE(camera->binaryPayload.has_value());
  EXPECT_EQ(camera->binaryPayload->bytes, FakeCameraImage());

  // After the first Stop, the session must report no failure and an empty message, and GetStatus
  // throws instead of returning stale data.
  session->Stop();
  EXPECT_FALSE(session->HasFailed());
  EXPECT_EQ(session->FailureMessage(), "");
  try {
    session->GetStatus();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Vive publisher session is not started");
  }
  // A second Stop must not throw; the health probe then shows that the owned server has closed its
  // port.
  session->Stop();
  EXPECT_THROW(test_support::PlainHttpRequest("127.0.0.1", port, "GET", "/health", {}, {}, 2s), std::runtime_error);
}

// Live poses are small writes that must not wait for the reader's delayed acknowledgements.
TEST(VivePublisherSession, ConnectionsAcceptedByTheOwnedServerHaveTcpNoDelay) {
  auto session = VivePublisherSession::StartOwnedServer(LoopbackOptions(0, "Vive Test"));
  // AcceptedConnectionHasTcpNoDelay is compared with true explicitly, which keeps the comparison
  // in the failure output.
  EXPECT_EQ(test_support::AcceptedConnectionHasTcpNoDelay(PortOf(session->GetStatus().capabilityHostUrl)), true);
  session->Stop();
}

TEST(VivePublisherSession, HapticCommandsReachTheBackendAndBadOnesAreDropped) {
  // The factory hands ownership of the source to the session, so this raw pointer is valid only
  // while the session lives.
  RecordingTrackingSource* backend = nullptr;
  auto session = VivePublisherSession::StartOwnedServer(
      LoopbackOptions(0, "Vive Test"), [&backend](const VivePublisherSessionOptions& options) {
        auto source = std::make_unique<RecordingTrackingSource>(options.rate_hz);
        backend = source.get();
        return source;
      });
  const auto client = runtime::client::NuvestaClient::Create(session->GetStatus().capabilityHostUrl, "test", 10000);

  // Every one of these reaches the sink's stream; none of them is a command.
  client->PublishStream(contracts::MakeJsonStreamEnvelope("vive-left-haptic", "ScalarInputFrame",
                                                          example_openxr::HapticCommandValueToJson({0.9, 10, 100.0})));
  // A binary payload is dropped even though its payload type names a haptic command.
  client->PublishStream(contracts::MakeBinaryStreamEnvelope(
      "vive-left-haptic", "HapticCommandValue",
      contracts::BinaryStreamPayload({1, 2, 3}, "application/octet-stream", Json::Value(Json::objectValue))));
  // The malformed cases in order: amplitude given as a string, amplitude 2.0, a negative duration,
  // and an empty object with no fields at all.
  client->PublishStream(HapticEnvelopeWithPayload(R"({"amplitude":"loud","durationMs":10,"frequencyHz":100})"));
  client->PublishStream(HapticEnvelopeWithPayload(R"({"amplitude":2.0,"durationMs":10,"frequencyHz":100})"));
  client->PublishStream(HapticEnvelopeWithPayload(R"({"amplitude":0.5,"durationMs":-1,"frequencyHz":100})"));
  client->PublishStream(HapticEnvelopeWithPayload(R"({})"));
  // The left sink still listens after all of them, and the right one never noticed.
  client->PublishStream(HapticEnvelope("vive-left-haptic", {0.5, 20, 160.0}));
  client->PublishStream(HapticEnvelope("vive-right-haptic", {0.25, 10, 80.0}));

  // Only the two well-formed commands may arrive. Their order across the two sinks is not fixed,
  // so each record is checked by its sinkPath.
  const auto commands = backend->WaitForCommands(2, kDeadline);
  ASSERT_EQ(commands.size(), 2U);
  for (const auto& recorded : commands) {
    if (recorded.sinkPath == "/user/hand/left/output/haptic") {
      EXPECT_EQ(recorded.command.amplitude, 0.5);
      EXPECT_EQ(recorded.command.durationMs, 20);
      EXPECT_EQ(recorded.command.frequencyHz, 160.0);
    } else {
      EXPECT_EQ(recorded.sinkPath, "/user/hand/right/output/haptic");
      EXPECT_EQ(recorded.command.amplitude, 0.25);
    }
  }
  EXPECT_NE(commands[0].sinkPath, commands[1].sinkPath);

  // Amplitude 1.0 and frequency 0.0 are accepted, so the third command lands as entry 2 with its
  // amplitude intact.
  client->PublishStream(HapticEnvelope("vive-left-haptic", {1.0, 5, 0.0}));
  const auto later = backend->WaitForCommands(3, kDeadline);
  ASSERT_EQ(later.size(), 3U);
  EXPECT_EQ(later[2].command.amplitude, 1.0);
  EXPECT_FALSE(session->HasFailed());
}

// Fails on its third poll, as a tracking runtime that goes away.
class FailingTrackingSource final : public ITrackingSource {
 public:
  explicit FailingTrackingSource(std::string failureText = "tracking runtime lost")
      : failureText_(std::move(failureText)) {}

  std::string DescribeRuntime() override { return "failing test backend"; }
  std::vector<contracts::SourceDeviceDescriptor> BuildSourceDescriptor() override {
    return fake_.BuildSourceDescriptor();
  }
  TrackingSnapshot PollSnapshot() override {
    // polls_ counts every call, so the first two polls return fake snapshots and the third and
    // every later one throws.
    if (++polls_ >= 3) {
      throw std::runtime_error(failureText_);
    }
    return fake_.PollSnapshot();
  }
  // Haptic commands always report success here; only polling fails.
  bool ApplyHapticCommand(const std::string&, const HapticCommandValue&) override { return true; }
  void StopPolling() override { fake_.StopPolling(); }

 private:
  const std::string failureText_;
  FakeTrackingSourceAdapter fake_{1000.0, true};
  int polls_ = 0;
};

// The first exception from the publish thread is kept as the failure text. The owned server keeps
// answering /health while the session is failed, and Stop resets HasFailed to false.
TEST(VivePublisherSession, ThePublishThreadsFirstFailureStaysRecorded) {
  auto session = VivePublisherSession::StartOwnedServer(
      LoopbackOptions(0, "Vive Test"),
      [](const VivePublisherSessionOptions&) { return std::make_unique<FailingTrackingSource>(); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return session->HasFailed(); }, kDeadline));
  EXPECT_EQ(session->FailureMessage(), "tracking runtime lost");
  // The server stays up until the session stops.
  EXPECT_EQ(session->GetStatus().runtimeDescription, "failing test backend");
  const std::uint16_t port = PortOf(session->GetStatus().capabilityHostUrl);
  EXPECT_EQ(test_support::PlainHttpRequest("127.0.0.1", port, "GET", "/health").status, 200);
  EXPECT_EQ(session->FailureMessage(), "tracking runtime lost");
  session->Stop();
  EXPECT_FALSE(session->HasFailed());
}

// An exception whose text is empty is still reported, under the session's fixed fallback message.
TEST(VivePublisherSession, AFailureWithoutTextStillCountsAsAFailure) {
  auto session = VivePublisherSession::StartOwnedServer(
      LoopbackOptions(0, "Vive Test"),
      [](const VivePublisherSessionOptions&) { return std::make_unique<FailingTrackingSource>(""); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return session->HasFailed(); }, kDeadline));
  EXPECT_EQ(session->FailureMessage(), "Vive publish thread failed");
}

// At 0.001 Hz the publish loop would otherwise sleep for 1000 s between samples. Stop runs on
// another thread so that a Stop that blocked fails the wait_for instead of hanging the test.
TEST(VivePublisherSession, StopsPromptlyAtAVeryLowRate) {
  VivePublisherSessionOptions options = LoopbackOptions(0, "Vive Test");
  options.rate_hz = 0.001;  // one sample every 1000 s
  auto session = VivePublisherSession::StartOwnedServer(options);
  auto stopped = std::async(std::launch::async, [&session] { session->Stop(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  stopped.get();
}

TEST(VivePublisherSession, ABackendThatFailsAtStartStopsTheHost) {
  // No OpenXR runtime at all: the loader answers every call with XR_ERROR_RUNTIME_UNAVAILABLE.
  setenv("XR_RUNTIME_JSON", "/nonexistent/nuvesta/openxr_runtime.json", 1);
  // A known free TCP port is used instead of 0, so that the port can be probed after the failed
  // start.
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  VivePublisherSessionOptions options = LoopbackOptions(port, "Vive Test");
  options.backend = BackendMode::OpenXr;
  try {
    VivePublisherSession::StartOwnedServer(options);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "xrEnumerateInstanceExtensionProperties(count) failed: XR result -51");
  }
  // The server started before the backend failed must have been torn down again.
  EXPECT_THROW(test_support::PlainHttpRequest("127.0.0.1", port, "GET", "/health", {}, {}, 2s), std::runtime_error);
  options.backend = BackendMode::OpenVr;
  // The OpenVr backend also fails to be created in this environment.
  EXPECT_THROW(CreateTrackingSource(options), std::runtime_error);
}

// The options carry no remote_server_url, so StartHybridRemote rejects them with invalid_argument.
TEST(VivePublisherSession, HybridStartWithoutARemoteUrlFails) {
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  try {
    VivePublisherSession::StartHybridRemote(LoopbackOptions(port, "Vive Test"));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "remote_server_url is required for hybrid remote mode");
  }
  // The capability host had started first; it is gone again.
  EXPECT_THROW(test_support::PlainHttpRequest("127.0.0.1", port, "GET", "/health", {}, {}, 2s), std::runtime_error);
}

TEST(VivePublisherSession, HybridStartFailsWhenNothingListensAtTheRemoteServer) {
  VivePublisherSessionOptions options = LoopbackOptions(0, "Vive Test");
  options.owns_server = false;
  // Held for the whole test: a port that was merely free a moment ago may meanwhile be a parallel test's server.
  const test_support::BoundLoopbackPort closed;
  const std::string address = "127.0.0.1:" + std::to_string(closed.Port());
  options.remote_server_url = "http://" + address;
  try {
    VivePublisherSession::StartHybridRemote(options);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // The message names the URL that was awaited, followed by the connect error for its host and
    // port.
    EXPECT_EQ(std::string(error.what()), "Vive target server did not become ready at " + options.remote_server_url +
                                             ": connection refused: nothing listens on " + address);
  }
}

TEST(VivePublisherSession, HybridSessionStreamsIntoAnotherProcessesServer) {
  // The remote is a separate publisher process that hosts its own server on this port and runs its
  // own fake backend at 5 Hz.
  const std::uint16_t remotePort = test_support::FreeLoopbackPort(SOCK_STREAM);
  const std::string heartbeatPort = std::to_string(test_support::FreeLoopbackPort(SOCK_DGRAM));
  test_support::SubprocessOptions remoteOptions;
  remoteOptions.arguments = {
      "--backend",        "fake",        "--self-host", "--host", "127.0.0.1", "--port", std::to_string(remotePort),
      "--heartbeat-port", heartbeatPort, "--rate-hz",   "5"};
  auto remote = test_support::Subprocess::StartProgram(VIVE_PUBLISHER_PROGRAM, remoteOptions);
  // Connecting before this line is printed could race the remote server's start-up; stderr is
  // shown if it never appears.
  ASSERT_TRUE(remote->WaitForStandardOutput("Press Ctrl+C to stop.", kDeadline)) << remote->StandardError();

  VivePublisherSessionOptions options = LoopbackOptions(0, "Hybrid Test");
  options.owns_server = false;
  options.remote_server_url = "http://127.0.0.1:" + std::to_string(remotePort);
  auto session = VivePublisherSession::StartHybridRemote(options);
  const VivePublisherSessionStatus status = session->GetStatus();
  EXPECT_EQ(status.mode, ViveSessionMode::HybridRemote);
  EXPECT_EQ(status.targetServerUrl, options.remote_server_url);
  // In hybrid mode the local capability host is a separate server from the remote target.
  EXPECT_NE(status.capabilityHostUrl, status.targetServerUrl);

  WebSocketTestPeer headPose("127.0.0.1", remotePort, "/ws/vive-head-pose");
  // The remote's own publisher writes to the same stream, so ReadFrom keeps only envelopes from
  // "Hybrid Test".
  const auto first = ReadFrom(headPose, "Hybrid Test");
  ASSERT_TRUE(first.has_value());
  const auto second = ReadFrom(headPose, "Hybrid Test");
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->payload["frameId"].asInt64(), first->payload["frameId"].asInt64());
  WebSocketTestPeer image("127.0.0.1", remotePort, "/ws/vive-head-camera-0-image");
  const auto camera = ReadFrom(image, "Hybrid Test");
  ASSERT_TRUE(camera.has_value() && camera->binaryPayload.has_value());
  EXPECT_EQ(camera->binaryPayload->bytes, FakeCameraImage());

  session->Stop();
  EXPECT_FALSE(session->HasFailed());
  // The remote is stopped with SIGINT and must exit with code 0 within the deadline.
  remote->SendSignal(SIGINT);
  const auto result = remote->WaitForExit(kDeadline);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0);
}

// The host of a hybrid start carries only the source and sinks: were it announced as a server, other publishers'
// discovery would offer it as a target.
TEST(VivePublisherSession, TheHybridCapabilityHostDoesNotAnnounceItselfAsAServer) {
  // The listener binds its own port, and the session is pointed at it, so only this session's
  // heartbeats are seen.
  heartbeats::HeartbeatListener listener({"", 0, heartbeats::HeartbeatTransport::Loopback});
  test_support::FakeHttpServer remote;
  VivePublisherSessionOptions options = LoopbackOptions(0, "Vive Test");
  options.owns_server = false;
  options.remote_server_url = remote.BaseUrl();
  options.heartbeat_port = listener.BoundPort();
  auto session = VivePublisherSession::StartHybridRemote(options);

  // Every heartbeat up to the first that announces the source.
  std::vector<heartbeats::HeartbeatCapability> announced;
  bool sourceAnnounced = false;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  // Receive uses 500 ms slices so the overall deadline is checked between heartbeats; every
  // capability seen up to the source's announcement is kept for the check below.
  while (!sourceAnnounced && std::chrono::steady_clock::now() < end) {
    if (const auto heartbeat = listener.Receive(500ms)) {
      for (const heartbeats::HeartbeatCapability& capability : heartbeat->capabilities) {
        announced.push_back(capability);
        sourceAnnounced = sourceAnnounced || capability.kind == "source";
      }
    }
  }
  ASSERT_TRUE(sourceAnnounced);
  for (const heartbeats::HeartbeatCapability& capability : announced) {
    EXPECT_NE(capability.protocol, "nuvesta.server.v1") << capability.endpoint.url;
  }
  session->Stop();
}

// A remote that answers its health route but never a stream POST: the stop does not wait for the client's time-out.
TEST(VivePublisherSession, AStopCancelsARemotePostThatIsNeverAnswered) {
  test_support::FakeHttpServer remote;
  // /health and every other route answer 200, so the hybrid start succeeds; only routes under
  // /stream/ are left hanging.
  remote.SetHandler([](const test_support::RecordedRequest& request) {
    test_support::CannedResponse response{200};
    if (request.target.starts_with("/stream/")) {
      response.action = test_support::CannedResponse::Action::NeverAnswer;
    }
    return response;
  });
  VivePublisherSessionOptions options = LoopbackOptions(0, "Vive Test");
  options.owns_server = false;
  options.remote_server_url = remote.BaseUrl();
  RecordingTrackingSource* backend = nullptr;
  auto session = VivePublisherSession::StartHybridRemote(
      options, [&backend](const VivePublisherSessionOptions& sessionOptions) {
        auto source = std::make_unique<RecordingTrackingSource>(sessionOptions.rate_hz);
        backend = source.get();
        return source;
      });
  // The snapshot after the most that may be on their way waits for the answers to the oldest.
  ASSERT_TRUE(test_support::WaitUntil(
      [&] { return backend->PolledCount() > RemoteSnapshotPublisher::kMaxSnapshotsInFlight; }));

  // Time is measured around Stop alone; 5 s sits well below the client time-out and well above a
  // prompt stop.
  const auto stopStarted = std::chrono::steady_clock::now();
  session->Stop();
  // The client's time-out is 10 s: a stop that waited for the POST would take about that long.
  EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 5s);
}

// The remote refuses one stream of every snapshot: the run ends with that POST's text, and no later snapshot goes
// out once the refusal is known: at most the snapshots that were in flight have gone (a stop may cut the last short).
TEST(VivePublisherSession, ARefusedRemotePublishEndsTheRunWithItsText) {
  test_support::FakeHttpServer remote;
  remote.SetHandler([](const test_support::RecordedRequest& request) {
    // Only the left trigger stream is refused with 503, so each snapshot has exactly one failing
    // POST.
    return test_support::CannedResponse{request.target == "/stream/vive-left-trigger-value" ? 503 : 200};
  });
  VivePublisherSessionOptions options = LoopbackOptions(0, "Vive Test");
  options.owns_server = false;
  options.remote_server_url = remote.BaseUrl();
  auto session = VivePublisherSession::StartHybridRemote(options);
  ASSERT_TRUE(test_support::WaitUntil([&] { return session->HasFailed(); }, kDeadline));
  EXPECT_EQ(session->FailureMessage(), "Stream POST failed for 'vive-left-trigger-value' with HTTP 503");
  session->Stop();
  // The head pose POSTs counted here show how many snapshots went out: at least one, and no more
  // than could be in flight before the refusal was seen.
  int headPoses = 0;
  for (const test_support::RecordedRequest& request : remote.Requests()) {
    headPoses += request.target == "/stream/vive-head-pose" ? 1 : 0;
  }
  EXPECT_GE(headPoses, 1);
  EXPECT_LE(headPoses, static_cast<int>(RemoteSnapshotPublisher::kMaxSnapshotsInFlight));
}

// BuildSessionOptions copies each command-line field into the snapshake_case session options and
// derives the server mode from the selected target.
TEST(VivePublisherSession, SessionOptionsFromTheCommandLineAndTarget) {
  VivePublisherOptions command;
  command.host = "127.0.0.2";
  command.port = 4242;
  command.publisherName = "Rig";
  command.backend = BackendMode::OpenXr;
  command.rateHz = 30.0;
  command.diagnoseCamera = true;
  command.heartbeatTransport = heartbeats::HeartbeatTransport::Multicast;
  command.heartbeatPort = 5151;

  using publisher_infrastructure::SelectedTarget;
  using publisher_infrastructure::TargetMode;
  // A remote target makes the session a non-owner that publishes to the target's URL.
  const auto remote = BuildSessionOptions(command, SelectedTarget{TargetMode::Remote, "http://10.0.0.5:9000", 2});
  EXPECT_EQ(remote.host, "127.0.0.2");
  EXPECT_EQ(remote.port, 4242);
  EXPECT_EQ(remote.publisher_name, "Rig");
  EXPECT_EQ(remote.backend, BackendMode::OpenXr);
  EXPECT_EQ(remote.rate_hz, 30.0);
  EXPECT_TRUE(remote.diagnose_camera);
  EXPECT_EQ(remote.heartbeat_transport, heartbeats::HeartbeatTransport::Multicast);
  EXPECT_EQ(remote.heartbeat_port, 5151);
  EXPECT_FALSE(remote.owns_server);
  EXPECT_EQ(remote.remote_server_url, "http://10.0.0.5:9000");

  // A self-host target makes the session own its server and leaves remote_server_url empty.
  const auto local = BuildSessionOptions(command, SelectedTarget{TargetMode::SelfHost, "http://127.0.0.2:4242", 0});
  EXPECT_TRUE(local.owns_server);
  EXPECT_EQ(local.remote_server_url, "");
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
