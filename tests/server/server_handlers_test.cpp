/*
 * Exercises the server's HTTP handlers through a started server fixture: health, state creation
 * and versioned writes, request-body validation, stream posts chosen by Content-Type, binary frame
 * passthrough, the inventory listing, and not-found answers from the relay, publisher and sink
 * routes. Helpers build state bodies by string concatenation and stream envelopes through the
 * contracts codec. Stream tests subscribe an EnvelopeCollector before posting and afterwards wait
 * for the delivered envelopes, so only accepted posts can show up there. Every test sends requests
 * with the fixture's Request and checks them with BodyJson or ExpectError.
 */
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/server/server_test_fixture.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using contracts::StreamEnvelope;

// Content-Type under which a stream post is decoded as an encoded frame rather than as JSON text.
const char* const kFrameMediaType = "application/vnd.nuvesta.stream";

std::string StateBody(const std::string& stateName, const std::string& payloadJson,
                      const std::string& extraMembers = "") {
  return R"({"stateName":")" + stateName + R"(","payloadType":"Lamp","payload":)" + payloadJson + extraMembers + "}";
}

std::string WriteBody(const std::string& stateName, const std::string& payloadJson, std::int64_t expectedVersion) {
  // Appends the version as a bare number, e.g. ,"expectedStateVersion":0, and passes negatives
  // through unchanged so the tests can send -1.
  return StateBody(stateName, payloadJson, R"(,"expectedStateVersion":)" + std::to_string(expectedVersion));
}

StreamEnvelope PoseEnvelope(const std::string& streamName, int sample) {
  // The payload holds only {"sample":n}; the stream tests read it back to tell which post was
  // delivered and in what order.
  Json::Value payload(Json::objectValue);
  payload["sample"] = sample;
  return contracts::MakeJsonStreamEnvelope(streamName, "TrackedPoseFrame", payload);
}

std::string JsonText(const StreamEnvelope& envelope) {
  // Gives the JSON text of an envelope, the body form used for JSON-transport stream posts.
  return contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, ""));
}

StreamEnvelope ImageEnvelope(const std::string& streamName, std::vector<std::uint8_t> bytes) {
  Json::Value metadata(Json::objectValue);
  metadata["width"] = 2;
  // The source "cam" and the fixed timestamp are set here so the frame test can check that both
  // come through unchanged.
  return contracts::MakeBinaryStreamEnvelope(
      streamName, "ViveCameraFrame", contracts::BinaryStreamPayload(std::move(bytes), "image/png", metadata), "cam",
      "2026-01-01T00:00:00Z");
}

// "YYYY-MM-DDTHH:MM:SSZ"
bool IsUtcTimestamp(const std::string& text) {
  // Each 'd' marks a position that must be a digit and every other character must match literally,
  // so only 20-character text can pass.
  const std::string pattern = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool matches =
        pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == pattern[i];
    if (!matches) {
      return false;
    }
  }
  return true;
}

using ServerHandlersTest = StartedServerTest;

TEST_F(ServerHandlersTest, HealthAnswersOkWithAUtcTimestamp) {
  const PlainHttpResponse response = Request("GET", "/health");
  ASSERT_EQ(response.status, 200);
  const Json::Value body = BodyJson(response);
  EXPECT_EQ(body["status"].asString(), "ok");
  EXPECT_TRUE(IsUtcTimestamp(body["timestamp"].asString())) << body["timestamp"].asString();
}

TEST_F(ServerHandlersTest, StateIsCreatedOnceThenWrittenWithVersionChecks) {
  // Before any get-or-init the state is unknown and reads answer 404.
  ExpectError(Request("GET", "/state/lamp"), 404, "StateNotFound", "State 'lamp' does not exist");

  PlainHttpResponse created = Request("POST", "/state/lamp/get-or-init", StateBody("lamp", R"({"on":false})"));
  ASSERT_EQ(created.status, 200) << created.body;
  Json::Value snapshot = BodyJson(created);
  // A newly created state starts at version 0.
  EXPECT_EQ(snapshot["stateVersion"].asInt64(), 0);
  EXPECT_EQ(snapshot["source"].asString(), "test-node");  // the node name stands in for a missing source
  EXPECT_EQ(snapshot["payload"]["on"].asBool(), false);

  // An existing state is returned unchanged, whatever the request carries.
  snapshot = BodyJson(Request("POST", "/state/lamp/get-or-init", StateBody("lamp", R"({"on":true})")));
  EXPECT_EQ(snapshot["stateVersion"].asInt64(), 0);
  EXPECT_EQ(snapshot["payload"]["on"].asBool(), false);

  // The expected version 0 matches the current one, so the write is accepted and the version moves
  // to 1.
  snapshot = BodyJson(Request("PUT", "/state/lamp", WriteBody("lamp", R"({"on":true})", 0)));
  EXPECT_EQ(snapshot["stateVersion"].asInt64(), 1);
  EXPECT_EQ(snapshot["payload"]["on"].asBool(), true);

  // A stale expected version is refused, and the message gives both the expected and the current
  // version.
  ExpectError(Request("PUT", "/state/lamp", WriteBody("lamp", R"({"on":false})", 0)), 409, "VersionConflict",
              "Version conflict for state 'lamp': expected 0, current 1");

  // The same payload again is no new version.
  snapshot = BodyJson(Request("PUT", "/state/lamp", WriteBody("lamp", R"({"on":true})", 1)));
  EXPECT_EQ(snapshot["stateVersion"].asInt64(), 1);

  snapshot = BodyJson(Request("GET", "/state/lamp"));
  EXPECT_EQ(snapshot["stateVersion"].asInt64(), 1);
  EXPECT_EQ(snapshot["stateName"].asString(), "lamp");
  EXPECT_EQ(snapshot["payloadType"].asString(), "Lamp");
}

TEST_F(ServerHandlersTest, StateRequestBodiesAreRefusedWithTheFirstFailedCheck) {
  struct Row {
    std::string method;
    std::string target;
    std::string body;
    std::string message;
  };
  // Some rows break more than one rule, so their messages pin the order of checks. The source row
  // also lacks stateName yet reports source, and the row without payloadType has a stateName. A
  // missing expectedStateVersion gets the same message as -1.
  const std::vector<Row> rows = {
      {"POST", "/state/lamp/get-or-init", StateBody("desk", "{}"),
       "State name 'desk' does not match route state name 'lamp'"},
      {"PUT", "/state/lamp", WriteBody("lamp", "{}", -1), "expectedStateVersion must be a non-negative integer"},
      {"PUT", "/state/lamp", StateBody("lamp", "{}"), "expectedStateVersion must be a non-negative integer"},
      {"POST", "/state/lamp/get-or-init", "[1,2]", "Request body must be a JSON object"},
      {"POST", "/state/lamp/get-or-init", "{", "Request body must be a JSON object"},
      {"POST", "/state/lamp/get-or-init", R"({"stateName":"lamp","payloadType":"Lamp","payload":[]})",
       "payload must be a JSON object"},
      {"POST", "/state/lamp/get-or-init", R"({"stateName":"lamp","payload":{}})",
       "payloadType must be a non-empty string"},
      {"POST", "/state/lamp/get-or-init", R"({"payloadType":"Lamp","payload":{},"source":5})",
       "source must be a string"},
      {"POST", "/state/lamp/get-or-init", R"({"payloadType":"Lamp","payload":{}})",
       "stateName must be a non-empty string"},
      // Numbers JSON cannot carry make the body unreadable; the answer says which.
      {"PUT", "/state/lamp", StateBody("lamp", "{}", R"(,"expectedStateVersion":1e309)"),
       "Request body holds a number that is not valid JSON: 1e309"},
      {"PUT", "/state/lamp", StateBody("lamp", "{}", R"(,"expectedStateVersion":-1E+400)"),
       "Request body holds a number that is not valid JSON: -1E+400"},
      {"PUT", "/state/lamp", StateBody("lamp", "{}", R"(,"expectedStateVersion":NaN)"),
       "Request body holds a number that is not valid JSON: NaN"},
      {"PUT", "/state/lamp", StateBody("lamp", "{}", R"(,"expectedStateVersion":-Infinity)"),
       "Request body holds a number that is not valid JSON: -Infinity"},
      {"PUT", "/state/lamp", StateBody("lamp", R"({"note":"NaN 1e309"})", R"(,"expectedStateVersion":Infinity)"),
       "Request body holds a number that is not valid JSON: Infinity"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // Every malformed body gets 400 InvalidEnvelope with the row's own message.
    ExpectError(Request(row.method, row.target, row.body), 400, "InvalidEnvelope", row.message);
  }
  // None of the refused get-or-init calls created the state.
  ExpectError(Request("GET", "/state/lamp"), 404, "StateNotFound", "State 'lamp' does not exist");
  // A name is quoted whole, a NUL byte in it included.
  ExpectError(Request("GET", "/state/a%00b"), 404, "StateNotFound", std::string("State 'a\0b' does not exist", 26));
  ExpectError(Request("PUT", "/state/a%00b", WriteBody("a\\u0000c", "{}", 0)), 400, "InvalidEnvelope",
              std::string("State name 'a\0c' does not match route state name 'a\0b'", 54));
}

TEST_F(ServerHandlersTest, StreamPostsAreReadByTheirContentType) {
  EnvelopeCollector collector;
  // Subscribing before any post lets the collector see every envelope the server accepts; the
  // returned subscription is held until the test ends.
  auto subscription = server_->SubscribeStream("pose", collector.Handler(), {});

  // A binary envelope written as JSON, used to check that JSON transport refuses binary payloads.
  Json::Value binaryJson = contracts::StreamEnvelopeToJson(ImageEnvelope("pose", {1}), "");
  struct Row {
    std::string contentType;  // empty: no Content-Type header
    std::string body;
    int status;
    std::string message;
  };
  // The rows show that a missing header means JSON, that case, surrounding whitespace and
  // parameters after ';' are ignored, and that the error names the normalised type ('text/plain'
  // for "\tTEXT/Plain;x=1"). Only samples 1 to 3 are accepted.
  const std::vector<Row> rows = {
      {"", JsonText(PoseEnvelope("pose", 1)), 200, ""},
      {"application/json", JsonText(PoseEnvelope("pose", 2)), 200, ""},
      {" Application/JSON ; charset=utf-8", JsonText(PoseEnvelope("pose", 3)), 200, ""},
      {"text/plain", JsonText(PoseEnvelope("pose", 4)), 400, "Unsupported stream content type 'text/plain'"},
      {"\tTEXT/Plain;x=1", JsonText(PoseEnvelope("pose", 5)), 400, "Unsupported stream content type 'text/plain'"},
      {kFrameMediaType, contracts::EncodeStreamFrame(PoseEnvelope("pose", 6), ""), 400,
       "JSON stream envelopes must use JSON transport"},
      {"", contracts::WriteJson(binaryJson), 400, "binary stream envelopes must use NVSF transport"},
      {kFrameMediaType, std::string(10, 'N'), 400, "stream frame is truncated"},
      {"", JsonText(PoseEnvelope("other", 7)), 400, "Stream name 'other' does not match route stream name 'pose'"},
      {"", R"({"payloadType":"TrackedPoseFrame","payload":{}})", 400, "streamName must be a non-empty string"},
      {"", "[]", 400, "Request body must be a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contentType + " " + row.body);
    PlainHeaderList headers;
    if (!row.contentType.empty()) {
      headers.emplace_back("Content-Type", row.contentType);
    }
    const PlainHttpResponse response = Request("POST", "/stream/pose", row.body, headers);
    if (row.status == 200) {
      EXPECT_EQ(response.status, 200) << response.body;
      // An accepted stream post answers with an empty body.
      EXPECT_TRUE(response.body.empty());
    } else {
      ExpectError(response, row.status, "InvalidEnvelope", row.message);
    }
  }

  const std::vector<StreamEnvelope> received = collector.WaitFor(3);
  ASSERT_EQ(received.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(received[i].payload["sample"].asInt(), i + 1);
    EXPECT_FALSE(received[i].timestamp.empty());  // stamped on publish
  }
}

TEST_F(ServerHandlersTest, FramePostsCarryBinaryPayloadsUnchanged) {
  EnvelopeCollector collector;
  auto subscription = server_->SubscribeStream("camera", collector.Handler(), {});
  // The bytes include 0x00, 0xFF and 0x0A, values that text handling could cut off or change.
  const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x00, 0xFF, 0x0A};

  const PlainHttpResponse response = Request("POST", "/stream/camera",
                                             contracts::EncodeStreamFrame(ImageEnvelope("camera", bytes), ""),
                                             {{"Content-Type", kFrameMediaType}});
  ASSERT_EQ(response.status, 200) << response.body;

  const std::vector<StreamEnvelope> received = collector.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  ASSERT_TRUE(received[0].binaryPayload.has_value());
  EXPECT_EQ(received[0].binaryPayload->bytes, bytes);
  EXPECT_EQ(received[0].binaryPayload->contentType, "image/png");
  EXPECT_EQ(received[0].binaryPayload->metadata["width"].asInt(), 2);
  EXPECT_EQ(received[0].source, "cam");
  // The timestamp carried in the frame is kept rather than replaced on publish.
  EXPECT_EQ(received[0].timestamp, "2026-01-01T00:00:00Z");
}

TEST_F(ServerHandlersTest, InventoryListsStatesAndEachPublishedStreamPairOnce) {
  ASSERT_EQ(Request("POST", "/state/zeta/get-or-init", StateBody("zeta", "{}")).status, 200);
  ASSERT_EQ(Request("POST", "/state/alpha/get-or-init", StateBody("alpha", "{}")).status, 200);
  // alpha is moved to version 1 so the listing shows a version that is not the initial 0.
  ASSERT_EQ(Request("PUT", "/state/alpha", WriteBody("alpha", R"({"x":1})", 0)).status, 200);
  for (const StreamEnvelope& envelope :
       {PoseEnvelope("pose", 1), PoseEnvelope("pose", 2), PoseEnvelope("head", 1)}) {
    server_->PublishStream(envelope);
  }
  // Same payload under a different payloadType, so "pose" is published under two types.
  Json::Value other = PoseEnvelope("pose", 3).payload;
  server_->PublishStream(contracts::MakeJsonStreamEnvelope("pose", "Other", other));

  const PlainHttpResponse response = Request("GET", "/__nuvesta/inventory");
  ASSERT_EQ(response.status, 200);
  // States come sorted by name although zeta was created first, and streams are sorted by name,
  // then type. Each (name, type) pair is listed once although pose/TrackedPoseFrame was published
  // twice, and entries carry no payloads.
  EXPECT_EQ(BodyJson(response), contracts::ParseJson(R"({
    "states": [{"stateName": "alpha", "payloadType": "Lamp", "stateVersion": 1},
               {"stateName": "zeta", "payloadType": "Lamp", "stateVersion": 0}],
    "streams": [{"streamName": "head", "payloadType": "TrackedPoseFrame"},
                {"streamName": "pose", "payloadType": "Other"},
                {"streamName": "pose", "payloadType": "TrackedPoseFrame"}]})"));
}

TEST_F(ServerHandlersTest, RelayRoutesAnswerForAServerWithoutRelays) {
  PlainHttpResponse list = Request("GET", "/__nuvesta/relays");
  ASSERT_EQ(list.status, 200);
  // With no relays the list is an empty JSON array, not an error.
  EXPECT_EQ(BodyJson(list), Json::Value(Json::arrayValue));

  ExpectError(Request("GET", "/__nuvesta/relays/missing"), 404, "RelayNotFound", "Relay 'missing' does not exist");
  ExpectError(Request("DELETE", "/__nuvesta/relays/missing"), 404, "RelayNotFound", "Relay 'missing' does not exist");
  // Relay 'r' does not exist, yet the malformed body gets 400, so the body is checked before any
  // relay lookup.
  ExpectError(Request("PUT", "/__nuvesta/relays/r", "[]"), 400, "InvalidEnvelope",
              "Request body must be a JSON object");
}

TEST_F(ServerHandlersTest, PublishedRoutesAnswerNotFoundForIdsThatAreNotPublished) {
  // A source that was never published answers 404 NotFound, even on a GET to its attach route.
  ExpectError(Request("GET", "/__nuvesta/publishers/vive/attach"), 404, "NotFound", "Source 'vive' does not exist.");
  // The source is looked up before the body is read.
  ExpectError(Request("POST", "/__nuvesta/publishers/vive/attach", "{"), 404, "NotFound",
              "Source 'vive' does not exist.");
  ExpectError(Request("GET", "/__nuvesta/sinks/left"), 404, "NotFound", "Sink 'left' does not exist.");
  ExpectError(Request("GET", "/__nuvesta/sinks/left/connection"), 404, "NotFound", "Sink 'left' does not exist.");
  // Reads and deletes of a sink's connection look the sink up first and answer 404 when it is not
  // published.
  ExpectError(Request("DELETE", "/__nuvesta/sinks/left/connection"), 404, "NotFound", "Sink 'left' does not exist.");
  // The connection request is read before the sink is looked up.
  ExpectError(Request("PUT", "/__nuvesta/sinks/left/connection", "[]"), 400, "InvalidEnvelope",
              "Request body must be a JSON object");
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
