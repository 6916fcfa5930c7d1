#include "publisher_infrastructure/health_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/self_signed_tls_listener.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using test_support::CannedResponse;
using test_support::FakeHttpServer;
using test_support::RecordedRequest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds ElapsedSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(ProbeServerHealth, AServerThatAnswersUnavailableIsAskedUntilTheBudgetIsSpent) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest&) { return CannedResponse{.status = 503}; });
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(ProbeServerHealth(server.BaseUrl(), 600));
  EXPECT_GE(ElapsedSince(start), 599ms);
  EXPECT_LT(ElapsedSince(start), 5s);
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2U);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/health");
    EXPECT_EQ(request.body, "");
  }
}

// The answer takes half of a try's 400 ms, which leaves a loaded machine (or a sanitizer) room for the rest.
TEST(ProbeServerHealth, ASlowHealthyAnswerWithinTheFirstTryIsHealthy) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest&) { return CannedResponse{.status = 200, .delay = 200ms}; });
  EXPECT_TRUE(ProbeServerHealth(server.BaseUrl(), 600));
  EXPECT_EQ(server.Requests().size(), 1U);
}

TEST(ProbeServerHealth, OnlyStatus200CountsAsHealthy) {
  FakeHttpServer server;
  server.EnqueueResponse({.status = 204});
  server.EnqueueResponse({.status = 301, .headers = {{"Location", "/health2"}}});
  server.EnqueueResponse({.status = 200, .body = "not even JSON"});
  EXPECT_TRUE(ProbeServerHealth(server.BaseUrl(), 5000));
  EXPECT_EQ(server.Requests().size(), 3U);
}

TEST(ProbeServerHealth, AClosedPortIsUnhealthy) {
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.BaseUrl();
  }
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(ProbeServerHealth(url, 300));
  EXPECT_LT(ElapsedSince(start), 5s);
}

TEST(ProbeServerHealth, AServerThatNeverAnswersCostsTheBudget) {
  test_support::SilentTcpListener silent;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(ProbeServerHealth("http://127.0.0.1:" + std::to_string(silent.Port()), 500));
  EXPECT_GE(ElapsedSince(start), 499ms);
  EXPECT_LT(ElapsedSince(start), 5s);
}

TEST(ProbeServerHealth, ABudgetUnderOneMillisecondMakesNoConnection) {
  FakeHttpServer server;
  EXPECT_FALSE(ProbeServerHealth(server.BaseUrl(), 0));
  EXPECT_FALSE(ProbeServerHealth(server.BaseUrl(), -5));
  // A probe that did connect would have been counted by now: a real one then answers in milliseconds.
  EXPECT_TRUE(ProbeServerHealth(server.BaseUrl(), 5000));
  EXPECT_EQ(server.AcceptedConnectionCount(), 1U);
  EXPECT_EQ(server.Requests().size(), 1U);
}

TEST(ProbeServerHealth, TheLargestBudgetDoesNotOverflow) {
  FakeHttpServer server;
  EXPECT_TRUE(ProbeServerHealth(server.BaseUrl(), std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(server.Requests().size(), 1U);
}

TEST(ProbeServerHealth, AnUnusableUrlIsUnhealthyRatherThanAnError) {
  EXPECT_FALSE(ProbeServerHealth("not a url", 200));
  EXPECT_FALSE(ProbeServerHealth("ftp://127.0.0.1:21", 200));
}

// What a person reads when the server is not healthy, and whether the probe knew it at once (well within the budget)
// or only once the budget was spent.
TEST(ProbeServerHealthWithReason, SaysWhatTheLastTryMet) {
  const test_support::BoundLoopbackPort closed;
  FakeHttpServer notOurs;
  notOurs.SetHandler([](const RecordedRequest&) { return CannedResponse{.status = 404}; });
  FakeHttpServer starting;
  starting.SetHandler([](const RecordedRequest&) { return CannedResponse{.status = 503}; });
  FakeHttpServer hangingUp;
  hangingUp.SetHandler(
      [](const RecordedRequest&) { return CannedResponse{.action = CannedResponse::Action::Close}; });
  // Hangs up on the first try, then answers 503: the last try, not the first, is what the server says now.
  FakeHttpServer recovering;
  recovering.EnqueueResponse({.action = CannedResponse::Action::Close});
  recovering.SetHandler([](const RecordedRequest&) { return CannedResponse{.status = 503}; });
  FakeHttpServer notHttp;
  notHttp.SetHandler([](const RecordedRequest&) {
    return CannedResponse{.body = "SSH-2.0-OpenSSH_9.2\r\n", .action = CannedResponse::Action::BodyOnly};
  });
  test_support::SilentTcpListener silent;
  test_support::SelfSignedTlsListener tls;
  const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  const std::string ifTls = "GET /health (if the server speaks TLS, use https://)";
  struct Row {
    std::string url;
    std::string failure;
    bool atOnce;
  };
  const Row table[] = {
      {"http://" + at(closed.Port()), "connection refused: nothing listens on " + at(closed.Port()), false},
      {notOurs.BaseUrl(), "GET /health answered HTTP 404, not 200: is it a Nuvesta server?", true},
      {starting.BaseUrl(), "GET /health answered HTTP 503, not 200: is it a Nuvesta server?", false},
      {recovering.BaseUrl(), "GET /health answered HTTP 503, not 200: is it a Nuvesta server?", false},
      {notHttp.BaseUrl(), "the answer to GET /health was not HTTP (if the server speaks TLS, use https://)", true},
      {hangingUp.BaseUrl(), "the connection to " + at(hangingUp.Port()) + " was closed without an answer to " + ifTls,
       false},
      {"http://" + at(silent.Port()), "no answer to GET /health in time", false},
      {"https://" + at(notOurs.Port()), "the TLS handshake failed: if the server speaks plain HTTP, use http://",
       true},
      // A TLS server closes a connection that speaks plain HTTP to it.
      {"http://" + at(tls.Port()), "the connection to " + at(tls.Port()) + " was closed without an answer to " + ifTls,
       false},
  };
  constexpr std::int64_t kBudgetMs = 1500;
  for (const Row& row : table) {
    SCOPED_TRACE(row.url);
    const Clock::time_point start = Clock::now();
    const HealthProbeResult result = ProbeServerHealthWithReason(row.url, kBudgetMs);
    EXPECT_FALSE(result.healthy);
    EXPECT_EQ(result.failure, row.failure);
    if (row.atOnce) {
      EXPECT_LT(ElapsedSince(start), 1000ms);
    } else {
      EXPECT_GE(ElapsedSince(start), 1499ms);
    }
  }
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
