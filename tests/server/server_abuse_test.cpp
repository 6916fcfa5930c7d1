// A started server tried from outside as a careless user or an attacker would, each case with the answer a sound
// server gives. Each test starts its own server: ctest runs every case in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "server/published/published_registry.h"
#include "server/published/published_sinks.h"
#include "server/relays/stream_relay_manager.h"
#include "server/relays/stream_relay_records.h"
#include "tests/server/published_test_support.h"
#include "tests/server/server_test_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_websocket_peer.h"
#include "tests/support/raw_tcp_connection.h"
#include "tests/support/temporary_directory.h"
#include "web/limits.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using namespace std::chrono_literals;
using published_testing::MakeSinkBinding;
using test_support::PlainHttpRequest;
using test_support::SilentTcpListener;

constexpr const char* kSinkId = "vive-haptics-left";
constexpr const char* kConnectionTarget = "/__nuvesta/sinks/vive-haptics-left/connection";

std::string ConnectionBody(const std::string& attachUrl, const std::string& path) {
  Json::Value body(Json::objectValue);
  body["sourceAttachUrl"] = attachUrl;
  body["path"] = path;
  return contracts::WriteJson(body);
}

contracts::StreamEnvelope ProbeEnvelope(int sample) {
  Json::Value payload(Json::objectValue);
  payload["sample"] = sample;
  return contracts::MakeJsonStreamEnvelope("probe", "TrackedPoseFrame", payload);
}

class ServerAbuseTest : public StartedServerTest {
 protected:
  using StartedServerTest::StartedServerTest;

  // A haptic source "glove" without a server URL of its own, and the sink kSinkId that it may feed.
  void PublishGloveAndSink() {
    server_->PublishSource(published_testing::MakeSourceBinding("glove", "Glove", "/glove", "/glove/buzz",
                                                                "glove-buzz", "HapticCommandValue"),
                           "");
    server_->PublishSink(MakeSinkBinding(kSinkId, "vive-left-haptic"));
  }

  // True when /health answers 200 on a fresh connection within a short deadline.
  bool HealthAnswersPromptly() {
    try {
      return PlainHttpRequest(kLoopback, port_, "GET", "/health", {}, {}, 5s).status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // True when a new stream subscription opens and receives what is published, within a short deadline.
  bool StreamSubscriptionWorks() {
    WebSocketTestPeer peer(kLoopback, port_, "/ws/probe", {.timeout = 5000ms});
    int sample = 0;
    return WaitUntil(
        [&] {
          server_->PublishStream(ProbeEnvelope(++sample));
          return peer.Read(50ms).has_value();
        },
        5s);
  }
};

std::string SinkConnectionTarget(const std::string& sinkId) { return "/__nuvesta/sinks/" + sinkId + "/connection"; }

// An answer and how long it took.
struct TimedAnswer {
  int status = 0;
  std::string body;
  std::chrono::steady_clock::duration took{};
};

// Sends the request on a thread of its own; a connection that the stopping server drops answers status 0.
std::future<TimedAnswer> SendLater(std::uint16_t port, const std::string& method, const std::string& target,
                                   const std::string& body) {
  return std::async(std::launch::async, [=] {
    const auto began = std::chrono::steady_clock::now();
    TimedAnswer answer;
    try {
      const PlainHttpResponse response = PlainHttpRequest(kLoopback, port, method, target, {}, body, 30s);
      answer.status = response.status;
      answer.body = response.body;
    } catch (const std::runtime_error&) {
      // The server stopped under this request.
    }
    answer.took = std::chrono::steady_clock::now() - began;
    return answer;
  });
}

// Sink connects to a peer that accepts and never answers held every remote work thread, so that every other sink
// change, the disconnect included, answered 503; a second connect of a sink queued behind the first for its whole
// attach time-out; and each pending attach held the server's stop for its time-out.
TEST_F(ServerAbuseTest, PendingAttachesToASilentPeerHoldNeitherDisconnectsNorTheStop) {
  test_support::FakeHttpServer silent;
  silent.SetHandler([](const test_support::RecordedRequest&) {
    return test_support::CannedResponse{.action = test_support::CannedResponse::Action::NeverAnswer};
  });
  const std::string body = ConnectionBody(silent.BaseUrl() + "/__nuvesta/publishers/x/attach", "/a");
  constexpr std::size_t kSinks = web::limits::kMaxRemoteWorkThreads;
  std::vector<std::future<TimedAnswer>> pending;
  for (std::size_t i = 0; i <= kSinks; ++i) {
    server_->PublishSink(MakeSinkBinding("s" + std::to_string(i), "s-haptic"));
  }
  for (std::size_t i = 0; i < kSinks; ++i) {
    pending.push_back(SendLater(port_, "PUT", SinkConnectionTarget("s" + std::to_string(i)), body));
  }
  ASSERT_TRUE(silent.WaitForRequestCount(kSinks, 20s));

  // Every remote work thread waits on the silent peer: one more connect is refused, a disconnect is not.
  const PlainHttpResponse busy = Request("PUT", SinkConnectionTarget("s" + std::to_string(kSinks)), body);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(BodyJson(busy)["error"]["code"], "ServerBusy");
  const PlainHttpResponse idleDisconnect = Request("DELETE", SinkConnectionTarget("s" + std::to_string(kSinks)));
  EXPECT_EQ(idleDisconnect.status, 200) << idleDisconnect.body;

  // A disconnect cancels the sink's pending connect instead of waiting for it.
  const PlainHttpResponse disconnected = Request("DELETE", SinkConnectionTarget("s0"));
  EXPECT_EQ(disconnected.status, 200) << disconnected.body;
  EXPECT_EQ(BodyJson(disconnected)["status"], "unbound");
  const TimedAnswer superseded = pending[0].get();
  EXPECT_EQ(superseded.status, 409) << superseded.body;
  EXPECT_EQ(contracts::ParseJson(superseded.body)["error"]["message"],
            "Sink 's0' was changed again while this connection was being made; the later change holds.");
  EXPECT_LT(superseded.took, 5s) << "the connect waited for its attach time-out";

  // A second connect of one sink replaces the first rather than queueing behind it.
  std::future<TimedAnswer> second;
  ASSERT_TRUE(WaitUntil([&] {
    // Refused at once while the thread that the first disconnect freed is settling: then try again.
    second = SendLater(port_, "PUT", SinkConnectionTarget("s1"), body);
    return second.wait_for(200ms) == std::future_status::timeout;
  }));
  const TimedAnswer replaced = pending[1].get();
  EXPECT_EQ(replaced.status, 409) << replaced.body;
  EXPECT_LT(replaced.took, 5s);
  ASSERT_TRUE(silent.WaitForRequestCount(kSinks + 1, 20s));

  EXPECT_TRUE(HealthAnswersPromptly());
  EXPECT_TRUE(StreamSubscriptionWorks());
  const auto stopBegan = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopBegan, 1s) << "the stop waited for pending attaches";
  for (std::size_t i = 2; i < kSinks; ++i) {
    EXPECT_NE(pending[i].get().status, 200);
  }
  EXPECT_NE(second.get().status, 200);
}

std::string PoseBody(const std::string& streamName, const std::string& sourceText) {
  return R"({"streamName":")" + streamName + R"(","payloadType":"TrackedPoseFrame","source":")" + sourceText +
         R"(","payload":{"x":1}})";
}

// Envelopes go out in WebSocket text frames; one that was taken in with invalid UTF-8 dropped every subscriber of
// its stream, and a name with it made the inventory unreadable.
TEST_F(ServerAbuseTest, TextThatIsNotUtf8IsRefusedAndSubscribersStay) {
  WebSocketTestPeer subscriber(kLoopback, port_, "/ws/vive-head-pose");
  const std::string stateBody = R"({"stateName":"lamp","payloadType":"Lamp","expectedStateVersion":0,"payload":{"a":"x)"
                                "\xFF\xFE"
                                R"("}})";
  const struct {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    const char* code;
    const char* message;
  } cases[] = {
      {"raw bytes in an envelope", "POST", "/stream/vive-head-pose", PoseBody("vive-head-pose", "x\xFF\xFEy"),
       "InvalidEnvelope", "Request body is not valid UTF-8"},
      {"an escaped lone surrogate", "POST", "/stream/vive-head-pose", PoseBody("vive-head-pose", "\\udc00"),
       "InvalidEnvelope", "Request body is not valid UTF-8"},
      {"raw bytes in a state", "PUT", "/state/lamp", stateBody, "InvalidEnvelope", "Request body is not valid UTF-8"},
      {"a stream name", "POST", "/stream/%FF", PoseBody("\xFF", "x"), "BadRequest",
       "The decoded request path is not valid UTF-8."},
      {"a state socket name", "GET", "/ws/state/%C3", "", "BadRequest", "The decoded request path is not valid UTF-8."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    ExpectError(Request(row.method, row.target, row.body), 400, row.code, row.message);
  }

  ASSERT_EQ(Request("POST", "/stream/vive-head-pose", PoseBody("vive-head-pose", "\xC3\xA9")).status, 200);
  const std::optional<test_support::WebSocketTestMessage> delivered = subscriber.Read();
  ASSERT_TRUE(delivered.has_value()) << "the subscriber was dropped";
  EXPECT_EQ(BodyJson({200, {}, delivered->data})["source"], "\xC3\xA9");
  const PlainHttpResponse inventory = Request("GET", "/__nuvesta/inventory");
  EXPECT_NO_THROW(BodyJson(inventory)) << inventory.body;
}

// The router's own refusals were plain text without CORS headers, which a page cannot read.
TEST_F(ServerAbuseTest, UnknownRoutesAndMethodsAnswerJsonWithCorsHeaders) {
  const PlainHttpResponse unknown = Request("GET", "/helth");
  ExpectError(unknown, 404, "NotFound", "No route serves GET /helth.");
  EXPECT_EQ(unknown.Header("Access-Control-Allow-Origin"), "*");

  const PlainHttpResponse wrongMethod = Request("DELETE", "/health");
  ExpectError(wrongMethod, 405, "MethodNotAllowed", "DELETE /health is not allowed; allowed: GET.");
  EXPECT_EQ(wrongMethod.Header("Allow"), "GET");
  EXPECT_EQ(wrongMethod.Header("Access-Control-Allow-Origin"), "*");
}

// The connection's own refusals of requests it cannot read carried no CORS headers, so a page saw only a failed fetch.
TEST_F(ServerAbuseTest, RequestsTooLargeOrMalformedAreRefusedWithCorsHeaders) {
  const struct {
    std::string request;
    const char* status;
    const char* code;
  } cases[] = {
      {"POST /stream/s HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(web::limits::kMaxRequestBodyBytes + 1) +
           "\r\n\r\n",
       "413", "PayloadTooLarge"},
      {"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(web::limits::kMaxRequestHeaderBytes, 'h') +
           "\r\n\r\n",
       "431", "RequestHeaderFieldsTooLarge"},
      {"GET /health HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", "400", "BadRequest"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.status);
    test_support::RawTcpConnection connection(port_);
    connection.Send(row.request);
    ASSERT_TRUE(connection.ReceiveUntil("", 10s)) << connection.Received();
    EXPECT_TRUE(connection.Received().starts_with(std::string("HTTP/1.1 ") + row.status)) << connection.Received();
    EXPECT_NE(connection.Received().find(std::string(R"("code":")") + row.code + '"'), std::string::npos);
    EXPECT_NE(connection.Received().find("Access-Control-Allow-Origin: *"), std::string::npos);
  }
}

// A local source reached through an address that the listener does not serve (::1 for a server on 127.0.0.1) was
// relayed from that address, which faulted forever.
TEST_F(ServerAbuseTest, ALocalAttachThroughAnotherLoopbackAddressRelaysFromThisServer) {
  PublishGloveAndSink();
  const std::string attachUrl = "http://[::1]:" + std::to_string(port_) + "/__nuvesta/publishers/glove/attach";
  const PlainHttpResponse connected = Request("PUT", kConnectionTarget, ConnectionBody(attachUrl, "/glove/buzz"));
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(BodyJson(connected)["serverUrl"], server_->BaseUrl());
  EXPECT_TRUE(WaitUntil([&] { return BodyJson(Request("GET", kConnectionTarget))["status"] == "running"; }));
}

std::string RelayBody(const std::string& sourceBaseUri, const std::string& from, const std::string& to) {
  Json::Value body(Json::objectValue);
  body["sourceBaseUri"] = sourceBaseUri;
  body["sourceStreamName"] = from;
  body["destinationStreamName"] = to;
  body["mode"] = "ephemeral";
  return contracts::WriteJson(body);
}

// Two relays of one server feeding each other sent one envelope round for ever; only an exact self-loop was refused.
TEST_F(ServerAbuseTest, RelaysThatWouldCloseACycleOnThisServerAreRefused) {
  const std::string self = server_->BaseUrl();
  const std::string alias = "http://localhost:" + std::to_string(port_);
  ASSERT_EQ(Request("PUT", "/__nuvesta/relays/loop1", RelayBody(self, "la", "lb")).status, 200);
  ASSERT_EQ(Request("PUT", "/__nuvesta/relays/chain", RelayBody(alias, "lb", "lc")).status, 200);
  ExpectError(Request("PUT", "/__nuvesta/relays/loop2", RelayBody(self, "lb", "la")), 409, "Conflict",
              "relay 'loop2' would close the relay cycle lb -> la -> lb on this server");
  ExpectError(Request("PUT", "/__nuvesta/relays/loop3", RelayBody(alias, "lc", "la")), 409, "Conflict",
              "relay 'loop3' would close the relay cycle lc -> la -> lb -> lc on this server");
  // Replacing the relay that closes the cycle with one that does not is allowed, and so is another server's stream.
  EXPECT_EQ(Request("PUT", "/__nuvesta/relays/chain", RelayBody(self, "lb", "ld")).status, 200);
  EXPECT_EQ(Request("PUT", "/__nuvesta/relays/loop3", RelayBody(self, "lc", "la")).status, 200);
  EXPECT_EQ(Request("PUT", "/__nuvesta/relays/remote", RelayBody("http://127.0.0.1:9", "lb", "la")).status, 200);
}

// Relays and sink attaches reached link-local and cloud-metadata addresses, and retried them for ever.
TEST_F(ServerAbuseTest, RelayAndAttachTargetsAtSpecialPurposeAddressesAreRefused) {
  PublishGloveAndSink();
  const struct {
    const char* host;
    const char* named;
  } cases[] = {
      {"169.254.169.254", "link-local address 169.254.169.254"}, {"[fe80::1]", "link-local address fe80::1"},
      {"0.0.0.0", "unspecified address 0.0.0.0"},                 {"[::]", "unspecified address ::"},
      {"255.255.255.255", "broadcast address 255.255.255.255"},   {"224.0.0.251", "multicast address 224.0.0.251"},
      {"[ff02::1]", "multicast address ff02::1"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    const std::string base = std::string("http://") + row.host + ":80";
    ExpectError(Request("PUT", "/__nuvesta/relays/r", RelayBody(base, "a", "b")), 400, "InvalidEnvelope",
                std::string("stream relay sourceBaseUri names the ") + row.named +
                    ", which this server does not connect to");
    ExpectError(Request("PUT", kConnectionTarget, ConnectionBody(base + "/__nuvesta/publishers/x/attach", "/a")), 400,
                "InvalidEnvelope",
                std::string("sourceAttachUrl names the ") + row.named + ", which this server does not connect to");
  }
  EXPECT_EQ(BodyJson(Request("GET", "/__nuvesta/relays")).size(), 0u);
}

// A name is judged by what it resolves to: "0" is no address literal, but resolves to 0.0.0.0, which Linux connects
// to this machine (so the test sends nothing beyond loopback either way). An attach finds it when it connects; a
// relay is refused before it is stored.
TEST_F(ServerAbuseTest, TargetsThatResolveToSpecialPurposeAddressesAreNotConnectedTo) {
  PublishGloveAndSink();
  test_support::FakeHttpServer attachPeer;
  const PlainHttpResponse attach = Request(
      "PUT", kConnectionTarget,
      ConnectionBody("http://0:" + std::to_string(attachPeer.Port()) + "/__nuvesta/publishers/glove/attach", "/glove/buzz"));
  EXPECT_EQ(attach.status, 409) << attach.body;
  EXPECT_NE(BodyJson(attach)["error"]["message"].asString().find("resolves only to link-local, unspecified, broadcast"),
            std::string::npos)
      << attach.body;
  EXPECT_TRUE(attachPeer.Requests().empty());

  ExpectError(Request("PUT", "/__nuvesta/relays/through-zero", RelayBody("http://0:" + std::to_string(port_), "la", "lb")),
              400, "InvalidEnvelope",
              "stream relay sourceBaseUri host 0 resolves to the unspecified address 0.0.0.0, which this server does "
              "not connect to");
  EXPECT_EQ(BodyJson(Request("GET", "/__nuvesta/relays")).size(), 0u);
}

// A thousand relays to a closed port were created in about a second, each with threads of its own.
TEST_F(ServerAbuseTest, RelaysBeyondTheCapAreRefused) {
  const auto put = [&](const std::string& name) {
    return Request("PUT", "/__nuvesta/relays/" + name, RelayBody("http://127.0.0.1:9", "s-" + name, "d-" + name));
  };
  for (std::size_t i = 0; i < StreamRelayManager::kMaxStreamRelays; ++i) {
    ASSERT_EQ(put("r" + std::to_string(i)).status, 200) << i;
  }
  ExpectError(put("one-more"), 409, "Conflict",
              "This server already runs 256 stream relays, the most it runs; delete one before adding relay 'one-more'");
  EXPECT_EQ(put("r7").status, 200) << "replacing a relay adds none";
  ASSERT_EQ(Request("DELETE", "/__nuvesta/relays/r0").status, 204);
  EXPECT_EQ(put("one-more").status, 200);
  EXPECT_TRUE(HealthAnswersPromptly());
}

std::string StateWriteBody(const std::string& stateName, const std::string& payloadJson, std::int64_t expectedVersion,
                           const std::string& payloadType = "NuvestaStreamRelaySet") {
  return R"({"stateName":")" + stateName + R"(","payloadType":")" + payloadType + R"(","expectedStateVersion":)" +
         std::to_string(expectedVersion) + R"(,"payload":)" + payloadJson + "}";
}

// A relay set that a start can load, unlike the one the server writes itself.
constexpr const char* kStoredRelaySet =
    R"({"relays":[{"relayName":"a","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"s"}]})";

// A program's own server keeps its states in memory and never reads the relay set, so it stores one as any state:
// refusing it answered 409 to a write that the set's checks pass. The checks still hold, with their errors.
TEST_F(ServerAbuseTest, AServerWithoutDurableStorageStoresACheckedRelaySetAndRunsNoneOfIt) {
  const std::string target = std::string("/state/") + kRelaySetStateName;
  const PlainHttpResponse created = Request("POST", target + "/get-or-init", StateWriteBody(kRelaySetStateName, kStoredRelaySet, 0));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(BodyJson(created)["payload"], contracts::ParseJson(kStoredRelaySet));
  const std::string changed =
      R"({"relays":[{"relayName":"b","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"t","mode":"persistent"}]})";
  EXPECT_EQ(Request("PUT", target, StateWriteBody(kRelaySetStateName, changed, 0)).status, 200);
  EXPECT_EQ(BodyJson(Request("GET", "/__nuvesta/relays")).size(), 0u);

  const std::string weird =
      R"({"relays":[{"relayName":"b","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"t","mode":"weird"}]})";
  EXPECT_EQ(Request("PUT", target, StateWriteBody(kRelaySetStateName, weird, 1, "Anything")).status, 200);
  const std::string loop = R"({"relays":[{"relayName":"l","sourceBaseUri":")" + server_->BaseUrl() +
                           R"(","sourceStreamName":"t"}]})";
  ExpectError(Request("PUT", target, StateWriteBody(kRelaySetStateName, loop, 2)), 409, "Conflict",
              "relay 'l' would create an exact self-loop");
  EXPECT_EQ(BodyJson(Request("GET", target))["stateVersion"], 2);
}

// Keeps the snapshot directory from before the server starts until after it is gone.
struct SnapshotDirectory {
  test_support::TemporaryDirectory snapshots{"nuvesta-abuse"};
};

class DurableServerAbuseTest : protected SnapshotDirectory, public ServerAbuseTest {
 protected:
  DurableServerAbuseTest()
      : ServerAbuseTest([this](NuvestaServerOptions& options) {
          options.runtime.stateStorageMode = StateStorageMode::Durable;
          options.runtime.stateSnapshotDir = snapshots.Path().string();
        }) {}

  std::int64_t RelaySetVersion() {
    return BodyJson(Request("GET", std::string("/state/") + kRelaySetStateName))["stateVersion"].asInt64();
  }
};

// Changing the stored relay set through the state routes made the sink's disconnect fail on its version after it
// had already forgotten the connection: a second disconnect said "unbound" while the relay still fed the sink.
TEST_F(DurableServerAbuseTest, ADisconnectRemovesTheRelayWhateverTheStoredSetsVersion) {
  PublishGloveAndSink();
  const std::string relay = "/__nuvesta/relays/" + PublishedSinkRelayName(kSinkId);
  ASSERT_EQ(Request("PUT", kConnectionTarget,
                    ConnectionBody(PublishedSourceAttachUrl(server_->BaseUrl(), "glove"), "/glove/buzz"))
                .status,
            200);
  ASSERT_EQ(Request("PUT", std::string("/state/") + kRelaySetStateName,
                    StateWriteBody(kRelaySetStateName, kStoredRelaySet, RelaySetVersion()))
                .status,
            200);

  const PlainHttpResponse disconnected = Request("DELETE", kConnectionTarget);
  ASSERT_EQ(disconnected.status, 200) << disconnected.body;
  EXPECT_EQ(BodyJson(disconnected)["status"], "unbound");
  EXPECT_EQ(Request("GET", relay).status, 404) << "the relay still feeds the sink";
}

// A relay set that the next start cannot load made the server unstartable until someone edited the file.
TEST_F(DurableServerAbuseTest, ARelaySetTheNextStartCouldNotLoadIsRefused) {
  const std::string target = std::string("/state/") + kRelaySetStateName;
  const std::int64_t version = RelaySetVersion();
  const struct {
    const char* payload;
    const char* message;
  } cases[] = {
      {R"({"relays":"oops"})", "stream relay persistent state must contain a JSON array 'relays'"},
      {R"({"relays":[{"relayName":"a","sourceBaseUri":"ftp://x","sourceStreamName":"s"}]})", ""},
      {R"({"relays":[{"relayName":"a","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"s"},)"
       R"({"relayName":"a","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"t"}]})",
       "Duplicate stream relay name 'a' across startup config and persisted runtime relays"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.payload);
    for (const char* method : {"PUT", "POST"}) {
      const PlainHttpResponse refused =
          Request(method, std::string(method) == "PUT" ? target : target + "/get-or-init",
                  StateWriteBody(kRelaySetStateName, row.payload, version));
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_EQ(BodyJson(refused)["error"]["code"], "InvalidEnvelope");
      if (*row.message != '\0') {
        EXPECT_EQ(BodyJson(refused)["error"]["message"], row.message);
      }
    }
  }
  EXPECT_EQ(RelaySetVersion(), version);
  // What the next start loads is stored, whatever else an entry says or the write's payload type.
  const std::string withMode =
      R"({"relays":[{"relayName":"a","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"s","mode":"weird"}]})";
  EXPECT_EQ(Request("PUT", target, StateWriteBody(kRelaySetStateName, withMode, version, "Anything")).status, 200);
  EXPECT_EQ(BodyJson(Request("GET", "/__nuvesta/relays/a"))["origin"], "persistent");
}

// Writing the stored relay set through the state routes skipped the checks of a relay PUT (a cycle, a self-loop,
// thousands of relays ran after a restart) and left the relay manager on the old version, so that no persistent
// relay could be added or deleted until a restart.
TEST_F(DurableServerAbuseTest, TheStoredRelaySetIsCheckedLikeARelayPutAndFollowedWhenWritten) {
  const std::string target = std::string("/state/") + kRelaySetStateName;
  const std::string own = server_->BaseUrl();
  std::string many = R"({"relays":[)";
  for (int i = 0; i < 2000; ++i) {
    many += std::string(i == 0 ? "" : ",") + R"({"relayName":"r)" + std::to_string(i) +
            R"(","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"s)" + std::to_string(i) + R"("})";
  }
  many += "]}";
  const struct {
    const char* what;
    std::string payload;
    std::string message;
  } refused[] = {
      {"a cycle",
       R"({"relays":[{"relayName":"c1","sourceBaseUri":")" + own + R"(","sourceStreamName":"a","destinationStreamName":"b"},)" +
           R"({"relayName":"c2","sourceBaseUri":")" + own + R"(","sourceStreamName":"b","destinationStreamName":"a"}]})",
       "relay 'c2' would close the relay cycle b -> a -> b on this server"},
      {"a self-loop by another spelling",
       R"({"relays":[{"relayName":"l","sourceBaseUri":"http://[::ffff:127.0.0.1]:)" + std::to_string(port_) +
           R"(","sourceStreamName":"a"}]})",
       "relay 'l' would create an exact self-loop"},
      {"2000 relays", many,
       "This server already runs 256 stream relays, the most it runs; delete one before adding relay 'r256'"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    const PlainHttpResponse answer =
        Request("PUT", target, StateWriteBody(kRelaySetStateName, row.payload, RelaySetVersion()));
    ExpectError(answer, 409, "Conflict", row.message);
  }
  EXPECT_EQ(RelaySetVersion(), 0);

  ASSERT_EQ(Request("PUT", target, StateWriteBody(kRelaySetStateName, kStoredRelaySet, RelaySetVersion())).status,
            200);
  const Json::Value stored = BodyJson(Request("GET", "/__nuvesta/relays/a"));
  EXPECT_EQ(stored["origin"], "persistent");
  EXPECT_EQ(stored["sourceBaseUri"], "http://127.0.0.1:9");
  const std::string persistent = R"({"mode":"persistent","sourceBaseUri":"http://127.0.0.1:9","sourceStreamName":"p"})";
  EXPECT_EQ(Request("PUT", "/__nuvesta/relays/p", persistent).status, 200);
  EXPECT_EQ(Request("DELETE", "/__nuvesta/relays/a").status, 204);
  const Json::Value relays = BodyJson(Request("GET", target))["payload"]["relays"];
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]["relayName"], "p");
}

// A persistent relay whose set could not be written stayed registered, "connecting" for ever without a worker.
TEST_F(DurableServerAbuseTest, ARelayWhoseSetCannotBeWrittenLeavesNothingBehind) {
  test_support::FakeHttpServer source;
  test_support::FakeWebSocketPeer& sourceStream = source.AcceptWebSockets("/ws/s");
  const auto persistentBody = [&](const std::string& stream) {
    Json::Value body(Json::objectValue);
    body["sourceBaseUri"] = source.BaseUrl();
    body["sourceStreamName"] = stream;
    body["mode"] = "persistent";
    return contracts::WriteJson(body);
  };
  ASSERT_EQ(Request("PUT", "/__nuvesta/relays/kept", persistentBody("k")).status, 200);

  // The snapshot directory becomes a file: every later write fails, even for root.
  std::filesystem::remove_all(snapshots.Path());
  std::ofstream(snapshots.Path()) << "not a directory";

  for (const char* name : {"added", "kept"}) {
    SCOPED_TRACE(name);
    const PlainHttpResponse failed = Request("PUT", std::string("/__nuvesta/relays/") + name, persistentBody("s"));
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(BodyJson(failed)["error"]["code"], "PersistenceError");
  }
  const Json::Value relays = BodyJson(Request("GET", "/__nuvesta/relays"));
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0]["relayName"], "kept");
  EXPECT_EQ(relays[0]["sourceStreamName"], "k");
  // The workers of both failed relays were stopped: every connection to their stream has ended.
  EXPECT_TRUE(sourceStream.WaitForEndedConnectionCount(sourceStream.ConnectionCount(), 20s));
}

// A state name too long for a snapshot file failed every write with an opaque 500.
TEST_F(DurableServerAbuseTest, AStateNameTooLongForASnapshotFileIsRefusedUpFront) {
  const std::string longest(82, 'n');
  const std::string tooLong(83, 'n');
  const auto stateBody = [](const std::string& name) {
    return R"({"stateName":")" + name + R"(","payloadType":"Lamp","payload":{"on":true}})";
  };
  EXPECT_EQ(Request("POST", "/state/" + longest + "/get-or-init", stateBody(longest)).status, 200);
  ExpectError(Request("POST", "/state/" + tooLong + "/get-or-init", stateBody(tooLong)), 400, "InvalidEnvelope",
              "stateName is 83 bytes long; a durable server keeps names of at most 82 bytes");
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
