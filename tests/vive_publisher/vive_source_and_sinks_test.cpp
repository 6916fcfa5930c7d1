// The source and haptic sinks that a session publishes on its capability host, seen from a client.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/haptic_command.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "server/published/published_registry.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/wait_until.h"
#include "tests/vive_publisher/vive_test_support.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"
#include "vive_publisher/vive_publisher_session.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using runtime::client::NuvestaClient;
using runtime::server::PublishedSinkUrl;
using runtime::server::PublishedSourceAttachUrl;
using test_helpers::RecordingTrackingSource;
using test_support::CannedResponse;
using test_support::FakeHttpServer;

// Bound on the waits for the relay's connection, the forwarded haptic command and the sink's
// running status.
constexpr auto kDeadline = 10s;

// Options for an in-process session on loopback. Port 0 leaves the server's port to the system, so
// tests read the real address from GetStatus().capabilityHostUrl. Heartbeats go over loopback to a
// free UDP port, so concurrent runs do not meet. The backend is the fake one at 50 Hz.
VivePublisherSessionOptions LoopbackOptions() {
  VivePublisherSessionOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.publisher_name = "Vive Test";
  options.backend = BackendMode::Fake;
  options.rate_hz = 50.0;
  options.heartbeat_transport = heartbeats::HeartbeatTransport::Loopback;
  options.heartbeat_port = test_support::FreeLoopbackPort(SOCK_DGRAM);
  return options;
}

// Sums the value counts over every device of a descriptor; a descriptor with no devices gives 0.
std::size_t CountValues(const contracts::SourceAttachDescriptor& descriptor) {
  std::size_t count = 0;
  for (const contracts::SourceDeviceDescriptor& device : descriptor.devices) {
    count += device.values.size();
  }
  return count;
}

// An owned session's capability host serves the Vive source and both haptic sinks. Each sink has
// one device whose first value carries kHapticPayloadType. A sink is Unbound until a client binds
// it.
TEST(ViveSourceAndSinks, TheOwnedSessionPublishesItsSourceAndBothHapticSinks) {
  auto session = VivePublisherSession::StartOwnedServer(LoopbackOptions());
  const std::string host = session->GetStatus().capabilityHostUrl;
  const auto client = NuvestaClient::Create(host, "test", 10000);

  const contracts::SourceAttachDescriptor vive =
      client->AttachSource(PublishedSourceAttachUrl(host, kViveSourceId), {});
  // 42 is the total the fake backend's descriptor holds across all its devices. The hybrid test
  // expects the same number.
  EXPECT_EQ(CountValues(vive), 42u);
  EXPECT_EQ(vive.serverUrl, host) << "the streams of an owned session live on its own server";

  for (const char* sinkId : {kLeftHapticSinkId, kRightHapticSinkId}) {
    const std::vector<contracts::SinkDeviceDescriptor> sink =
        client->ReadSinkDescriptor(PublishedSinkUrl(host, sinkId));
    ASSERT_EQ(sink.size(), 1u) << sinkId;
    EXPECT_EQ(sink[0].values.at(0).payloadType, kHapticPayloadType);
    EXPECT_EQ(client->ReadSinkConnection(PublishedSinkUrl(host, sinkId)).status,
              runtime::client::SinkConnectionStatus::Unbound);
  }
  session->Stop();
}

// With owns_server false and remote_server_url set, the capability host is still the session's
// own. The source descriptor, however, names the remote target as the server its streams go to.
TEST(ViveSourceAndSinks, AHybridSessionNamesTheTargetServerAsItsSourcesServer) {
  FakeHttpServer target;  // answers "/health" and every stream POST with 200
  VivePublisherSessionOptions options = LoopbackOptions();
  options.owns_server = false;
  options.remote_server_url = target.BaseUrl();
  auto session = VivePublisherSession::StartHybridRemote(options);
  const std::string host = session->GetStatus().capabilityHostUrl;

  const auto client = NuvestaClient::Create(host, "test", 10000);
  const contracts::SourceAttachDescriptor vive =
      client->AttachSource(PublishedSourceAttachUrl(host, kViveSourceId), {});
  EXPECT_EQ(vive.serverUrl, target.BaseUrl());
  EXPECT_EQ(CountValues(vive), 42u);
  session->Stop();
}

// The relay of a connected sink reads the source stream from the peer, which plays a source's server.
TEST(ViveSourceAndSinks, AConnectedSinkForwardsGoodCommandsToTheBackendAndDropsBadOnes) {
  // Set when the session calls the factory. It points at the source the session holds, and the
  // test reads commands from it before Stop.
  RecordingTrackingSource* backend = nullptr;
  auto session = VivePublisherSession::StartOwnedServer(LoopbackOptions(), [&backend](const auto& options) {
    auto source = std::make_unique<RecordingTrackingSource>(options.rate_hz);
    backend = source.get();
    return source;
  });
  const std::string host = session->GetStatus().capabilityHostUrl;

  // The peer plays two roles. Its handler answers every HTTP request, the attach URL included,
  // with one glove device whose serverUrl is the peer itself. It also accepts WebSockets on
  // "/ws/glove-buzz", where the sink's relay reads the stream.
  FakeHttpServer peer;
  test_support::FakeWebSocketPeer& sourceStream = peer.AcceptWebSockets("/ws/glove-buzz");
  const std::string attachUrl = peer.BaseUrl() + "/__nuvesta/publishers/glove/attach";
  peer.SetHandler([&](const test_support::RecordedRequest&) {
    Json::Value descriptor = contracts::ParseJson(R"({"devices":[{"displayName":"Glove","deviceClass":"glove",
        "devicePath":"/glove","values":[{"path":"/glove/buzz","shape":"vibration","semantic":"haptic",
        "streamName":"glove-buzz","payloadType":"HapticCommandValue"}]}]})");
    descriptor["serverUrl"] = peer.BaseUrl();
    return CannedResponse{200, {{"Content-Type", "application/json"}}, contracts::WriteJson(descriptor)};
  });

  const auto client = NuvestaClient::Create(host, "test", 10000);
  const std::string sinkUrl = PublishedSinkUrl(host, kLeftHapticSinkId);
  // Binding the left sink to the glove's "/glove/buzz" value. The returned state carries the
  // stream name taken from the peer's descriptor.
  const runtime::client::SinkConnectionState connected = client->BindSink(sinkUrl, {attachUrl, "/glove/buzz"});
  EXPECT_EQ(connected.streamName, "glove-buzz");
  // Sending before the relay has connected would lose the messages, so the test waits for one
  // connection first.
  ASSERT_TRUE(sourceStream.WaitForConnectionCount(1, kDeadline));

  // Wraps a payload in a JSON envelope for stream "glove-buzz" with source "glove", and writes it
  // as text on the relay's socket.
  const auto send = [&](const std::string& payloadType, const std::string& payload) {
    const contracts::StreamEnvelope envelope =
        contracts::MakeJsonStreamEnvelope("glove-buzz", payloadType, contracts::ParseJsonObject(payload));
    sourceStream.SendText(contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "glove")));
  };
  // Four messages in order: a wrong payload type, an amplitude of 2.0, an empty payload, and one
  // valid command. Only the last may reach the backend.
  send("ScalarInputFrame", R"({"amplitude":0.9,"durationMs":10,"frequencyHz":100})");
  send(kHapticPayloadType, R"({"amplitude":2.0,"durationMs":10,"frequencyHz":100})");
  send(kHapticPayloadType, R"({})");
  send(kHapticPayloadType, R"({"amplitude":0.5,"durationMs":20,"frequencyHz":160})");

  // This returns as soon as one command is recorded. The messages arrive in order on one socket,
  // so a forwarded bad command would come first and fail the checks below.
  const std::vector<test_helpers::RecordedHapticCommand> commands = backend->WaitForCommands(1, kDeadline);
  ASSERT_EQ(commands.size(), 1u);
  // The left haptic sink delivers to the backend under the left hand's output path.
  EXPECT_EQ(commands[0].sinkPath, "/user/hand/left/output/haptic");
  EXPECT_EQ(commands[0].command.amplitude, 0.5);
  EXPECT_EQ(commands[0].command.durationMs, 20);
  EXPECT_EQ(commands[0].command.frequencyHz, 160.0);
  // The connection may forward its first command before it records that it runs.
  EXPECT_TRUE(test_support::WaitUntil([&] {
    return client->ReadSinkConnection(sinkUrl).status == runtime::client::SinkConnectionStatus::Running;
  }));
  // Dropping the three bad messages must not put the session into a failed state.
  EXPECT_FALSE(session->HasFailed());
  session->Stop();
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
