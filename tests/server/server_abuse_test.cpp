// A started server tried from outside as a careless user or an attacker would, each case with the answer a sound
// server gives. Each test starts its own server: ctest runs every case in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "tests/server/published_test_support.h"
#include "tests/server/server_test_fixture.h"
#include "tests/support/fake_http_server.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using namespace std::chrono_literals;
using published_testing::MakeSinkBinding;
using test_support::PlainHttpRequest;
using test_support::SilentTcpListener;

constexpr const char* kSinkId = "vive-haptics-left";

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
  // True when /health answers 200 on a fresh connection within a short deadline.
  bool HealthAnswersPromptly() {
    try {
      return PlainHttpRequest(kLoopback, port_, "GET", "/health", {}, {}, 3s).status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // True when a new stream subscription opens and receives what is published, within a short deadline.
  bool StreamSubscriptionWorks() {
    WebSocketTestPeer peer(kLoopback, port_, "/ws/probe", {.timeout = 3000ms});
    int sample = 0;
    return WaitUntil(
        [&] {
          server_->PublishStream(ProbeEnvelope(++sample));
          return peer.Read(50ms).has_value();
        },
        3s);
  }
};

// Sink connection changes wait on the attached peer; a silent one held every handler thread, so health checks and
// subscriptions went unanswered and Stop waited for each queued change in turn.
TEST_F(ServerAbuseTest, ConnectionChangesToASilentPeerStarveNothing) {
  server_->PublishSink(MakeSinkBinding(kSinkId, "vive-left-haptic"));
  const SilentTcpListener silent;
  const std::string body = ConnectionBody(
      "http://127.0.0.1:" + std::to_string(silent.Port()) + "/__nuvesta/publishers/x/attach", "/a");
  const std::string target = std::string("/__nuvesta/sinks/") + kSinkId + "/connection";

  constexpr int kChanges = 70;
  std::atomic<int> refusedBusy{0};
  std::vector<std::thread> changes;
  for (int i = 0; i < kChanges; ++i) {
    changes.emplace_back([&, i] {
      try {
        const PlainHttpResponse answer =
            PlainHttpRequest(kLoopback, port_, i % 2 == 0 ? "PUT" : "DELETE", target, {}, i % 2 == 0 ? body : "", 30s);
        if (answer.status == 503 && BodyJson(answer)["error"]["code"] == "ServerBusy") {
          ++refusedBusy;
        }
      } catch (const std::runtime_error&) {
        // The server stopped under this request.
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return refusedBusy >= kChanges - static_cast<int>(web::limits::kMaxRemoteWorkThreads); }))
      << "only " << refusedBusy << " changes were refused at once";
  EXPECT_TRUE(HealthAnswersPromptly());
  EXPECT_TRUE(StreamSubscriptionWorks());

  const auto stopBegan = std::chrono::steady_clock::now();
  server_->Stop();
  // Changes under way end with their attach time-out; none waits behind another.
  EXPECT_LT(std::chrono::steady_clock::now() - stopBegan, 15s);
  for (std::thread& change : changes) {
    change.join();
  }
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
