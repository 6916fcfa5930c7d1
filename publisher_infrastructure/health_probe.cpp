#include "publisher_infrastructure/health_probe.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "platform/clock.h"
#include "publisher_infrastructure/stop_signal.h"
#include "web/client_http.h"
#include "web/event_loop.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLongestTry{400};
constexpr milliseconds kPauseBetweenTries{50};

// Whole milliseconds left before the deadline, 0 once it has passed.
milliseconds RemainingUntil(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

bool AnswersHealthy(web::HttpClient& client, milliseconds timeout) {
  web::HttpClientRequest request;
  request.method = web::HttpMethod::Get;
  request.target = "/health";
  const web::HttpClientResult result = client.SendRequestAndWait(std::move(request), timeout);
  return result.result == web::RequestResult::Ok && result.response.statusCode == 200;
}

}  // namespace

bool ProbeServerHealth(const std::string& baseUrl, std::int64_t budgetMs) {
  const Clock::time_point deadline = platform::DeadlineAfter(milliseconds(budgetMs));
  if (RemainingUntil(deadline) < milliseconds(1)) {
    return false;
  }
  try {
    web::EventLoopThread loopThread("PublisherStartupHealthProbe");
    loopThread.Run();
    // Declared after the loop thread, so it is released before the loop ends.
    web::HttpClient client(loopThread.Loop(), baseUrl);
    for (milliseconds remaining = RemainingUntil(deadline); remaining >= milliseconds(1) && !IsStopRequested();
         remaining = RemainingUntil(deadline)) {
      if (AnswersHealthy(client, std::min(remaining, kLongestTry))) {
        return true;
      }
      std::this_thread::sleep_for(std::min(RemainingUntil(deadline), kPauseBetweenTries));
    }
  } catch (const std::exception&) {
    // A URL that the client refuses, or a loop that cannot start, is an unhealthy server.
  }
  return false;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
