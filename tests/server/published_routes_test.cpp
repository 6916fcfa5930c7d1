// The published source and sink routes of a started server. Each test starts its own server: ctest runs every
// case in a process of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "server/published/published_registry.h"
#include "server/published/published_sinks.h"
#include "tests/server/published_test_support.h"
#include "tests/server/server_test_fixture.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using published_testing::MakeSinkBinding;
using published_testing::MakeSourceBinding;

// Payload type shared by the source's buzz value and the sink, so connecting to /glove/buzz passes
// the type check while /glove/pose, with its pose type, is refused.
constexpr const char* kHaptic = "HapticCommandValue";
// Ids with the bytes that a second decoding, or a form decoding, would change: a plus sign and a percent sign.
constexpr const char* kOddSourceId = "glove+1%";
// Sink id with the same plus and percent bytes, so sink URLs, relay names and error messages are
// all checked with an id that needs encoding in a path.
constexpr const char* kOddSinkId = "left+1%";
// Stream the sink publishes into; relayed envelopes must arrive under this name, not under the
// source's stream name.
constexpr const char* kSinkStream = "vive-left-haptic";

// The path and query of an absolute URL.
std::string TargetOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

// Body of a connection PUT: the source's attach URL and one value path under it. Neither is
// checked here, so tests can send values the server must refuse.
std::string ConnectionBody(const std::string& attachUrl, const std::string& path) {
  Json::Value body(Json::objectValue);
  body["sourceAttachUrl"] = attachUrl;
  body["path"] = path;
  return contracts::WriteJson(body);
}

// Each test starts with one source and one sink published through the server's own calls, so
// routes, heartbeats and inventory all see the same state.
class PublishedRoutesTest : public StartedServerTest {
 protected:
  void SetUp() override {
    StartedServerTest::SetUp();
    // Both bindings share source id and device path, so the attach descriptor lists one device
    // with two values. The empty last argument publishes the source without a server URL.
    server_->PublishSource({MakeSourceBinding(kOddSourceId, "Glove", "/glove", "/glove/buzz", "glove-buzz", kHaptic),
                            MakeSourceBinding(kOddSourceId, "Glove", "/glove", "/glove/pose", "glove-pose")},
                           "");
    server_->PublishSink(MakeSinkBinding(kOddSinkId, kSinkStream));
  }

  // Absolute attach URL as the server builds it, with the id encoded; passing another id gives the
  // URL of a source that is not published.
  std::string AttachUrl(const std::string& sourceId = kOddSourceId) const {
    return PublishedSourceAttachUrl(server_->BaseUrl(), sourceId);
  }
  // Only path and query, since Request takes a target rather than a full URL; ConnectionTarget
  // appends /connection to it.
  std::string SinkTarget() const { return TargetOf(PublishedSinkUrl(server_->BaseUrl(), kOddSinkId)); }
  std::string ConnectionTarget() const { return SinkTarget() + "/connection"; }

  // Records a non-200 answer as a failure but still returns the body, so the caller's comparison
  // shows what came back.
  Json::Value ConnectionState() {
    const PlainHttpResponse response = Request("GET", ConnectionTarget());
    EXPECT_EQ(response.status, 200) << response.body;
    return BodyJson(response);
  }
};

// GET returns the whole descriptor. POST with paths cuts it to the listed values and ignores
// unknown ones. A device left without values is dropped, as the /none request shows with an empty
// devices array.
TEST_F(PublishedRoutesTest, AttachRoutesServeTheSourceUnderItsEncodedId) {
  const PlainHttpResponse whole = Request("GET", TargetOf(AttachUrl()));
  ASSERT_EQ(whole.status, 200) << whole.body;
  const contracts::SourceAttachDescriptor descriptor = contracts::ParseSourceAttachDescriptor(BodyJson(whole));
  EXPECT_EQ(descriptor.serverUrl, server_->BaseUrl()) << "a source without server URL is served by its asker's origin";
  ASSERT_EQ(descriptor.devices.size(), 1u);
  EXPECT_EQ(descriptor.devices[0].values.size(), 2u);

  const PlainHttpResponse cut = Request("POST", TargetOf(AttachUrl()), R"({"paths":["/glove/pose","/none"]})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  const Json::Value cutJson = BodyJson(cut);
  ASSERT_EQ(cutJson["devices"].size(), 1u);
  ASSERT_EQ(cutJson["devices"][0]["values"].size(), 1u);
  EXPECT_EQ(cutJson["devices"][0]["values"][0]["streamName"], "glove-pose");

  const PlainHttpResponse nothing = Request("POST", TargetOf(AttachUrl()), R"({"paths":["/none"]})");
  EXPECT_EQ(BodyJson(nothing)["devices"], Json::Value(Json::arrayValue));

  // Malformed filters are refused with 400 InvalidEnvelope, each with its own message: a non-array
  // paths, a repeated path and a non-object body; an empty Host header is refused the same way.
  ExpectError(Request("POST", TargetOf(AttachUrl()), R"({"paths":"/glove/pose"})"), 400, "InvalidEnvelope",
              "source attach 'paths' must be an array");
  ExpectError(Request("POST", TargetOf(AttachUrl()), R"({"paths":["/a","/a"]})"), 400, "InvalidEnvelope",
              "source attach path '/a' must not be duplicated");
  ExpectError(Request("POST", TargetOf(AttachUrl()), "[1]"), 400, "InvalidEnvelope",
              "Request body must be a JSON object");
  ExpectError(Request("GET", TargetOf(AttachUrl()), "", {{"Host", ""}}), 400, "InvalidEnvelope",
              "Request host header is required");
  // A Host that is no host[:port] is refused; one that is, but cannot stand in a URL as it is, would put its bytes
  // into the descriptor: the listening address stands in.
  for (const char* host : {"h\xffh", "[::1", "h h:1"}) {
    // These fail host[:port] parsing outright: a 0xff byte, an unclosed bracket and a space.
    ExpectError(Request("GET", TargetOf(AttachUrl()), "", {{"Host", host}}), 400, "BadRequest",
                "The request's Host field is not a host with an optional port.");
  }
  // These split into host and port, but h:99999 exceeds the 16-bit port range and the others hold
  // characters a URL host cannot carry; each answers with the server's base URL.
  for (const char* host : {"h!h", "h:99999", "[zz]"}) {
    const PlainHttpResponse answer = Request("GET", TargetOf(AttachUrl()), "", {{"Host", host}});
    ASSERT_EQ(answer.status, 200) << host;
    EXPECT_EQ(BodyJson(answer)["serverUrl"], server_->BaseUrl()) << host;
  }
  // A usable Host names the serverUrl, port included, under the http scheme.
  EXPECT_EQ(BodyJson(Request("GET", TargetOf(AttachUrl()), "", {{"Host", "studio.local:81"}}))["serverUrl"],
            "http://studio.local:81");
  // A target in absolute form names the host in place of the Host field.
  EXPECT_EQ(BodyJson(Request("GET", "http://studio.local:82" + TargetOf(AttachUrl()), "",
                             {{"Host", "studio.local:81"}}))["serverUrl"],
            "http://studio.local:82");
  // The id in the message is the route parameter, decoded once.
  ExpectError(Request("GET", "/__nuvesta/publishers/glove%2B1%2525/attach"), 404, "NotFound",
              "Source 'glove+1%25' does not exist.");
  // %20 decodes to a space. Above, %2B1%2525 decoded once gives +1%25; a second decoding would
  // give +1% and find the published source, so the 404 proves a single decoding.
  ExpectError(Request("GET", "/__nuvesta/publishers/glove%201/attach"), 404, "NotFound",
              "Source 'glove 1' does not exist.");
}

// A source published with its own server URL keeps only its scheme, host and port, dropping
// /streams, and is answered the same whatever Host asks; unpublishing makes the route 404.
TEST_F(PublishedRoutesTest, ASourceWithAServerUrlIsServedFromThereWhoeverAsks) {
  server_->PublishSourceDescriptor("remote", {}, "http://tracking.example:9000/streams");
  const PlainHttpResponse response =
      Request("GET", "/__nuvesta/publishers/remote/attach", "", {{"Host", "other.example:1"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(BodyJson(response), contracts::ParseJson(R"({"serverUrl":"http://tracking.example:9000","devices":[]})"));
  server_->UnpublishSource("remote");
  ExpectError(Request("GET", "/__nuvesta/publishers/remote/attach"), 404, "NotFound",
              "Source 'remote' does not exist.");
}

// The sink description omits streamName, so clients see the payload type but not the internal
// stream. The connection starts unbound with every field at its empty or null default. DELETE on
// an unbound sink still answers 200.
TEST_F(PublishedRoutesTest, SinkRoutesDescribeTheSinkAndItsConnection) {
  const PlainHttpResponse sink = Request("GET", SinkTarget());
  ASSERT_EQ(sink.status, 200) << sink.body;
  const std::vector<contracts::SinkDeviceDescriptor> devices = contracts::ParseSinkDescriptor(BodyJson(sink));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].values.at(0).payloadType, kHaptic);
  EXPECT_FALSE(BodyJson(sink)["devices"][0]["values"][0].isMember("streamName"));

  EXPECT_EQ(ConnectionState(), contracts::ParseJson(R"({"status":"unbound","sourceAttachUrl":null,"path":"",
      "serverUrl":null,"streamName":"","payloadType":"HapticCommandValue","lastError":"","connectedAtUtc":"",
      "lastMessageAtUtc":""})"));
  const PlainHttpResponse cleared = Request("DELETE", ConnectionTarget());
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(BodyJson(cleared)["status"], "unbound");
}

// A missing path, a URL that is not an attach route, or a non-canonical path gives 400. A type
// mismatch, a missing source or an unreachable server gives 409.
TEST_F(PublishedRoutesTest, RefusedConnectionsAnswerByTheirCode) {
  const std::string base = server_->BaseUrl();
  ExpectError(Request("PUT", ConnectionTarget(), ConnectionBody(AttachUrl(), "/glove/none")), 400, "InvalidEnvelope",
              "Source attach URL '" + AttachUrl() + "' does not expose path '/glove/none'.");
  ExpectError(Request("PUT", ConnectionTarget(), ConnectionBody(AttachUrl(), "/glove/pose")), 409, "Conflict",
              "Sink 'left+1%' expects payload type 'HapticCommandValue', but source path '/glove/pose' exposes "
              "'TrackedPoseFrame'.");
  // The sink's own URL is on this server but is no publishers attach route, so its shape alone
  // refuses it.
  ExpectError(Request("PUT", ConnectionTarget(), ConnectionBody(base + SinkTarget(), "/glove/buzz")), 400,
              "InvalidEnvelope", "Local sourceAttachUrl must target /__nuvesta/publishers/{sourceId}/attach.");
  ExpectError(Request("PUT", ConnectionTarget(), ConnectionBody(AttachUrl("gone"), "/glove/buzz")), 409, "Conflict",
              "Source attach URL '" + AttachUrl("gone") + "' does not expose a published source.");
  // The answer names the path, not the unreachable host, so the path is checked before any request
  // goes out.
  ExpectError(Request("PUT", ConnectionTarget(), R"({"sourceAttachUrl":"http://x:1/a","path":"rel"})"), 400,
              "InvalidEnvelope", "sink connection path 'rel' must be a canonical path");
  // Another port is another server: the client finds nobody there.
  const std::string elsewhere = "http://127.0.0.1:1/__nuvesta/publishers/glove/attach";
  // A URL on another port is fetched over HTTP, and the client's transport failure comes back as
  // 409 with its own message.
  ExpectError(Request("PUT", ConnectionTarget(), ConnectionBody(elsewhere, "/glove/buzz")), 409, "Conflict",
              "raw HTTP request failed at transport level");
  // None of the refused PUTs left a binding behind.
  EXPECT_EQ(ConnectionState()["status"], "unbound");
}

// The subscription comes first so that no relayed envelope is missed.
TEST_F(PublishedRoutesTest, ALocalConnectionRelaysTheSourceStreamIntoTheSinkStream) {
  EnvelopeCollector received;
  const auto subscription = server_->SubscribeStream(kSinkStream, received.Handler(), {});

  const PlainHttpResponse put = Request("PUT", ConnectionTarget(), ConnectionBody(AttachUrl(), "/glove/buzz"));
  ASSERT_EQ(put.status, 200) << put.body;
  const Json::Value connected = BodyJson(put);
  // The PUT may answer before the relay is up, so either status is accepted and running is awaited
  // on its own.
  EXPECT_TRUE(connected["status"] == "connecting" || connected["status"] == "running") << put.body;
  EXPECT_EQ(connected["sourceAttachUrl"], AttachUrl());
  EXPECT_EQ(connected["serverUrl"], server_->BaseUrl());
  EXPECT_EQ(connected["streamName"], "glove-buzz");
  ASSERT_TRUE(WaitUntil([&] { return ConnectionState()["status"] == "running"; }));

  Json::Value command(Json::objectValue);
  command["amplitude"] = 0.5;
  command["durationMs"] = 20;
  command["frequencyHz"] = 160.0;
  // The relay's subscription may settle just after its socket opened, so the source keeps publishing until the
  // first envelope comes through.
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll publishes a fresh command and waits 50 ms; later copies may also arrive, which is
    // why only the first received envelope is inspected.
    server_->PublishStream(contracts::MakeJsonStreamEnvelope("glove-buzz", kHaptic, command));
    return !received.WaitFor(1, std::chrono::milliseconds(50)).empty();
  }));
  const contracts::StreamEnvelope relayed = received.WaitFor(1).front();
  // The relay renames the stream to the sink's stream but keeps payload type and payload
  // unchanged.
  EXPECT_EQ(relayed.streamName, kSinkStream);
  EXPECT_EQ(relayed.payloadType, kHaptic);
  EXPECT_EQ(relayed.payload, command);
  // The relay notes the time of a message once it has published it, so the sink stream may have it first.
  EXPECT_TRUE(WaitUntil([&] { return ConnectionState()["lastMessageAtUtc"] != ""; }));

  // The sink's relay lives under a name derived from the sink id and shows as ephemeral on the
  // generic relay routes. Publishing the sink again resets its connection to unbound and removes
  // that relay.
  const std::string relayTarget = "/__nuvesta/relays/" + PublishedSinkRelayName(kOddSinkId);
  ASSERT_EQ(BodyJson(Request("GET", relayTarget))["origin"], "ephemeral");
  server_->PublishSink(MakeSinkBinding(kOddSinkId, kSinkStream));
  EXPECT_EQ(ConnectionState()["status"], "unbound");
  EXPECT_EQ(Request("GET", relayTarget).status, 404) << "republishing left the relay running";
}

// A relay PUT under a sink's relay name replaced what fed the sink, while the sink still reported its source.
TEST_F(PublishedRoutesTest, TheRelayRoutesCannotChangeTheRelayOfASink) {
  // The sink relay is running from here on, so the refusals below are checked against a live
  // relay.
  ASSERT_EQ(Request("PUT", ConnectionTarget(), ConnectionBody(AttachUrl(), "/glove/buzz")).status, 200);
  const std::string sinkRelay = PublishedSinkRelayName(kOddSinkId);
  // A relay name derived from an id with no sink. The derived name alone reserves it, so the PUT
  // is refused and creates nothing, as the later 404 shows.
  const std::string unusedSinkRelay = PublishedSinkRelayName("nobody");
  // A body that would point the relay at another host and stream.
  const std::string elsewhere = R"({"mode":"ephemeral","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":)"
                                R"("attacker-stream"})";
  const struct {
    const char* method;
    std::string relayName;
    std::string body;
    std::string message;
  } cases[] = {
      {"PUT", sinkRelay, elsewhere,
       "Relay '" + sinkRelay + "' is managed by a sink connection and cannot be modified through the relay routes"},
      {"DELETE", sinkRelay, "",
       "Relay '" + sinkRelay + "' is managed by a sink connection and cannot be deleted through the relay routes"},
      {"PUT", unusedSinkRelay, elsewhere,
       "Relay '" + unusedSinkRelay +
           "' is managed by a sink connection and cannot be modified through the relay routes"},
  };
  // SCOPED_TRACE tags each failure with method and relay name, since all rows run in one test.
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.method) + " " + row.relayName);
    const PlainHttpResponse refused = Request(row.method, "/__nuvesta/relays/" + row.relayName, row.body);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(BodyJson(refused)["error"]["message"], row.message);
  }
  // After the refusals the sink relay still reads glove-buzz from this server, and the connection
  // reports the same stream.
  const Json::Value relay = BodyJson(Request("GET", "/__nuvesta/relays/" + sinkRelay));
  EXPECT_EQ(relay["sourceStreamName"], "glove-buzz");
  EXPECT_EQ(relay["sourceBaseUri"], server_->BaseUrl());
  EXPECT_EQ(Request("GET", "/__nuvesta/relays/" + unusedSinkRelay).status, 404);
  EXPECT_EQ(ConnectionState()["streamName"], "glove-buzz");
}

// The expected list holds one entry per capability, so the started server advertises a single
// endpoint here.
TEST_F(PublishedRoutesTest, HeartbeatsAndInventoryListThePublishedSourceAndSink) {
  const heartbeats::HeartbeatAdvertisement advertisement = server_->BuildHeartbeatAdvertisement();
  std::vector<std::string> announced;
  for (const heartbeats::HeartbeatCapability& capability : advertisement.capabilities) {
    announced.push_back(capability.kind + " " + capability.endpoint.url);
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"source " + AttachUrl(),
                                                 "sink " + PublishedSinkUrl(server_->BaseUrl(), kOddSinkId)}));

  // Both source streams and the sink stream are listed in name order, though none was posted.
  const Json::Value inventory = BodyJson(Request("GET", "/__nuvesta/inventory"));
  EXPECT_EQ(inventory["streams"], contracts::ParseJson(R"([
      {"streamName":"glove-buzz","payloadType":"HapticCommandValue"},
      {"streamName":"glove-pose","payloadType":"TrackedPoseFrame"},
      {"streamName":"vive-left-haptic","payloadType":"HapticCommandValue"}])"));

  // With nothing published, building a heartbeat throws invalid_argument instead of announcing an
  // empty list.
  server_->UnpublishSource(kOddSourceId);
  server_->UnpublishSink(kOddSinkId);
  EXPECT_THROW(server_->BuildHeartbeatAdvertisement(), std::invalid_argument) << "nothing is left to announce";
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
