/*
 * Drives the relay routes under /__nuvesta/relays on a started server: PUT creates a relay, GET
 * reads one or all, DELETE removes one, and bad bodies are refused. A FakeHttpServer acts as the
 * source and accepts WebSockets on /ws/a; an envelope it sends reaches the server's destination
 * stream, where a local subscription collects it. Each test builds its own heartbeat sink and
 * server instead of a shared fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/server/server_test_fixture.h"
#include "tests/support/fake_http_server.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using test_support::FakeHttpServer;

// Source stream "a" and destination "b" are fixed; only the source URI and the mode vary.
std::string RelayBody(const std::string& sourceBaseUri, const std::string& mode) {
  Json::Value body(Json::objectValue);
  body["sourceBaseUri"] = sourceBaseUri;
  body["sourceStreamName"] = "a";
  body["destinationStreamName"] = "b";
  body["mode"] = mode;
  return contracts::WriteJson(body);
}

TEST(ServerRelayRoutesTest, RelayIsCreatedReadDeliveredAndDeletedOverHttp) {
  FakeHttpServer source;
  // /ws/a is registered before the server starts, so the relay finds it when it connects.
  auto& peer = source.AcceptWebSockets("/ws/a");
  auto heartbeats = MakeHeartbeatSink();
  NuvestaServer server(LoopbackServerOptions(heartbeats.BoundPort()));
  ASSERT_TRUE(server.Start());
  EnvelopeCollector collector;
  // The collector subscribes to "b" before the relay exists, so it is attached when the first
  // relayed envelope arrives.
  auto subscription = server.SubscribeStream("b", collector.Handler(), {});
  PlainHttpClient client(kLoopback, PortOf(server));

  EXPECT_EQ(BodyJson(client.Request("GET", "/__nuvesta/relays")), Json::Value(Json::arrayValue));
  const PlainHttpResponse created =
      client.Request("PUT", "/__nuvesta/relays/r1", {}, RelayBody(source.BaseUrl(), "ephemeral"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(BodyJson(created)["relayName"].asString(), "r1");
  EXPECT_EQ(BodyJson(created)["origin"].asString(), "ephemeral");

  // The envelope is sent only once the relay has connected, so there is a connection for it to
  // travel over.
  ASSERT_TRUE(peer.WaitForConnectionCount(1, std::chrono::seconds(10)));
  // Sent under stream "a" with source "remote"; it must arrive renamed to "b" with its source
  // kept.
  peer.SendText(contracts::WriteJson(contracts::StreamEnvelopeToJson(
      contracts::MakeJsonStreamEnvelope("a", "Pose", Json::Value(Json::objectValue), "remote", ""), "")));
  const auto received = collector.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].streamName, "b");
  EXPECT_EQ(received[0].source, "remote");
  // The status is polled because it need not read "running" at the moment the envelope is
  // delivered.
  EXPECT_TRUE(WaitUntil(
      [&] { return BodyJson(client.Request("GET", "/__nuvesta/relays/r1"))["status"].asString() == "running"; }));
  EXPECT_EQ(BodyJson(client.Request("GET", "/__nuvesta/relays")).size(), 1u);

  // DELETE answers 204 with an empty body; after that both GET and DELETE answer 404
  // RelayNotFound.
  const PlainHttpResponse deleted = client.Request("DELETE", "/__nuvesta/relays/r1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  ExpectError(client.Request("GET", "/__nuvesta/relays/r1"), 404, "RelayNotFound", "Relay 'r1' does not exist");
  ExpectError(client.Request("DELETE", "/__nuvesta/relays/r1"), 404, "RelayNotFound", "Relay 'r1' does not exist");
}

TEST(ServerRelayRoutesTest, RefusedRelayRequestsAnswerWithTheirCodes) {
  auto heartbeats = MakeHeartbeatSink();
  NuvestaServer server(LoopbackServerOptions(heartbeats.BoundPort()));
  ASSERT_TRUE(server.Start());
  PlainHttpClient client(kLoopback, PortOf(server));

  // A JSON array and a body without the required fields are 400, persistent mode without durable
  // storage is 409 Conflict, and an ftp scheme is 400; no relay is left behind.
  EXPECT_EQ(client.Request("PUT", "/__nuvesta/relays/r1", {}, "[1]").status, 400);
  EXPECT_EQ(client.Request("PUT", "/__nuvesta/relays/r1", {}, R"({"sourceStreamName":"a"})").status, 400);
  ExpectError(client.Request("PUT", "/__nuvesta/relays/r1", {}, RelayBody("ws://127.0.0.1:9", "persistent")), 409,
              "Conflict", "Persistent stream relays require stateStorageMode=durable");
  EXPECT_EQ(client.Request("PUT", "/__nuvesta/relays/r1", {}, RelayBody("ftp://127.0.0.1:9", "ephemeral")).status,
            400);
  EXPECT_EQ(BodyJson(client.Request("GET", "/__nuvesta/relays")), Json::Value(Json::arrayValue));
}

// A server on 127.0.0.1 is not reached at 127.0.0.2: a relay from a server there at the same port reaches that
// server, while every spelling of the server's own address is a self-loop.
TEST(ServerRelayRoutesTest, AServerOnOneLoopbackAddressRelaysFromAnotherAtTheSamePort) {
  auto heartbeats = MakeHeartbeatSink();
  NuvestaServer server(LoopbackServerOptions(heartbeats.BoundPort()));
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(PortOf(server));
  FakeHttpServer other("127.0.0.2", PortOf(server));
  auto& peer = other.AcceptWebSockets("/ws/a");
  PlainHttpClient client(kLoopback, PortOf(server));

  struct Row {
    std::string host;
    int status;
    std::string message;  // of a refusal
  };
  const std::string selfLoop = "relay 'r' would create an exact self-loop";
  const std::vector<Row> rows = {
      {"127.0.0.2", 200, ""},          {"2130706434", 200, ""},        {"127.0.0.1", 409, selfLoop},
      {"localhost", 409, selfLoop},    {"2130706433", 409, selfLoop},  {"[::ffff:127.0.0.1]", 409, selfLoop},
  };
  // The same relay name "r" is PUT again for each accepted row, and each success expects one more
  // connection at the peer.
  std::size_t connections = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    Json::Value body(Json::objectValue);
    body["sourceBaseUri"] = "http://" + row.host + ":" + port;
    body["sourceStreamName"] = "a";
    body["mode"] = "ephemeral";
    const PlainHttpResponse answer = client.Request("PUT", "/__nuvesta/relays/r", {}, contracts::WriteJson(body));
    if (row.status != 200) {
      // Refused rows must answer with an error body carrying the row's status and message.
      ExpectError(answer, row.status, row.status == 409 ? "Conflict" : "InvalidEnvelope", row.message);
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(peer.WaitForConnectionCount(++connections, std::chrono::seconds(10)));
    EXPECT_TRUE(WaitUntil(
        [&] { return BodyJson(client.Request("GET", "/__nuvesta/relays/r"))["status"].asString() == "running"; }));
  }
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
