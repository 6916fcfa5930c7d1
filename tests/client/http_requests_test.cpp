#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "contracts/url_helpers.h"
#include "tests/client/failure_text.h"
#include "tests/client/test_envelopes.h"
#include "tests/support/fake_http_server.h"

namespace nuvesta::distributed::runtime::client {
namespace {

using namespace std::chrono_literals;
using distributed::test_support::CannedResponse;
using distributed::test_support::FakeHttpServer;
using distributed::test_support::RecordedRequest;
using test_support::CameraEnvelope;
using test_support::FailureOf;
using test_support::PoseEnvelope;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::int64_t kTimeoutMs = 10000;
constexpr auto kGenerous = 10s;
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kStreamFrame[] = "application/vnd.nuvesta.stream";
constexpr char kTimestamp[] = "2026-03-05T07:04:09Z";

NuvestaHttpRequest Request(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                           std::unordered_map<std::string, std::string> headers = {}) {
  return NuvestaHttpRequest{std::move(method), std::move(path), std::move(body), std::move(headers)};
}

contracts::StreamEnvelope Stamped(contracts::StreamEnvelope envelope) {
  envelope.timestamp = kTimestamp;
  return envelope;
}

std::vector<std::string> HeaderValues(const RecordedRequest& request, const std::string& lowerName) {
  std::vector<std::string> values;
  for (const auto& [name, value] : request.headers) {
    if (contracts::ToLowerAscii(name) == lowerName) {
      values.push_back(value);
    }
  }
  return values;
}

// A stream frame body, read back with the contracts' reader, as its JSON form and its payload bytes.
std::string DescribeFrame(const std::string& body) {
  const contracts::StreamEnvelope envelope = contracts::DecodeStreamFrame(body.data(), body.size());
  std::string bytes;
  for (std::uint8_t byte : envelope.binaryPayload.value().bytes) {
    bytes += std::to_string(byte) + " ";
  }
  return contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "")) + " bytes: " + bytes;
}

std::string AsSent(const std::string& body) { return body; }

struct RequestCase {
  std::string name;
  // Calls the client; `other` is the base URL of a second server.
  std::function<void(const NuvestaClient& client, const std::string& other)> call;
  bool reachesOther;
  std::string method;
  std::string target;
  std::vector<std::string> contentTypes;  // every Content-Type field sent, whatever its case
  std::vector<std::pair<std::string, std::string>> otherHeaders;
  std::function<std::string(const std::string&)> describeBody;
  std::string body;
};

class ClientRequests : public ::testing::Test {
 protected:
  FakeHttpServer server_;
  FakeHttpServer other_;
};

TEST_F(ClientRequests, SendWhatEachCallAsksFor) {
  const std::string poseJson =
      R"({"payload":{"x":1.5},"payloadKind":"json","payloadType":"TrackedPoseFrame","source":"nuvesta-client",)"
      R"("streamName":"pose","timestamp":"2026-03-05T07:04:09Z"})";
  const std::string cameraJson =
      R"({"contentType":"image/png","payloadKind":"binary","payloadMetadata":{"width":2},)"
      R"("payloadType":"ViveCameraFrame","source":"camera-source","streamName":"cam",)"
      R"("timestamp":"2026-03-05T07:04:09Z"} bytes: 137 80 78 71 0 255 )";
  const std::vector<RequestCase> cases = {
      {"RelativePathGainsSlash", [](auto& c, auto&) { c.SendHttp(Request("GET", "health")); }, false, "GET",
       "/health", {}, {}, AsSent, ""},
      {"BodyIsJsonByDefault", [](auto& c, auto&) { c.SendHttp(Request("post", "/state/s", R"({"a":1})")); },
       false, "POST", "/state/s", {kJson}, {}, AsSent, R"({"a":1})"},
      {"ContentTypeInAnyCaseSentOnce",
       [](auto& c, auto&) {
         c.SendHttp(Request("Put", "/x", "hi", {{"CONTENT-type", "text/plain"}, {"X-Trace", "7"}}));
       },
       false, "PUT", "/x", {"text/plain"}, {{"X-Trace", "7"}}, AsSent, "hi"},
      {"ContentTypeWithoutBody",
       [](auto& c, auto&) { c.SendHttp(Request("delete", "/y", std::nullopt, {{"content-type", "a/b"}})); },
       false, "DELETE", "/y", {"a/b"}, {}, AsSent, ""},
      {"QueryRightAfterAuthority",
       [this](auto& c, auto&) { c.SendHttp(Request("GET", server_.BaseUrl() + "?q=1#f")); }, false, "GET",
       "/?q=1", {}, {}, AsSent, ""},
      {"AbsoluteWebSocketUrlReachesAnotherPort",
       [](auto& c, auto& other) { c.SendHttp(Request("PATCH", "ws" + other.substr(4) + "/elsewhere?x=1", "{}")); },
       true, "PATCH", "/elsewhere?x=1", {kJson}, {}, AsSent, "{}"},
      {"JsonEnvelopeWithClientNameAsSource",
       [](auto& c, auto&) { c.PublishStream(Stamped(PoseEnvelope("pose"))); }, false, "POST", "/stream/pose",
       {kJson}, {}, AsSent, poseJson},
      {"BinaryEnvelopeAsOneFrame", [](auto& c, auto&) { c.PublishStream(CameraEnvelope("cam")); }, false, "POST",
       "/stream/cam", {kStreamFrame}, {}, DescribeFrame, cameraJson},
      {"StreamNameWithSpace", [](auto& c, auto&) { c.PublishStream(PoseEnvelope("head pose")); }, false, "POST",
       "/stream/head%20pose", {kJson}, {}, nullptr, ""},
      {"StreamNameWithSlash", [](auto& c, auto&) { c.PublishStream(CameraEnvelope("a/b")); }, false, "POST",
       "/stream/a%2Fb", {kStreamFrame}, {}, nullptr, ""},
  };
  const auto client = NuvestaClient::Create(server_.BaseUrl() + "/ignored/prefix", "", kTimeoutMs);
  for (const RequestCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeHttpServer& target = testCase.reachesOther ? other_ : server_;
    const std::size_t before = target.Requests().size();
    ASSERT_EQ(FailureOf([&] { testCase.call(*client, other_.BaseUrl()); }), "no exception");
    const std::vector<RecordedRequest> requests = target.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, testCase.method);
    EXPECT_EQ(sent.target, testCase.target);
    EXPECT_EQ(HeaderValues(sent, "content-type"), testCase.contentTypes);
    for (const auto& [name, value] : testCase.otherHeaders) {
      EXPECT_EQ(sent.Header(name), value) << name;
    }
    if (testCase.describeBody) {
      EXPECT_EQ(testCase.describeBody(sent.body), testCase.body);
    }
  }
  EXPECT_EQ(other_.Requests().size(), 1u);
}

TEST_F(ClientRequests, EmptyClientNameStampsSourceAndTimestampOfEnvelopesWithout) {
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "", kTimeoutMs);
  client->PublishStream(PoseEnvelope("pose"));
  const Json::Value body = contracts::ParseJsonObject(server_.Requests().at(0).body);
  EXPECT_EQ(body["source"].asString(), "nuvesta-client");
  EXPECT_EQ(body["timestamp"].asString().size(), 20u);

  const auto named = NuvestaClient::Create(server_.BaseUrl(), "vive-publisher", kTimeoutMs);
  named->PublishStream(PoseEnvelope("pose"));
  EXPECT_EQ(contracts::ParseJsonObject(server_.Requests().at(1).body)["source"].asString(), "vive-publisher");
}

TEST_F(ClientRequests, SendHttpReturnsEveryStatusWhilePublishingWantsTwoHundred) {
  server_.EnqueueResponse({404, {{"X-Reply", "yes"}}, R"({"error":{"code":"NotFound"}})"});
  server_.EnqueueResponse({400, {}, R"({"error":{"code":"InvalidEnvelope"}})"});
  server_.EnqueueResponse({204, {}, ""});
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);

  const NuvestaHttpResponse response = client->SendHttp(Request("GET", "/missing"));
  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(response.body, R"({"error":{"code":"NotFound"}})");
  EXPECT_EQ(response.headers.at("x-reply"), "yes");

  EXPECT_EQ(FailureOf([&] { client->PublishStream(PoseEnvelope("head pose")); }),
            "client 0: Stream POST failed for 'head pose' with HTTP 400");
  EXPECT_EQ(FailureOf([&] { client->PublishStream(PoseEnvelope("pose")); }),
            "client 0: Stream POST failed for 'pose' with HTTP 204");
}

std::vector<contracts::StreamEnvelope> RoundOfStreams(int streams, int round) {
  std::vector<contracts::StreamEnvelope> envelopes;
  for (int stream = 0; stream < streams; ++stream) {
    envelopes.push_back(PoseEnvelope("s" + std::to_string(stream), round));
  }
  return envelopes;
}

// Every stream's envelopes came in round order 0, 1, ... on one connection of the bounded set.
void ExpectEachStreamInOrderOnOneConnection(const std::vector<RecordedRequest>& requests, int streams, int rounds) {
  std::map<std::string, std::vector<double>> seenRounds;
  std::map<std::string, std::set<std::size_t>> connections;
  std::set<std::size_t> allConnections;
  for (const RecordedRequest& request : requests) {
    seenRounds[request.target].push_back(contracts::ParseJsonObject(request.body)["payload"]["x"].asDouble());
    connections[request.target].insert(request.connection);
    allConnections.insert(request.connection);
  }
  std::vector<double> expectedRounds;
  for (int round = 0; round < rounds; ++round) {
    expectedRounds.push_back(round);
  }
  ASSERT_EQ(seenRounds.size(), static_cast<std::size_t>(streams));
  for (const auto& [target, seen] : seenRounds) {
    EXPECT_EQ(seen, expectedRounds) << target;
    EXPECT_EQ(connections[target].size(), 1u) << target;
  }
  EXPECT_LE(allConnections.size(), NuvestaClient::kMaxPublishConnections);
  EXPECT_GT(allConnections.size(), 1u);
}

// Many streams at once: each stream keeps its order and its one connection, the connections stay bounded, and
// the first failure in the caller's order is the one reported, after every envelope was sent.
TEST_F(ClientRequests, PublishStreamsKeepsEachStreamInOrderOnItsOwnConnection) {
  server_.SetHandler([](const RecordedRequest& request) {
    return CannedResponse{request.target.rfind("/stream/bad", 0) == 0 ? 400 : 200};
  });
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);
  constexpr int kStreams = 20;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    client->PublishStreams(RoundOfStreams(kStreams, round));
  }
  ExpectEachStreamInOrderOnOneConnection(server_.Requests(), kStreams, kRounds);

  const std::size_t sentBefore = server_.Requests().size();
  EXPECT_EQ(FailureOf([&] {
              client->PublishStreams({PoseEnvelope("fine"), PoseEnvelope("bad-one"), PoseEnvelope("bad-two")});
            }),
            "client 0: Stream POST failed for 'bad-one' with HTTP 400");
  EXPECT_EQ(server_.Requests().size(), sentBefore + 3);
}

// Batches sent one behind the other without waiting: the first round's answers are slow, so a stream whose later
// envelope took another connection would see it arrive first.
TEST_F(ClientRequests, BatchesSentBackToBackKeepEachStreamInOrder) {
  server_.SetHandler([](const RecordedRequest& request) {
    const bool firstRound = contracts::ParseJsonObject(request.body)["payload"]["x"].asDouble() == 0;
    return CannedResponse{200, {}, "", firstRound ? 30ms : 0ms};
  });
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);
  constexpr int kStreams = 20;
  constexpr int kRounds = 5;
  std::vector<PendingPublishes> sent;
  for (int round = 0; round < kRounds; ++round) {
    sent.push_back(client->SendPublishes(client->PreparePublishes(RoundOfStreams(kStreams, round))));
  }
  for (const PendingPublishes& batch : sent) {
    EXPECT_EQ(FailureOf([&] { batch.Wait(); }), "no exception");
  }
  ExpectEachStreamInOrderOnOneConnection(server_.Requests(), kStreams, kRounds);
}

// SendPublishes returns while the server cannot answer yet; the wait then reports the first failure in the batch's
// order, not the first to arrive, and a POST never answered counts as HTTP 0 once its time-out has passed.
TEST_F(ClientRequests, ASentBatchReportsItsFirstFailureInOrderWhenWaitedFor) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.SetHandler([released](const RecordedRequest& request) {
    released.wait();
    if (request.target == "/stream/silent") {
      return CannedResponse{200, {}, "", 0ms, CannedResponse::Action::NeverAnswer};
    }
    const bool late = request.target == "/stream/bad-late";
    return CannedResponse{request.target.rfind("/stream/bad", 0) == 0 ? 400 : 200, {}, "", late ? 200ms : 0ms};
  });
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", 1000);
  const PendingPublishes refused = client->SendPublishes(client->PreparePublishes(
      {PoseEnvelope("fine"), PoseEnvelope("bad-late"), PoseEnvelope("bad-early"), PoseEnvelope("fine-too")}));
  const PendingPublishes unanswered =
      client->SendPublishes(client->PreparePublishes({PoseEnvelope("silent"), PoseEnvelope("bad-other")}));
  release.set_value();
  EXPECT_EQ(FailureOf([&] { refused.Wait(); }), "client 0: Stream POST failed for 'bad-late' with HTTP 400");
  EXPECT_EQ(FailureOf([&] { unanswered.Wait(); }), "client 0: Stream POST failed for 'silent' with HTTP 0");
  EXPECT_EQ(server_.Requests().size(), 6u);
}

// A refusal after which the server closes the connection (as it does for a body over its limit): that POST's text is
// the first failure, the POSTs pipelined behind it on its connection are not sent again, and the next batch goes out
// on a new connection.
TEST_F(ClientRequests, ARefusalThatEndsTheConnectionIsTheFirstFailureAndNothingIsSentTwice) {
  server_.SetHandler([](const RecordedRequest& request) {
    if (request.target == "/stream/too-big") {
      return CannedResponse{413, {}, "", 0ms, CannedResponse::Action::AnswerThenLinger};
    }
    return CannedResponse{200};
  });
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);
  // The streams take the connections in turn: "too-big" and "behind" share one.
  EXPECT_EQ(FailureOf([&] {
              client->PublishStreams({PoseEnvelope("first", 0), PoseEnvelope("too-big", 0), PoseEnvelope("second", 0),
                                      PoseEnvelope("behind", 0)});
            }),
            "client 0: Stream POST failed for 'too-big' with HTTP 413");
  client->PublishStreams({PoseEnvelope("first", 1), PoseEnvelope("behind", 1)});
  std::vector<std::string> targets;
  for (const RecordedRequest& request : server_.Requests()) {
    targets.push_back(request.target + " " +
                      std::to_string(contracts::ParseJsonObject(request.body)["payload"]["x"].asInt()));
  }
  EXPECT_THAT(targets, ::testing::UnorderedElementsAre("/stream/first 0", "/stream/too-big 0", "/stream/second 0",
                                                       "/stream/first 1", "/stream/behind 1"));
}

TEST_F(ClientRequests, RequestErrorsFailBeforeAnythingIsSent) {
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);
  contracts::StreamEnvelope unnamed = PoseEnvelope("pose");
  unnamed.streamName.clear();
  EXPECT_EQ(FailureOf([&] { client->SendHttp(Request("GET", "")); }), "invalid_argument: path is required");
  EXPECT_EQ(FailureOf([&] { client->SendHttp(Request("TRACE", "/x")); }),
            "invalid_argument: unsupported HTTP method 'TRACE'");
  EXPECT_EQ(FailureOf([&] { client->PublishStream(unnamed); }), "invalid_argument: identifier is required");
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST(ClientConstruction, RefusesBadTimeoutsAndRelativeUrls) {
  EXPECT_EQ(FailureOf([] { NuvestaClient::Create("http://127.0.0.1:1", "c", 0); }),
            "invalid_argument: timeout must be > 0");
  EXPECT_EQ(FailureOf([] { NuvestaClient::Create("http://127.0.0.1:1", "c", -5); }),
            "invalid_argument: timeout must be > 0");
  EXPECT_EQ(FailureOf([] { NuvestaClient::Create("127.0.0.1:1", "c", 1000); }),
            "invalid_argument: URL must be an absolute URL");
}

// A request that is never answered must not hold up the next one, and its late completion must find
// nothing freed: the next request goes out on a fresh connection and succeeds.
TEST_F(ClientRequests, TimedOutRequestLeavesTheClientUsable) {
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", 300);
  server_.EnqueueResponse({200, {}, "", 0ms, CannedResponse::Action::NeverAnswer});
  EXPECT_EQ(FailureOf([&] { client->SendHttp(Request("GET", "/silent")); }),
            "client 0: raw HTTP request timed out");

  server_.EnqueueResponse({200, {}, "late", 900ms});
  EXPECT_EQ(FailureOf([&] { client->PublishStream(PoseEnvelope("pose")); }),
            "client 0: Stream POST failed for 'pose' with HTTP 0");

  server_.EnqueueResponse({200, {}, "fine"});
  const NuvestaHttpResponse response = client->SendHttp(Request("GET", "/next"));
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.body, "fine");
  const std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/next");
  EXPECT_NE(requests[2].connection, requests[0].connection);
  EXPECT_NE(requests[2].connection, requests[1].connection);
  // The late answer to the second request is written to a connection the client has given up.
  EXPECT_TRUE(server_.WaitForClosedConnectionCount(2, kGenerous));
}

TEST_F(ClientRequests, TransportFailuresAreCodeZero) {
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);
  server_.EnqueueResponse({200, {}, "", 0ms, CannedResponse::Action::Close});
  EXPECT_EQ(FailureOf([&] { client->SendHttp(Request("POST", "/x", "{}")); }),
            "client 0: raw HTTP request failed at transport level");
  server_.EnqueueResponse({200, {}, "", 0ms, CannedResponse::Action::Close});
  EXPECT_EQ(FailureOf([&] { client->PublishStream(PoseEnvelope("pose")); }),
            "client 0: Stream POST failed for 'pose' with HTTP 0");
}

TEST_F(ClientRequests, ManyThreadsShareOneClient) {
  const auto client = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);
  constexpr int kThreads = 6;
  constexpr int kRequestsPerThread = 5;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequestsPerThread && failures[t].empty(); ++i) {
          failures[t] = FailureOf([&] { client->PublishStream(PoseEnvelope("s" + std::to_string(t))); });
          if (failures[t] == "no exception") {
            failures[t].clear();
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  EXPECT_EQ(server_.Requests().size(), static_cast<std::size_t>(kThreads * kRequestsPerThread));
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::client
