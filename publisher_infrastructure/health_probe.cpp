/*
 * Asks a server's GET /health again and again within a time budget and, when it never answers 200,
 * explains why. The probe runs its own event loop thread and client and sends requests of at most
 * 400 ms with 50 ms pauses. It stops at a 200, at an answer that a later try would meet again, at
 * the deadline or on a stop request. The kept result goes to DescribeFailure, which for a plain
 * network failure makes one more TCP connection to tell a refused port from a peer that closes
 * without answering.
 */
#include "publisher_infrastructure/health_probe.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/tcp_connection.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "publisher_infrastructure/stop_signal.h"
#include "web/client/client_http.h"
#include "web/client/client_support.h"
#include "web/event_loop.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Caps each request so that a slow try leaves room for more within the budget. It is also the
// extra connection's time-out.
constexpr milliseconds kLongestTry{400};
constexpr milliseconds kPauseBetweenTries{50};
constexpr std::string_view kNoTimeToAsk = "no time to ask";

// Whole milliseconds left before the deadline, 0 once it has passed.
milliseconds RemainingUntil(Clock::time_point deadline) {
  // duration_cast truncates: 0.9 ms left counts as 0, which the probe's 1 ms test treats as no
  // time.
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

web::HttpClientResult AskHealth(web::HttpClient& client, milliseconds timeout) {
  web::HttpClientRequest request;
  request.method = web::HttpMethod::Get;
  request.target = "/health";
  return client.SendRequestAndWait(std::move(request), timeout);
}

bool IsHealthy(const web::HttpClientResult& result) {
  return result.result == web::RequestResult::Ok && result.response.statusCode == 200;
}

// What a later try would meet again.
bool CannotChange(const web::HttpClientResult& result) {
  // A 404 means a server without that route, and the TLS and protocol errors repeat. Other
  // statuses, time-outs and connection failures are tried again, since a starting server may yet
  // answer.
  switch (result.result) {
    case web::RequestResult::Ok:
      return result.response.statusCode == 404;
    case web::RequestResult::BadResponse:
    case web::RequestResult::HandshakeError:
    case web::RequestResult::InvalidCertificate:
    case web::RequestResult::EncryptionFailure:
      return true;
    default:
      return false;
  }
}

// A failed connection or exchange: one more connection tells a port that nothing listens on from a peer that
// closes without answering.
std::string DescribeNetworkFailure(const web::ClientEndpoint& endpoint) {
  const std::string address = BracketIpv6Host(endpoint.host) + ":" + std::to_string(endpoint.port);
  switch (platform::TryTcpConnect(endpoint.host, endpoint.port, kLongestTry)) {
    case platform::ConnectAttempt::Refused:
      return "connection refused: nothing listens on " + address;
    case platform::ConnectAttempt::Accepted:
      return "the connection to " + address + " was closed without an answer to GET /health" +
             (endpoint.secure ? "" : " (if the server speaks TLS, use https://)");
    case platform::ConnectAttempt::Unresolved:
      return "the host name did not resolve";
    default:
      return "no connection to " + address;
  }
}

std::string DescribeFailure(const web::HttpClientResult& result, const web::ClientEndpoint& endpoint) {
  switch (result.result) {
    case web::RequestResult::Ok:
      // A 200 never reaches here, because IsHealthy caught it; this case is for a status such as
      // 404 or 503.
      return "GET /health answered HTTP " + std::to_string(result.response.statusCode) +
             ", not 200: is it a Nuvesta server?";
    case web::RequestResult::BadResponse:
      return "the answer to GET /health was not HTTP" +
             std::string(endpoint.secure ? "" : " (if the server speaks TLS, use https://)");
    case web::RequestResult::HandshakeError:
      return "the TLS handshake failed: if the server speaks plain HTTP, use http://";
    case web::RequestResult::InvalidCertificate:
      return "the server's TLS certificate did not verify";
    case web::RequestResult::EncryptionFailure:
      return "TLS could not be set up";
    case web::RequestResult::BadServerAddress:
      return "the host name did not resolve";
    case web::RequestResult::Timeout:
      return "no answer to GET /health in time";
    default:
      return DescribeNetworkFailure(endpoint);
  }
}

}  // namespace

HealthProbeResult ProbeServerHealthWithReason(const std::string& baseUrl, std::int64_t budgetMs) {
  const Clock::time_point deadline = platform::DeadlineAfter(milliseconds(budgetMs));
  // A budget of 0 or less sends no request.
  if (RemainingUntil(deadline) < milliseconds(1)) {
    return {false, std::string(kNoTimeToAsk)};
  }
  try {
    const web::ClientEndpoint endpoint = web::ParseClientEndpoint(baseUrl, "http", "https");
    web::EventLoopThread loopThread("PublisherStartupHealthProbe");
    loopThread.Run();
    // Declared after the loop thread, so it is released before the loop ends.
    web::HttpClient client(loopThread.Loop(), baseUrl);
    // The try to describe: a last try that the budget's end cut short says less than one that ended by itself.
    std::optional<web::HttpClientResult> telling;
    for (milliseconds remaining = RemainingUntil(deadline); remaining >= milliseconds(1) && !IsStopRequested();
         remaining = RemainingUntil(deadline)) {
      // With a 1000 ms budget and each try timing out, the tries get 400 ms, then 400 of about 550
      // left, then about 100.
      web::HttpClientResult tried = AskHealth(client, std::min(remaining, kLongestTry));
      if (IsHealthy(tried)) {
        return {true, {}};
      }
      const bool final = CannotChange(tried);
      // A later time-out never replaces a kept result. So a refusal followed by a try that the
      // deadline cut short describes the refusal.
      if (!telling || tried.result != web::RequestResult::Timeout) {
        telling = std::move(tried);
      }
      if (final) {
        break;
      }
      // Never sleeps past the deadline: with 20 ms left, the pause is 20 ms.
      std::this_thread::sleep_for(std::min(RemainingUntil(deadline), kPauseBetweenTries));
    }
    // Checked after the loop, so that a stop reports "stopped" rather than the last failure.
    if (IsStopRequested()) {
      return {false, "stopped"};
    }
    // telling is empty only when the deadline passed before the first try, for example while the
    // loop thread was starting.
    return {false, telling ? DescribeFailure(*telling, endpoint) : std::string(kNoTimeToAsk)};
  } catch (const std::exception& error) {
    // A URL that the client refuses, or a loop that cannot start, is an unhealthy server.
    return {false, error.what()};
  }
}

bool ProbeServerHealth(const std::string& baseUrl, std::int64_t budgetMs) {
  return ProbeServerHealthWithReason(baseUrl, budgetMs).healthy;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
