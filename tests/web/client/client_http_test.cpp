/*
 * Exercises web::HttpClient, running on an EventLoopThread, against a FakeHttpServer, raw TCP
 * listeners whose bytes the test writes itself, and a self-signed TLS listener. The tests check
 * connection reuse, request framing and validation, URL checks, deadlines, retries of dropped
 * requests and certificate checks. They also cover use from several threads and from callbacks.
 * The pipelining tests send batches with SendRequests, then call AwaitAnswers so answers are read
 * as they arrive. Without that call, answers are taken by the deadline at the latest, and
 * CancelAll ends what is outstanding. Each answer completes its request through a callback, which
 * BatchOutcomes or a promise turns into something a test can wait on.
 */
#include "web/client/client_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_http_server.h"
#include "tests/support/overlong_answers.h"
#include "tests/support/own_tcp_socket.h"
#include "tests/support/raw_tcp_connection.h"
#include "tests/support/resident_memory.h"
#include "tests/support/self_signed_tls_listener.h"
#include "web/client/client_support.h"
#include "web/event_loop.h"

namespace web = nuvesta::distributed::web;
namespace support = nuvesta::distributed::test_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Action = support::CannedResponse::Action;

namespace {

// Upper bound for every wait. Tests that expect a timeout use far shorter deadlines, such as 300ms
// or 200ms, and check they end well before this.
constexpr auto kPatience = 10s;

// A request with only its target set; method, headers, content type and body keep the request
// type's defaults.
web::HttpClientRequest Get(std::string target) {
  web::HttpClientRequest request;
  request.target = std::move(target);
  return request;
}

class HttpClientTest : public testing::Test {
 protected:
  // Run is called in the constructor body, after all members, the client included, have been
  // constructed. The client is therefore made on a loop that is not yet running.
  HttpClientTest() { loopThread.Run(); }

  // Further clients on the fixture's loop, for tests that need a URL other than the fake server's.
  std::unique_ptr<web::HttpClient> MakeClient(const std::string& url) {
    return std::make_unique<web::HttpClient>(loopThread.Loop(), url);
  }

  // Declared in this order so that the client goes first and the server last.
  support::FakeHttpServer server;
  web::EventLoopThread loopThread{"HttpClientTest"};
  // Tests may reset this pointer to destroy the client while requests are still pending.
  std::unique_ptr<web::HttpClient> client = MakeClient(server.BaseUrl());
};

// Each answer echoes its target, so an answer handed to the wrong request fails the check. All
// thousand requests go out one after another on one accepted connection.
TEST_F(HttpClientTest, KeepsOneConnectionForAThousandRequests) {
  server.SetHandler([](const support::RecordedRequest& request) {
    return support::CannedResponse{.status = 200, .body = "echo " + request.target};
  });

  for (int index = 0; index < 1000; ++index) {
    const std::string target = "/ping?n=" + std::to_string(index);
    // Blocks the calling thread until the request completes or its deadline passes.
    const web::HttpClientResult outcome = client->SendRequestAndWait(Get(target), kPatience);
    ASSERT_EQ(outcome.result, web::RequestResult::Ok) << "request " << index;
    ASSERT_EQ(outcome.response.body, "echo " + target);
  }

  EXPECT_EQ(server.AcceptedConnectionCount(), 1U);
}

// Requests are small writes: each goes out at once instead of waiting for the server's delayed acknowledgement.
TEST_F(HttpClientTest, ConnectionsHaveTcpNoDelay) {
  server.SetHandler([](const support::RecordedRequest&) { return support::CannedResponse{.status = 200}; });
  ASSERT_EQ(client->SendRequestAndWait(Get("/ping"), kPatience).result, web::RequestResult::Ok);
  // Looks up the process's own TCP socket whose peer is the server's port. This is the connection
  // the request above left open.
  const std::optional<int> connection = support::FindOwnTcpSocketWithPeerPort(server.Port());
  ASSERT_TRUE(connection.has_value()) << "the kept-alive connection is open";
  EXPECT_TRUE(support::HasTcpNoDelay(*connection));
}

// The header list holds X-Trace twice and a Content-Type of its own. The server records X-Trace as
// "second" and Content-Type as the request's contentType field, not the list's text/plain.
TEST_F(HttpClientTest, SendsMethodTargetHeadersContentTypeAndBodyAndReturnsTheWholeResponse) {
  server.EnqueueResponse(
      {.status = 201, .headers = {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}}, .body = "created"});
  web::HttpClientRequest request;
  request.method = web::HttpMethod::Post;
  request.target = "/stream/pose?a=1&b=%20";
  request.headers = {{"X-Trace", "first"}, {"Content-Type", "text/plain"}, {"X-Trace", "second"}};
  request.contentType = "application/vnd.nuvesta.stream";
  // The length is given explicitly so the embedded zero byte and the bytes after it stay in the
  // body. A Content-Length of 7 shows the body length comes from its size.
  request.body = std::string("NVSF\0\x01\xff", 7);

  const web::HttpClientResult outcome = client->SendRequestAndWait(request, kPatience);

  ASSERT_EQ(outcome.result, web::RequestResult::Ok);
  EXPECT_EQ(outcome.response.statusCode, 201);
  // The canned answer gives only the status. The reason phrase "Created" comes back from the
  // server's status line.
  EXPECT_EQ(outcome.response.reason, "Created");
  // Header lookup ignores case: "x-reply" finds "X-Reply".
  EXPECT_EQ(outcome.response.Header("x-reply"), "yes");
  EXPECT_EQ(outcome.response.Header("content-type"), "text/plain");
  EXPECT_EQ(outcome.response.body, "created");
  ASSERT_TRUE(server.WaitForRequestCount(1, kPatience));
  const support::RecordedRequest received = server.Requests().at(0);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/stream/pose?a=1&b=%20");
  // The Host header is built from the URL's host and port.
  EXPECT_EQ(received.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(received.Header("X-Trace"), "second");
  EXPECT_EQ(received.Header("Content-Type"), "application/vnd.nuvesta.stream");
  EXPECT_EQ(received.Header("Content-Length"), "7");
  EXPECT_EQ(received.body, request.body);
}

// Sends the seven methods in turn on one client, then checks the server saw each method name in
// the same order.
TEST_F(HttpClientTest, SendsEachMethodByItsName) {
  const std::vector<std::pair<web::HttpMethod, std::string>> methods = {
      {web::HttpMethod::Get, "GET"},     {web::HttpMethod::Post, "POST"},       {web::HttpMethod::Put, "PUT"},
      {web::HttpMethod::Delete, "DELETE"}, {web::HttpMethod::Options, "OPTIONS"}, {web::HttpMethod::Patch, "PATCH"},
      {web::HttpMethod::Head, "HEAD"}};

  for (const auto& [method, name] : methods) {
    web::HttpClientRequest request = Get("/method");
    request.method = method;
    EXPECT_EQ(client->SendRequestAndWait(request, kPatience).result, web::RequestResult::Ok) << name;
  }

  const auto received = server.Requests();
  ASSERT_EQ(received.size(), methods.size());
  for (std::size_t index = 0; index < methods.size(); ++index) {
    EXPECT_EQ(received[index].method, methods[index].second);
  }
}

TEST_F(HttpClientTest, AnswerToHeadEndsAtItsHeaderAndLeavesTheConnectionUsable) {
  // The server's answer declares Content-Length 6. For HEAD, the client must take the answer as
  // ending at its header instead of waiting for six body bytes. If it waited, the following GET
  // would stall or read the wrong bytes, and the single accepted connection shows the connection
  // stayed in step.
  server.EnqueueResponse({.status = 200, .body = "sixsix"});
  web::HttpClientRequest head = Get("/resource");
  head.method = web::HttpMethod::Head;

  const web::HttpClientResult headOutcome = client->SendRequestAndWait(head, kPatience);
  const web::HttpClientResult getOutcome = client->SendRequestAndWait(Get("/resource"), kPatience);

  ASSERT_EQ(headOutcome.result, web::RequestResult::Ok);
  EXPECT_EQ(headOutcome.response.Header("Content-Length"), "6");
  EXPECT_EQ(headOutcome.response.body, "");
  EXPECT_EQ(getOutcome.result, web::RequestResult::Ok);
  EXPECT_EQ(server.AcceptedConnectionCount(), 1U);
}

TEST_F(HttpClientTest, ADeadlineOnASilentServerClosesItsConnectionAndTheNextRequestSucceeds) {
  // The first request is never answered; the second gets "after".
  server.EnqueueResponse({.action = Action::NeverAnswer});
  server.EnqueueResponse({.status = 200, .body = "after"});

  const auto started = std::chrono::steady_clock::now();
  const web::HttpClientResult silent = client->SendRequestAndWait(Get("/silent"), 300ms);
  const auto waited = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(silent.result, web::RequestResult::Timeout);
  // The call returns no earlier than its 300ms deadline and well before kPatience.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, kPatience);
  // The timed-out connection is closed, so no late answer on it can be read as the answer to the
  // next request. The next request therefore opens a second connection.
  EXPECT_TRUE(server.WaitForClosedConnectionCount(1, kPatience));
  const web::HttpClientResult next = client->SendRequestAndWait(Get("/next"), kPatience);
  ASSERT_EQ(next.result, web::RequestResult::Ok);
  EXPECT_EQ(next.response.body, "after");
  EXPECT_EQ(server.AcceptedConnectionCount(), 2U);
}

TEST_F(HttpClientTest, TheDeadlineCountsFromTheCallWhileTheRequestWaitsBehindAnother) {
  // The first request stays unanswered with a 30-second deadline. A second request with 200ms
  // waits behind it. The second times out 200ms after its own call, not after it would have been
  // sent, and the server never saw it.
  server.EnqueueResponse({.action = Action::NeverAnswer});
  std::promise<web::RequestResult> first;
  client->SendRequest(Get("/silent"), kPatience * 3,
                      [&first](web::RequestResult result, web::HttpClientResponse) { first.set_value(result); });
  ASSERT_TRUE(server.WaitForRequestCount(1, kPatience));

  const auto started = std::chrono::steady_clock::now();
  const web::HttpClientResult queued = client->SendRequestAndWait(Get("/queued"), 200ms);

  EXPECT_EQ(queued.result, web::RequestResult::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
  EXPECT_EQ(server.Requests().size(), 1U);
  // Destroying the client completes the still pending first request through its callback with
  // NetworkFailure.
  client.reset();
  auto firstResult = first.get_future();
  ASSERT_EQ(firstResult.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(firstResult.get(), web::RequestResult::NetworkFailure);
}

TEST_F(HttpClientTest, AServerThatClosesTheConnectionAfterAnsweringGetsANewOneForTheNextRequest) {
  // The server closes after the first answer. The test waits until that close is seen, so the
  // second request cannot go out on the dead connection.
  server.EnqueueResponse({.status = 200, .body = "first", .action = Action::AnswerThenClose});
  server.EnqueueResponse({.status = 200, .body = "second"});

  const web::HttpClientResult first = client->SendRequestAndWait(Get("/one"), kPatience);
  ASSERT_TRUE(server.WaitForClosedConnectionCount(1, kPatience));
  const web::HttpClientResult second = client->SendRequestAndWait(Get("/two"), kPatience);

  EXPECT_EQ(first.response.body, "first");
  ASSERT_EQ(second.result, web::RequestResult::Ok);
  EXPECT_EQ(second.response.body, "second");
  EXPECT_EQ(server.AcceptedConnectionCount(), 2U);
}

// requestsSeen counts the requests the server records after the warm-up: 1 means sent once, 2
// means sent again after the drop.
struct DroppedRequestCase {
  std::string name;
  web::HttpMethod method;
  bool onKeptAliveConnection;
  web::RequestResult expected;
  std::size_t requestsSeen;
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const DroppedRequestCase& scenario, std::ostream* out) { *out << scenario.name; }

class HttpClientDroppedRequestTest : public HttpClientTest, public testing::WithParamInterface<DroppedRequestCase> {};

// The server reads the request and closes the connection without a byte of answer.
TEST_P(HttpClientDroppedRequestTest, OnlyAnIdempotentRequestOnAKeptAliveConnectionIsSentAgain) {
  const DroppedRequestCase& scenario = GetParam();
  // A warm-up request first leaves a kept-alive connection, which the dropped request then reuses.
  if (scenario.onKeptAliveConnection) {
    ASSERT_EQ(client->SendRequestAndWait(Get("/warm-up"), kPatience).result, web::RequestResult::Ok);
  }
  const std::size_t before = server.Requests().size();
  // The next request is read and closed with no answer; the one after it gets "retried".
  server.EnqueueResponse({.action = Action::Close});
  server.EnqueueResponse({.status = 200, .body = "retried"});
  web::HttpClientRequest request = Get("/dropped");
  request.method = scenario.method;

  const web::HttpClientResult outcome = client->SendRequestAndWait(request, kPatience);

  EXPECT_EQ(outcome.result, scenario.expected);
  EXPECT_EQ(server.Requests().size() - before, scenario.requestsSeen);
}

// GET and PUT on a kept-alive connection are sent again and succeed, for 2 requests seen. POST on
// a kept-alive connection, and GET on a fresh connection, fail with NetworkFailure after one send.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientDroppedRequestTest,
    testing::Values(DroppedRequestCase{"GetOnKeptAlive", web::HttpMethod::Get, true, web::RequestResult::Ok, 2},
                    DroppedRequestCase{"PutOnKeptAlive", web::HttpMethod::Put, true, web::RequestResult::Ok, 2},
                    DroppedRequestCase{"PostOnKeptAlive", web::HttpMethod::Post, true,
                                       web::RequestResult::NetworkFailure, 1},
                    DroppedRequestCase{"GetOnFresh", web::HttpMethod::Get, false, web::RequestResult::NetworkFailure,
                                       1}),
    [](const testing::TestParamInfo<DroppedRequestCase>& info) { return info.param.name; });

struct RefusedRequestCase {
  std::string name;
  web::HttpClientRequest request;
};

void PrintTo(const RefusedRequestCase& scenario, std::ostream* out) { *out << scenario.name; }

class HttpClientRefusedRequestTest : public HttpClientTest, public testing::WithParamInterface<RefusedRequestCase> {};

// Both the callback form and the waiting form throw invalid_argument. The server afterwards holds
// only "/after", so neither refused request sent a byte.
TEST_P(HttpClientRefusedRequestTest, RefusesARequestThatCouldBreakItsFramingBeforeSendingAnything) {
  EXPECT_THROW(client->SendRequest(GetParam().request, kPatience, [](web::RequestResult, web::HttpClientResponse) {}),
               std::invalid_argument);
  EXPECT_THROW(client->SendRequestAndWait(GetParam().request, kPatience), std::invalid_argument);

  ASSERT_EQ(client->SendRequestAndWait(Get("/after"), kPatience).result, web::RequestResult::Ok);
  const auto received = server.Requests();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].target, "/after");
}

// Get plus a header list and a content type, for the refusal and header-value cases.
web::HttpClientRequest With(std::string target, web::HttpHeaderList headers = {}, std::string contentType = {}) {
  web::HttpClientRequest request = Get(std::move(target));
  request.headers = std::move(headers);
  request.contentType = std::move(contentType);
  return request;
}

// The refused targets are empty, or hold a line break, NUL, DEL, space or tab, any of which could
// split the request line. The other refusals are line breaks in a header value or in the content
// type, a colon in a header name, an empty header name, and HttpMethod::Other.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientRefusedRequestTest,
    testing::Values(RefusedRequestCase{"EmptyTarget", With("")},
                    RefusedRequestCase{"CarriageReturnLineFeedInTarget", With("/a\r\nX-Injected: 1")},
                    RefusedRequestCase{"LineFeedInTarget", With("/a\nb")},
                    RefusedRequestCase{"NulInTarget", With(std::string("/a\0b", 4))},
                    RefusedRequestCase{"DeleteInTarget", With("/a\x7f")},
                    RefusedRequestCase{"SpaceInTarget", With("/head pose")},
                    RefusedRequestCase{"TabInTarget", With("/a\tb")},
                    RefusedRequestCase{"LineBreakInHeaderValue", With("/", {{"X-A", "1\r\nX-Injected: 1"}})},
                    RefusedRequestCase{"ColonInHeaderName", With("/", {{"X-A:", "1"}})},
                    RefusedRequestCase{"EmptyHeaderName", With("/", {{"", "1"}})},
                    RefusedRequestCase{"LineBreakInContentType", With("/", {}, "text/plain\r\nX-Injected: 1")},
                    RefusedRequestCase{"MethodOther",
                                       web::HttpClientRequest{.method = web::HttpMethod::Other,
                                                              .target = "/",
                                                              .headers = {},
                                                              .contentType = {},
                                                              .body = {}}}),
    [](const testing::TestParamInfo<RefusedRequestCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, AHeaderValueMayHoldSpacesAndTabs) {
  // Spaces and a tab inside a header value are sent through unchanged, unlike a line break.
  const auto outcome = client->SendRequestAndWait(With("/", {{"X-Note", "two words\tand a tab"}}), kPatience);

  ASSERT_EQ(outcome.result, web::RequestResult::Ok);
  EXPECT_EQ(server.Requests().at(0).Header("X-Note"), "two words\tand a tab");
}

struct UrlCase {
  std::string url;
  // The message is a substring expected in the invalid_argument that the constructor throws.
  std::string message;  // empty: accepted
};

void PrintTo(const UrlCase& scenario, std::ostream* out) { *out << testing::PrintToString(scenario.url); }

class HttpClientUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(HttpClientUrlTest, AcceptsHttpAndHttpsOriginsOnlyAndSaysWhy) {
  // The loop is never run, since only the constructor's URL checks are exercised.
  web::EventLoopThread loopThread("HttpClientUrl");
  if (GetParam().message.empty()) {
    EXPECT_NO_THROW(web::HttpClient(loopThread.Loop(), GetParam().url));
    return;
  }
  try {
    web::HttpClient refused(loopThread.Loop(), GetParam().url);
    ADD_FAILURE() << "accepted " << GetParam().url;
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HttpClientUrlTest,
    testing::Values(UrlCase{"ftp://127.0.0.1/", "expected http:// or https://"},
                    UrlCase{"ws://127.0.0.1:8080", "expected http:// or https://"},
                    UrlCase{"127.0.0.1:8080", "expected http:// or https://"},
                    UrlCase{"http//127.0.0.1", "expected http:// or https://"}, UrlCase{"http://", "has no host"},
                    UrlCase{"http://:8080", "has no host"}, UrlCase{"http://127.0.0.1:0", "invalid port"},
                    UrlCase{"http://127.0.0.1:65536", "invalid port"}, UrlCase{"http://127.0.0.1:8o", "invalid port"},
                    UrlCase{"http://[::1", "invalid IPv6 host"},
                    UrlCase{"http://127.0.0.1\r\n:80", "spaces or control characters"},
                    UrlCase{"HTTP://127.0.0.1:8080/a/path?q", ""}, UrlCase{"https://[::1]:8443", ""},
                    UrlCase{"https://localhost", ""}));

TEST_F(HttpClientTest, AClosedPortIsANetworkFailure) {
  // The port comes from a server that is destroyed at the end of the block, so nothing listens on
  // it when the client connects.
  std::uint16_t closedPort = 0;
  {
    support::FakeHttpServer gone;
    closedPort = gone.Port();
  }
  auto refused = MakeClient("http://127.0.0.1:" + std::to_string(closedPort));

  EXPECT_EQ(refused->SendRequestAndWait(Get("/"), kPatience).result, web::RequestResult::NetworkFailure);
}

TEST_F(HttpClientTest, HttpsToAPlainHttpServerFailsInTheTlsHandshake) {
  // An https client to the plain HTTP fake server ends in HandshakeError rather than a network
  // failure.
  auto secure = MakeClient("https://127.0.0.1:" + std::to_string(server.Port()));

  EXPECT_EQ(secure->SendRequestAndWait(Get("/"), kPatience).result, web::RequestResult::HandshakeError);
}

struct TlsCase {
  std::string name;
  bool trusted;
  // The address the self-signed certificate names; the client always connects to 127.0.0.1.
  std::string certifiedAddress;
  web::RequestResult expected;
};

void PrintTo(const TlsCase& scenario, std::ostream* out) { *out << scenario.name; }

class HttpClientTlsTest : public testing::TestWithParam<TlsCase> {};

TEST_P(HttpClientTlsTest, VerifiesThePeersCertificateAndThatItNamesTheAddress) {
  const TlsCase& scenario = GetParam();
  support::SelfSignedTlsListener listener(scenario.certifiedAddress);
  // When the case is trusted, the listener's certificate stays trusted for the rest of the test.
  std::optional<support::ScopedTrustedCertificate> trust;
  if (scenario.trusted) {
    trust.emplace(listener.CertificatePem());
  }
  web::EventLoopThread loopThread("HttpClientTls");
  loopThread.Run();
  web::HttpClient client(loopThread.Loop(), "https://127.0.0.1:" + std::to_string(listener.Port()));

  const web::HttpClientResult outcome = client.SendRequestAndWait(Get("/"), kPatience);

  EXPECT_EQ(outcome.result, scenario.expected);
  if (scenario.expected == web::RequestResult::Ok) {
    EXPECT_EQ(outcome.response.statusCode, 204);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientTlsTest,
    testing::Values(TlsCase{"Untrusted", false, "127.0.0.1", web::RequestResult::InvalidCertificate},
                    TlsCase{"Trusted", true, "127.0.0.1", web::RequestResult::Ok},
                    TlsCase{"TrustedForAnotherAddress", true, "127.0.0.2", web::RequestResult::InvalidCertificate}),
    [](const testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, SeveralThreadsShareTheOneConnection) {
  // Four threads each send 100 requests and count only answers whose body equals their own target.
  // The total of 400 must go over one accepted connection with no answer handed to another caller.
  server.SetHandler([](const support::RecordedRequest& request) {
    return support::CannedResponse{.status = 200, .body = request.target};
  });
  std::vector<std::future<int>> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.push_back(std::async(std::launch::async, [this, caller] {
      int answered = 0;
      for (int index = 0; index < 100; ++index) {
        const std::string target = "/caller/" + std::to_string(caller) + "/" + std::to_string(index);
        const auto outcome = client->SendRequestAndWait(Get(target), kPatience);
        answered += outcome.result == web::RequestResult::Ok && outcome.response.body == target ? 1 : 0;
      }
      return answered;
    }));
  }

  for (auto& caller : callers) {
    EXPECT_EQ(caller.get(), 100);
  }
  EXPECT_EQ(server.AcceptedConnectionCount(), 1U);
}

TEST_F(HttpClientTest, AnEndlessTimeoutDoesNotOverflowTheDeadline) {
  // The largest millisecond count as a timeout; adding it to the current time could overflow, yet
  // the request must still succeed.
  const auto outcome = client->SendRequestAndWait(Get("/"), std::chrono::milliseconds::max());

  EXPECT_EQ(outcome.result, web::RequestResult::Ok);
}

TEST_F(HttpClientTest, DestroyingTheClientOnItsLoopThreadInsideItsCallbackFinishesTheRest) {
  // The first request is answered and the second never is. The first's callback destroys the
  // client from inside its own callback on the loop thread. The second request must still
  // complete, with NetworkFailure.
  server.EnqueueResponse({.status = 200, .body = "first"});
  server.EnqueueResponse({.action = Action::NeverAnswer});
  std::promise<web::RequestResult> second;
  std::promise<void> destroyed;
  // Both go out from one loop task, so that the first cannot complete before the second is queued.
  loopThread.Loop().QueueInLoop([&] {
    client->SendRequest(Get("/first"), kPatience, [&](web::RequestResult, web::HttpClientResponse) {
      client.reset();
      destroyed.set_value();
    });
    client->SendRequest(Get("/second"), kPatience,
                        [&](web::RequestResult result, web::HttpClientResponse) { second.set_value(result); });
  });

  ASSERT_EQ(destroyed.get_future().wait_for(kPatience), std::future_status::ready);
  auto secondResult = second.get_future();
  ASSERT_EQ(secondResult.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(secondResult.get(), web::RequestResult::NetworkFailure);
}

TEST_F(HttpClientTest, ACallbackThatThrowsIsReportedAndTheRequestsBehindItGoOn) {
  // The first callback throws. The client writes the error to standard error, and the next request
  // still succeeds.
  testing::internal::CaptureStderr();

  client->SendRequest(Get("/first"), kPatience,
                      [](web::RequestResult, web::HttpClientResponse) { throw std::runtime_error("callback broke"); });
  const web::HttpClientResult next = client->SendRequestAndWait(Get("/second"), kPatience);

  EXPECT_EQ(next.result, web::RequestResult::Ok);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("callback broke"));
}

TEST_F(HttpClientTest, WaitingOnTheClientsOwnLoopThreadIsRefused) {
  // SendRequestAndWait on the loop thread would block the thread that has to deliver the answer.
  // It throws logic_error instead.
  std::promise<bool> refused;
  loopThread.Loop().QueueInLoop([&] {
    try {
      client->SendRequestAndWait(Get("/"), kPatience);
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });

  auto outcome = refused.get_future();
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

// The outcomes of one batch (SendRequests), by index, with a wait for all of them. The callback shares them with the
// test: a client destroyed with requests unanswered (by a test that failed halfway) completes them on its loop thread
// after the test's own objects are gone.
class BatchOutcomes {
 public:
  explicit BatchOutcomes(std::size_t count) : state_(std::make_shared<State>(count)) {}

  // The callback captures the shared state by value, so a late call after the test's own objects
  // are gone still has somewhere to write. Each index fills its slot, and the promise is set once
  // all slots have been filled.
  web::HttpClientBatchCallback Callback() {
    return [state = state_](std::size_t index, web::RequestResult result, web::HttpClientResponse response) {
      std::lock_guard lock(state->mutex);
      state->results[index] = result;
      state->statuses[index] = response.statusCode;
      state->bodies[index] = response.body;
      // done only reaches results.size() once every index has been reported; for a batch of 5, the
      // fifth call sets the promise.
      if (++state->done == state->results.size()) {
        state->allDone.set_value();
      }
    };
  }

  bool WaitAll(std::chrono::milliseconds within) {
    return state_->allDoneFuture.wait_for(within) == std::future_status::ready;
  }
  std::vector<web::RequestResult> Results() {
    std::lock_guard lock(state_->mutex);
    return state_->results;
  }
  std::vector<int> Statuses() {
    std::lock_guard lock(state_->mutex);
    return state_->statuses;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(state_->mutex);
    return state_->bodies;
  }

 private:
  struct State {
    // Each vector is sized to the batch, so every index below count has a slot.
    explicit State(std::size_t count) : results(count), statuses(count), bodies(count) {}

    std::mutex mutex;
    std::vector<web::RequestResult> results;
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    std::size_t done = 0;
    std::promise<void> allDone;
    // Taken at construction. This relies on allDone being declared, and so initialised, before
    // this member.
    std::future<void> allDoneFuture = allDone.get_future();
  };

  const std::shared_ptr<State> state_;
};

// count POSTs with targets prefix plus index and bodies "body N". Tests wait for "body N-1" to
// know the whole batch arrived.
std::vector<web::HttpClientRequest> Posts(const std::string& prefix, int count) {
  std::vector<web::HttpClientRequest> requests;
  for (int index = 0; index < count; ++index) {
    web::HttpClientRequest request;
    request.method = web::HttpMethod::Post;
    request.target = prefix + std::to_string(index);
    request.contentType = "text/plain";
    request.body = "body " + std::to_string(index);
    requests.push_back(std::move(request));
  }
  return requests;
}

// A minimal 200 with Content-Length and no Connection field, so under HTTP/1.1 the connection
// stays open for the next answer.
std::string Answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class PipeliningHttpClientTest : public HttpClientTest {
 protected:
  // A client with RequestPipelining::On to a loopback port, made on the fixture's loop.
  std::unique_ptr<web::HttpClient> MakePipeliningClient(std::uint16_t port) {
    return std::make_unique<web::HttpClient>(loopThread.Loop(), "http://127.0.0.1:" + std::to_string(port),
                                             web::TargetAddressRule::Any, web::RequestPipelining::On);
  }
};

// The server sees every request of the batch before it answers any, and the answers, written in one go, complete
// the requests in their order.
TEST_F(PipeliningHttpClientTest, ABatchGoesOutWholeBeforeAnyAnswerAndTheAnswersCompleteItInOrder) {
  support::RawTcpListener listener;
  BatchOutcomes outcomes(5);
  const auto pipelining = MakePipeliningClient(listener.Port());
  pipelining->SendRequests(Posts("/r/", 5), kPatience, outcomes.Callback());
  pipelining->AwaitAnswers();

  const auto connection = listener.Accept(kPatience);
  ASSERT_NE(connection, nullptr);
  // "body 4" is the last request's body. Once it is in, all five requests have arrived before any
  // answer was written.
  ASSERT_TRUE(connection->ReceiveUntil("body 4", kPatience)) << connection->Received();
  EXPECT_THAT(connection->Received(), HasSubstr("POST /r/0 HTTP/1.1"));
  // All five answers go in one write; the client must split them and match them to requests in
  // order.
  connection->Send(Answer("zero") + Answer("one") + Answer("two") + Answer("three") + Answer("four"));

  ASSERT_TRUE(outcomes.WaitAll(kPatience));
  EXPECT_EQ(outcomes.Results(), std::vector<web::RequestResult>(5, web::RequestResult::Ok));
  EXPECT_EQ(outcomes.Bodies(), (std::vector<std::string>{"zero", "one", "two", "three", "four"}));
}

// The connection ends after the first answer: the requests behind it fail, none goes out again, and the next
// request takes a new connection.
TEST_F(PipeliningHttpClientTest, AConnectionThatEndsFailsTheRequestsStillUnansweredOnItWithoutSendingThemAgain) {
  support::RawTcpListener listener;
  BatchOutcomes outcomes(3);
  BatchOutcomes next(1);
  const auto pipelining = MakePipeliningClient(listener.Port());
  pipelining->SendRequests(Posts("/r/", 3), kPatience, outcomes.Callback());
  pipelining->AwaitAnswers();
  {
    const auto first = listener.Accept(kPatience);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->ReceiveUntil("body 2", kPatience));
    first->Send(Answer("zero"));
  }
  ASSERT_TRUE(outcomes.WaitAll(kPatience));
  // The first request gets "zero"; the two behind it fail on the closed connection instead of
  // being sent again.
  EXPECT_EQ(outcomes.Results(),
            (std::vector<web::RequestResult>{web::RequestResult::Ok, web::RequestResult::NetworkFailure,
                                             web::RequestResult::NetworkFailure}));

  pipelining->SendRequests(Posts("/next/", 1), kPatience, next.Callback());
  pipelining->AwaitAnswers();
  const auto second = listener.Accept(kPatience);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->ReceiveUntil("body 0", kPatience));
  // The new connection carries only "/next/0"; no "/r/" request was repeated on it.
  EXPECT_EQ(second->Received().find("/r/"), std::string::npos) << second->Received();
  second->Send(Answer("next"));
  ASSERT_TRUE(next.WaitAll(kPatience));
  EXPECT_EQ(next.Bodies(), std::vector<std::string>{"next"});
}

// A publisher that paused past the server's keep-alive time: the server has closed the kept-alive connection without
// a word, and the next batch goes out on a new one instead of failing on the closed one.
TEST_F(PipeliningHttpClientTest, ABatchAfterTheServerClosedTheKeptAliveConnectionGoesOutOnANewOne) {
  server.EnqueueResponse({.status = 200, .body = "first", .action = Action::AnswerThenClose});
  BatchOutcomes first(1);
  BatchOutcomes second(2);
  const auto pipelining = MakePipeliningClient(server.Port());
  pipelining->SendRequests(Posts("/first/", 1), kPatience, first.Callback());
  pipelining->AwaitAnswers();
  ASSERT_TRUE(first.WaitAll(kPatience));
  // The server has closed the connection after answering. The second batch must open a new
  // connection rather than fail on the closed one.
  ASSERT_TRUE(server.WaitForClosedConnectionCount(1, kPatience));

  pipelining->SendRequests(Posts("/second/", 2), kPatience, second.Callback());
  pipelining->AwaitAnswers();
  ASSERT_TRUE(second.WaitAll(kPatience));
  EXPECT_EQ(second.Results(), std::vector<web::RequestResult>(2, web::RequestResult::Ok));
  EXPECT_EQ(server.AcceptedConnectionCount(), 2u);
}

// An answer that ends the connection ("Connection: close") is taken along with the next batch's write: the requests
// still unanswered on that connection fail, and the ones after them go out on a new connection.
TEST_F(PipeliningHttpClientTest, AnAnswerTakenWithTheNextWriteMayEndTheConnection) {
  support::RawTcpListener listener;
  BatchOutcomes first(2);
  BatchOutcomes second(1);
  BatchOutcomes third(1);
  const auto pipelining = MakePipeliningClient(listener.Port());
  pipelining->SendRequests(Posts("/first/", 2), kPatience, first.Callback());
  const auto connection = listener.Accept(kPatience);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->ReceiveUntil("body 1", kPatience));
  // Answers the first of the two requests with Connection: close; the second of the first batch
  // then fails. WaitUntilTaken returns once the client has read these bytes.
  connection->Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlast");
  ASSERT_TRUE(connection->WaitUntilTaken(kPatience));

  // The closing answer is taken along with the second request's write, and that request fails with the connection.
  // On a loaded machine the first batch's own write may finish after the answer came and take it first; the second
  // request then goes out on a new connection. Either way no request is sent twice.
  pipelining->SendRequests(Posts("/second/", 1), kPatience, second.Callback());
  ASSERT_TRUE(first.WaitAll(kPatience));
  EXPECT_EQ(first.Results(),
            (std::vector<web::RequestResult>{web::RequestResult::Ok, web::RequestResult::NetworkFailure}));
  EXPECT_EQ(first.Bodies().front(), "last");

  pipelining->SendRequests(Posts("/third/", 1), kPatience, third.Callback());
  pipelining->AwaitAnswers();
  const auto next = listener.Accept(kPatience);
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->ReceiveUntil("POST /third/0", kPatience));
  // Where "/second/0" went depends on which write took the closing answer. Finding it on the new
  // connection means the second request succeeds.
  const bool secondOnNext = next->Received().find("POST /second/0") != std::string::npos;
  next->Send((secondOnNext ? Answer("second") : std::string()) + Answer("third"));
  ASSERT_TRUE(second.WaitAll(kPatience));
  EXPECT_EQ(second.Results(), std::vector<web::RequestResult>{secondOnNext ? web::RequestResult::Ok
                                                                           : web::RequestResult::NetworkFailure});
  ASSERT_TRUE(third.WaitAll(kPatience));
  EXPECT_EQ(third.Bodies(), std::vector<std::string>{"third"});
  ASSERT_TRUE(connection->ReceiveUntil("", kPatience)) << "the client closes the ended connection";
  const bool secondOnFirst = connection->Received().find("POST /second/0") != std::string::npos;
  // The second request must appear on exactly one of the two connections.
  EXPECT_NE(secondOnFirst, secondOnNext) << "the second request went out exactly once";
}

// Answers that no one awaits are left for the next requests; they still complete their requests, at the latest when
// the deadline comes, rather than letting answered requests fail as timed out.
TEST_F(PipeliningHttpClientTest, AnAnswerThatArrivedBeforeTheDeadlineIsNoTimeoutWhenNoOneAwaitedIt) {
  BatchOutcomes outcomes(3);
  const auto pipelining = MakePipeliningClient(server.Port());
  // No AwaitAnswers is called and the deadline is 300ms. All three requests must still complete
  // Ok, on one connection.
  pipelining->SendRequests(Posts("/r/", 3), 300ms, outcomes.Callback());

  ASSERT_TRUE(outcomes.WaitAll(kPatience));
  EXPECT_EQ(outcomes.Results(), std::vector<web::RequestResult>(3, web::RequestResult::Ok));
  EXPECT_EQ(server.AcceptedConnectionCount(), 1U);
}

// Awaited answers are read as they arrive, long before the requests' deadline.
TEST_F(PipeliningHttpClientTest, AwaitedAnswersArriveWithoutWaitingForTheDeadline) {
  server.SetHandler([](const support::RecordedRequest& request) {
    // Only "/r/0" is answered 50ms late. With a one-minute deadline, completing within kPatience
    // shows the answers were read on arrival. The bodies still come back in request order.
    return support::CannedResponse{
        .status = 200, .body = request.target, .delay = request.target == "/r/0" ? 50ms : 0ms};
  });
  BatchOutcomes outcomes(4);
  const auto pipelining = MakePipeliningClient(server.Port());
  pipelining->SendRequests(Posts("/r/", 4), kPatience * 6, outcomes.Callback());
  pipelining->AwaitAnswers();

  ASSERT_TRUE(outcomes.WaitAll(kPatience));
  EXPECT_EQ(outcomes.Bodies(), (std::vector<std::string>{"/r/0", "/r/1", "/r/2", "/r/3"}));
}

// A server that writes each answer's header and body apart: the requests complete with their status and body,
// whether someone awaits the answers or they are taken when the deadline comes.
TEST_F(PipeliningHttpClientTest, AnswersWhoseBodyComesApartFromTheirHeaderCompleteTheirRequests) {
  server.SetHandler([](const support::RecordedRequest& request) {
    // The request whose target ends in "1" gets 500 "broken" and the other 200 "fine". Each
    // answer's body follows its header 50ms apart.
    const bool fail = request.target.ends_with("1");
    return support::CannedResponse{
        .status = fail ? 500 : 200, .body = fail ? "broken" : "fine", .bodyApartBy = 50ms};
  });
  const auto pipelining = MakePipeliningClient(server.Port());
  for (const bool awaited : {true, false}) {
    SCOPED_TRACE(awaited ? "awaited" : "taken at the deadline");
    BatchOutcomes outcomes(2);
    // A one-second deadline; in the unawaited pass the answers are taken by then at the latest.
    pipelining->SendRequests(Posts(awaited ? "/awaited/" : "/unawaited/", 2), 1s, outcomes.Callback());
    if (awaited) {
      pipelining->AwaitAnswers();
    }
    ASSERT_TRUE(outcomes.WaitAll(kPatience));
    EXPECT_EQ(outcomes.Results(), std::vector<web::RequestResult>(2, web::RequestResult::Ok));
    EXPECT_EQ(outcomes.Statuses(), (std::vector<int>{200, 500}));
    EXPECT_EQ(outcomes.Bodies(), (std::vector<std::string>{"fine", "broken"}));
  }
}

// An answer that stops after its header and part of its body: the request's deadline still ends it, and so does a
// stop, within a second.
TEST_F(PipeliningHttpClientTest, ADeadlineOrAStopEndsARequestWhoseAnswerStalls) {
  // The header announces 100 body bytes but only the 9 of "only part" follow, so the answer never
  // completes on its own.
  const std::string stalled = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop" : "the deadline");
    support::RawTcpListener listener;
    const auto pipelining = MakePipeliningClient(listener.Port());
    BatchOutcomes outcome(1);
    pipelining->SendRequests(Posts("/stalls/", 1), stop ? kPatience : 300ms, outcome.Callback());
    pipelining->AwaitAnswers();
    const auto connection = listener.Accept(kPatience);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->ReceiveUntil("body 0", kPatience));
    connection->Send(stalled);
    ASSERT_TRUE(connection->WaitUntilTaken(kPatience));
    if (stop) {
      pipelining->CancelAll();
    }
    // A 300ms deadline ends the request with Timeout. A CancelAll, with the deadline at kPatience,
    // ends it with NetworkFailure within one second.
    ASSERT_TRUE(outcome.WaitAll(stop ? 1s : kPatience));
    EXPECT_EQ(outcome.Results(),
              std::vector<web::RequestResult>{stop ? web::RequestResult::NetworkFailure : web::RequestResult::Timeout});
  }
}

// Either client, one request at a time or pipelining.
class HttpClientAnswerTest : public HttpClientTest, public testing::WithParamInterface<web::RequestPipelining> {
 protected:
  // A client in the pipelining mode given by the test parameter.
  std::unique_ptr<web::HttpClient> MakeClientOfPort(std::uint16_t port) {
    return std::make_unique<web::HttpClient>(loopThread.Loop(), "http://127.0.0.1:" + std::to_string(port),
                                             web::TargetAddressRule::Any, GetParam());
  }

  // Sends a GET and has its answer read as it arrives; the outcome comes with the future.
  static std::future<web::HttpClientResult> Send(web::HttpClient& client, std::chrono::milliseconds timeout,
                                                 std::string target = "/") {
    // The promise is held through a shared pointer because the callback must be copyable while a
    // promise is move-only.
    auto outcome = std::make_shared<std::promise<web::HttpClientResult>>();
    client.SendRequest(Get(std::move(target)), timeout,
                       [outcome](web::RequestResult result, web::HttpClientResponse response) {
                         outcome->set_value({result, std::move(response)});
                       });
    // AwaitAnswers follows the send in both modes, so the answer is read as it arrives.
    client.AwaitAnswers();
    return outcome->get_future();
  }
};

// However TCP cuts an answer, its request completes with it, on the one connection.
TEST_P(HttpClientAnswerTest, AnAnswerCutAtAnyByteCompletesItsRequest) {
  const struct {
    const char* what;
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
      {"a 200 with a length", Answer("hello there"), 200, "hello there"},
      {"a 500 in chunks", "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nbroke\r\n3\r\nn!!\r\n0\r\n\r\n", 500, "broken!!"},
      {"chunks with extensions and trailer fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;name=value\r\nhello\r\n0;last\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n", 200, "hello"},
  };
  support::RawTcpListener listener;
  const auto client = MakeClientOfPort(listener.Port());
  std::unique_ptr<support::RawTcpConnection> connection;
  // A number per request gives each one a unique prefix, so ReceiveUntil matches the current
  // request and not an earlier one.
  int request = 0;
  for (const auto& c : cases) {
    // Every split point from 1 to size-1, so each answer is sent as two non-empty pieces.
    for (std::size_t cut = 1; cut < c.answer.size(); ++cut) {
      SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(cut));
      BatchOutcomes outcome(1);
      const std::string prefix = "/cut/" + std::to_string(request++) + "/";
      client->SendRequests(Posts(prefix, 1), kPatience, outcome.Callback());
      client->AwaitAnswers();
      // The connection is accepted once; every later request must reuse it, or ReceiveUntil on it
      // times out.
      if (!connection) {
        connection = listener.Accept(kPatience);
        ASSERT_NE(connection, nullptr);
      }
      ASSERT_TRUE(connection->ReceiveUntil("POST " + prefix, kPatience));
      connection->Send(c.answer.substr(0, cut));
      // The client has read the first piece before the second is sent, so it really sees the
      // answer in two reads.
      ASSERT_TRUE(connection->WaitUntilTaken(kPatience));
      connection->Send(c.answer.substr(cut));
      ASSERT_TRUE(outcome.WaitAll(kPatience));
      ASSERT_EQ(outcome.Results(), std::vector<web::RequestResult>{web::RequestResult::Ok});
      EXPECT_EQ(outcome.Statuses(), std::vector<int>{c.status});
      EXPECT_EQ(outcome.Bodies(), std::vector<std::string>{c.body});
    }
  }
}

// Chunk lines and trailer fields up to the limit are read: the fields that follow the body are left out of the
// answer's header fields, since a recipient may not merge them into them (RFC 9110 6.5.1), and a trailer field could
// otherwise stand in for one the header lacks.
TEST_P(HttpClientAnswerTest, ChunkLinesAndTrailerFieldsWithinTheLimitAreReadAndTrailerFieldsLeftOut) {
  std::string extensions;
  // Chunk extensions and trailer fields are each grown to 64 bytes under kMaxClientHeaderBytes, so
  // both stay within the limit.
  while (extensions.size() < web::kMaxClientHeaderBytes - 64) {
    extensions += ";e=v";
  }
  std::string trailer = "Content-Type: text/html\r\n";
  while (trailer.size() < web::kMaxClientHeaderBytes - 64) {
    trailer += "X-Trailer-" + std::to_string(trailer.size()) + ": t\r\n";
  }
  // With Action::Raw, the body is written as the whole answer, status line included.
  server.EnqueueResponse({.body = "HTTP/1.1 200 OK\r\nX-Header: h\r\nTransfer-Encoding: chunked\r\n\r\n5" +
                                  extensions + "\r\nhello\r\n0\r\n" + trailer + "\r\n",
                          .action = Action::Raw});
  const auto client = MakeClientOfPort(server.Port());
  std::future<web::HttpClientResult> outcome = Send(*client, kPatience);
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
  const web::HttpClientResult answered = outcome.get();
  ASSERT_EQ(answered.result, web::RequestResult::Ok);
  EXPECT_EQ(answered.response.body, "hello");
  // Only the two header fields come back. The trailer's Content-Type and X-Trailer fields are not
  // among them.
  EXPECT_EQ(answered.response.headers,
            (web::HttpHeaderList{{"X-Header", "h"}, {"Transfer-Encoding", "chunked"}}));

  // A trailer field that repeats a name of the header lands among the header's fields in the parser, not after them:
  // the header's fields were read as the first so many, and whether the answer keeps its connection from the fields
  // once the body was in. Each answer here is taken as its header says, and the connection kept for the next request.
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const struct {
    const char* what;
    std::string fields;
    std::string trailer;
    web::RequestResult result;
    web::HttpHeaderList headers;
  } cases[] = {
      {"Content-Type", "X-Header: h\r\nContent-Type: text/plain\r\n" + chunked, "Content-Type: text/html\r\n",
       web::RequestResult::Ok, {{"X-Header", "h"}, {"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}}},
      {"Host", "Host: h\r\n" + chunked + "X-Header: h\r\n", "Host: a\r\n", web::RequestResult::Ok,
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"X-Header", "h"}}},
      {"Connection: close, which the header leaves out", "X-Header: h\r\n" + chunked, "Connection: close\r\n",
       web::RequestResult::Ok, {{"X-Header", "h"}, {"Transfer-Encoding", "chunked"}}},
      {"Connection: close after keep-alive", "Connection: keep-alive\r\n" + chunked, "Connection: close\r\n",
       web::RequestResult::Ok, {{"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}}},
      // A length that follows a chunked body could only change its framing: the answer is refused.
      {"Content-Length", "X-Header: h\r\n" + chunked, "Content-Length: 5\r\n", web::RequestResult::BadResponse, {}},
  };
  // Each case gets a fresh listener and client, so one case's connection state cannot carry into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::RawTcpListener listener;
    const auto repeating = MakeClientOfPort(listener.Port());
    std::future<web::HttpClientResult> first = Send(*repeating, kPatience);
    const std::unique_ptr<support::RawTcpConnection> connection = listener.Accept(kPatience);
    ASSERT_NE(connection, nullptr);
    // Waits for the blank line that ends the request's header before answering.
    ASSERT_TRUE(connection->ReceiveUntil("\r\n\r\n", kPatience));
    connection->Send("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n5\r\nhello\r\n0\r\n" + c.trailer + "\r\n");
    ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
    const web::HttpClientResult taken = first.get();
    ASSERT_EQ(taken.result, c.result);
    if (c.result != web::RequestResult::Ok) {
      continue;
    }
    EXPECT_EQ(taken.response.body, "hello");
    EXPECT_EQ(taken.response.headers, c.headers);
    // A second request on the same connection shows the answer kept it open, even when the trailer
    // said Connection: close.
    std::future<web::HttpClientResult> next = Send(*repeating, kPatience, "/next");
    EXPECT_TRUE(connection->ReceiveUntil("GET /next ", kPatience)) << "the answer kept its connection";
    connection->Send(Answer("next"));
    EXPECT_EQ(next.wait_for(kPatience), std::future_status::ready);
  }
}

// A server's chunk lines and trailer fields had no bound in the client but the request's time-out: a server that
// never ended one grew the client's memory as fast as it could send, and trailer fields that did end became a header
// field each, all parsed in one go. Each is held to the header's limit now: the request fails at once, as one whose
// body is past the limit does, with the process within a constant, and the client goes on with a new connection.
TEST_P(HttpClientAnswerTest, ChunkLinesAndTrailerFieldsPastTheLimitFailTheRequestAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
  // The most the process's resident memory may grow while one overlong answer is read, 8 MiB.
  constexpr std::size_t kConstant = 8 * 1024 * 1024;
  constexpr auto kTimeout = 15s;
  const auto client = MakeClientOfPort(server.Port());
  for (support::OverlongAnswer& answer : support::ChunkLinesAndTrailersPastTheHeaderLimit()) {
    SCOPED_TRACE(answer.what);
    server.EnqueueResponse(std::move(answer.response));
    std::future<web::HttpClientResult> outcome;
    // Measures resident growth from the send until the outcome is ready, giving up after kTimeout
    // plus kPatience. An empty result means the outcome never came.
    const std::optional<std::size_t> growth = support::ResidentGrowth(
        [&] { outcome = Send(*client, kTimeout); },
        [&] { return outcome.wait_for(0s) == std::future_status::ready; }, kTimeout + kPatience);
    ASSERT_TRUE(growth.has_value());
    EXPECT_EQ(outcome.get().result, web::RequestResult::BadResponse);
    EXPECT_LE(*growth, kConstant) << "grew by " << *growth / 1024 << " KiB";
  }
  // After all the refused answers, a plain request on the same client gets its body.
  server.EnqueueResponse({.body = "fine"});
  EXPECT_EQ(client->SendRequestAndWait(Get("/"), kPatience).response.body, "fine");
}

INSTANTIATE_TEST_SUITE_P(Either, HttpClientAnswerTest,
                         testing::Values(web::RequestPipelining::Off, web::RequestPipelining::On),
                         [](const testing::TestParamInfo<web::RequestPipelining>& info) {
                           // Names the two instantiations by the client's mode.
                           return info.param == web::RequestPipelining::On ? "Pipelining" : "OneAtATime";
                         });

}  // namespace
