/*
 * Runs a started server with tight limits and checks how requests past them are answered.
 * ServerLimitsTest hands StartedServerTest a function that sets names and payload types to 16
 * bytes, published streams to 2, states to 40 bytes and state count to 2. Tests send requests over
 * HTTP and a WebSocket, expect 413 for a size and 429 for a count, each naming the limit, and then
 * read the inventory and stored states to show that refused requests changed nothing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/server/server_test_fixture.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

// Builds a full stream envelope through the contracts codec, with payload {"x":1}, so only the
// name and payload type vary between requests.
std::string StreamBody(const std::string& streamName, const std::string& payloadType = "Pose") {
  Json::Value payload(Json::objectValue);
  payload["x"] = 1;
  return contracts::WriteJson(
      contracts::StreamEnvelopeToJson(contracts::MakeJsonStreamEnvelope(streamName, payloadType, payload), ""));
}

// Concatenates the body without escaping, so text and extra must be plain; extra is put just
// before the final brace and must begin with a comma. StateBody("a", "", ",\"x\":1") gives
// {"stateName":"a","payloadType":"T","payload":{"v":""},"x":1}.
std::string StateBody(const std::string& stateName, const std::string& text, const std::string& extra = "") {
  return R"({"stateName":")" + stateName + R"(","payloadType":"T","payload":{"v":")" + text + R"("})" + extra + "}";
}

class ServerLimitsTest : public StartedServerTest {
 protected:
  ServerLimitsTest()
      : StartedServerTest([](NuvestaServerOptions& options) {
          options.runtime.maxStreamNameBytes = 16;
          options.runtime.maxStreamPayloadTypeBytes = 16;
          options.runtime.maxPublishedStreams = 2;
          options.runtime.maxStateBytes = 40;
          options.runtime.maxStates = 2;
        }) {}
};

TEST_F(ServerLimitsTest, StreamPostsPastALimitAreAnsweredWithTheLimitAndRememberedStreamsGoOn) {
  // 16 bytes is exactly at the limit and passes, while 17 is one over and is refused with 413
  // quoting both numbers.
  const std::string name16(16, 'n');
  const std::string name17(17, 'n');
  ASSERT_EQ(Request("POST", "/stream/" + name16, StreamBody(name16)).status, 200);
  ExpectError(Request("POST", "/stream/" + name17, StreamBody(name17)), 413, "LimitExceeded",
              "streamName is 17 bytes; maxStreamNameBytes allows 16");
  ExpectError(Request("POST", "/stream/a", StreamBody("a", std::string(17, 't'))), 413, "LimitExceeded",
              "payloadType is 17 bytes; maxStreamPayloadTypeBytes allows 16");

  ASSERT_EQ(Request("POST", "/stream/a", StreamBody("a")).status, 200);  // the second pair: at the limit
  // Both remembered streams are read, so neither gives up its room to a new one.
  EnvelopeCollector readers;
  // Holding both subscriptions gives each remembered stream a reader; resetting them later lets a
  // stream give up its room.
  auto readsName16 = server_->SubscribeStream(name16, readers.Handler(), {});
  auto readsA = server_->SubscribeStream("a", readers.Handler(), {});
  // The third name is refused with 429 while both remembered streams are read, and a new post to
  // the remembered "a" is still accepted.
  ExpectError(Request("POST", "/stream/b", StreamBody("b")), 429, "LimitExceeded",
              "No room for stream 'b': maxPublishedStreams (2) is reached");
  EXPECT_EQ(Request("POST", "/stream/a", StreamBody("a")).status, 200);

  // A socket may read a stream the registry has no room for, but publishing on it closes it with the limit.
  WebSocketTestPeer peer(kLoopback, port_, "/ws/b");
  peer.SendText(StreamBody("b"));
  ASSERT_TRUE(peer.WaitForClose());
  // Code 1008 closes the socket, and the reason names the limit.
  EXPECT_EQ(peer.CloseCode(), 1008);
  EXPECT_EQ(peer.CloseReason(), "limit exceeded: maxPublishedStreams");

  const Json::Value inventory = BodyJson(Request("GET", "/__nuvesta/inventory"));
  ASSERT_EQ(inventory["streams"].size(), 2U);
  // Streams are listed by name, not in the order they were created: name16 was posted first but
  // appears second.
  EXPECT_EQ(inventory["streams"][0]["streamName"].asString(), "a");
  EXPECT_EQ(inventory["streams"][0]["payloadType"].asString(), "Pose");
  EXPECT_EQ(inventory["streams"][1]["streamName"].asString(), name16);

  // Once unread, the stream whose last reader left first gives up its room to a new one.
  readsName16.reset();
  // name16 is released first, so it is the one that gives up its room to "c", and "a" stays.
  readsA.reset();
  ASSERT_EQ(Request("POST", "/stream/c", StreamBody("c")).status, 200);
  const Json::Value after = BodyJson(Request("GET", "/__nuvesta/inventory"));
  ASSERT_EQ(after["streams"].size(), 2U);
  EXPECT_EQ(after["streams"][0]["streamName"].asString(), "a");
  EXPECT_EQ(after["streams"][1]["streamName"].asString(), "c");
}

TEST_F(ServerLimitsTest, StatesPastALimitAreAnsweredWithTheLimitAndLeftAsTheyWere) {
  // The state "a" counts 1 + 1 bytes of name and payload type and 8 + n of payload: 40 bytes at n = 30.
  const std::string fits(30, 'x');
  const std::string tooLarge(31, 'x');
  ASSERT_EQ(Request("POST", "/state/a/get-or-init", StateBody("a", "")).status, 200);
  // Version 0 is that of the new state; the accepted write moves it to 1, and the next PUT
  // supplies 1, so only its size refuses it.
  ASSERT_EQ(Request("PUT", "/state/a", StateBody("a", fits, R"(,"expectedStateVersion":0)")).status, 200);
  ExpectError(Request("PUT", "/state/a", StateBody("a", tooLarge, R"(,"expectedStateVersion":1)")), 413,
              "LimitExceeded", "State 'a' is 41 bytes; maxStateBytes allows 40");
  // A new state over the size is refused with 413 even while there is still room for it.
  ExpectError(Request("POST", "/state/c/get-or-init", StateBody("c", tooLarge)), 413, "LimitExceeded",
              "State 'c' is 41 bytes; maxStateBytes allows 40");

  ASSERT_EQ(Request("POST", "/state/b/get-or-init", StateBody("b", "")).status, 200);
  // With "a" and "b" stored, "c" is refused with 429 at the count limit.
  ExpectError(Request("POST", "/state/c/get-or-init", StateBody("c", "")), 429, "LimitExceeded",
              "No room for a new state 'c': maxStates (2) is reached");

  const Json::Value a = BodyJson(Request("GET", "/state/a"));
  // The refused PUT left "a" at version 1 with its 30-byte payload, and "c" was never created.
  EXPECT_EQ(a["stateVersion"].asInt64(), 1);
  EXPECT_EQ(a["payload"]["v"].asString(), fits);
  EXPECT_EQ(Request("GET", "/state/c").status, 404);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
