#include "publisher_infrastructure/lan_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/json_helpers.h"
#include "heartbeats/heartbeat_datagram.h"
#include "platform/ipv4_address.h"
#include "platform/udp_socket.h"
#include "publisher_infrastructure/stop_signal.h"
#include "tests/publisher_infrastructure/loopback_discovery.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using heartbeats::HeartbeatCapability;
using heartbeats::HeartbeatPacket;
using test_support::CannedResponse;
using test_support::FakeHttpServer;
using test_support::RecordedRequest;
using namespace std::chrono_literals;

HeartbeatCapability Service(const std::string& url, const std::string& scope = "loopback") {
  return HeartbeatCapability{"service", "nuvesta.server.v1", {url, scope}, Json::Value(Json::objectValue)};
}

HeartbeatPacket Heartbeat(const std::string& instanceId, const std::string& displayName,
                          std::vector<HeartbeatCapability> capabilities) {
  return HeartbeatPacket{"nuvesta.heartbeat.v2", instanceId, 1, 6000, displayName, std::move(capabilities)};
}

// Sends the datagrams again and again (every interval), with rising sequence numbers, until destroyed, so
// that the listener hears them whenever it starts; plus each raw text as it is.
class HeartbeatSender {
 public:
  HeartbeatSender(platform::Ipv4Endpoint destination, std::vector<HeartbeatPacket> packets,
                  std::vector<std::string> rawDatagrams = {}, std::uint32_t sourceAddress = platform::kIpv4AnyAddress,
                  std::chrono::milliseconds interval = 50ms)
      : destination_(destination), packets_(std::move(packets)), raw_(std::move(rawDatagrams)), interval_(interval) {
    socket_.SetMulticastLoop(true);
    socket_.Bind({sourceAddress, 0});
    thread_ = std::thread([this] { Run(); });
  }
  ~HeartbeatSender() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::uint64_t sequence = 1; !stopping_; ++sequence) {
      for (HeartbeatPacket& packet : packets_) {
        packet.sequence = sequence;
        socket_.SendTo(contracts::WriteJson(heartbeats::SerializeHeartbeatPacket(packet)), destination_);
      }
      for (const std::string& datagram : raw_) {
        socket_.SendTo(datagram, destination_);
      }
      wake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
  }

  platform::UdpSocket socket_;
  platform::Ipv4Endpoint destination_;
  std::vector<HeartbeatPacket> packets_;
  std::vector<std::string> raw_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

std::vector<LanTarget> DiscoverHealthyAndUnhealthy(const std::function<std::vector<LanTarget>()>& discover,
                                                   platform::Ipv4Endpoint destination) {
  FakeHttpServer healthy;
  FakeHttpServer unhealthy;
  unhealthy.SetHandler([](const RecordedRequest&) { return CannedResponse{.status = 503}; });
  std::vector<LanTarget> found;
  {
    const HeartbeatSender sender(
        destination,
        {Heartbeat("aaaa", "Healthy lab", {Service(healthy.BaseUrl() + "/ignored/path")}),
         Heartbeat("bbbb", "Unhealthy lab", {Service(unhealthy.BaseUrl())}),
         // Both URLs pass the heartbeat's own check but cannot be read: no port, a space after the authority.
         Heartbeat("cccc", "Broken lab", {Service("http://127.0.0.1"), Service("http://127.0.0.1:1/a b")}),
         Heartbeat("dddd", "Source only", {{"source", "nuvesta.publisher-attach.v1",
                                             {healthy.BaseUrl() + "/x", "loopback"},
                                             Json::Value(Json::objectValue)}})},
        {"not JSON at all"});
    found = discover();
  }
  EXPECT_FALSE(unhealthy.Requests().empty()) << "the unhealthy server was never probed";
  return found;
}

TEST(DiscoverLanTargets, KeepsHealthyServersAndSkipsUnhealthyAndUnreadableOnesOverLoopback) {
  const std::uint16_t port = FreeUdpPort();
  const std::vector<LanTarget> found = DiscoverHealthyAndUnhealthy(
      [&] { return DiscoverLanTargets(LoopbackDiscovery(port, 1000ms)); }, {platform::kIpv4LoopbackAddress, port});
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].key, "aaaa");
  EXPECT_EQ(found[0].displayName, "Healthy lab");
  EXPECT_THAT(found[0].targetUrl, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
}

TEST(DiscoverLanTargets, ListensOnTheHeartbeatGroupAndPortInsideANetworkNamespace) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const auto group = platform::ParseIpv4Address(std::string(heartbeats::kDefaultHeartbeatMulticastAddress));
    ASSERT_TRUE(group.has_value());
    const std::vector<LanTarget> found = DiscoverHealthyAndUnhealthy([] { return DiscoverLanTargets(1000); },
                                                                     {*group, heartbeats::kDefaultHeartbeatPort});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].key, "aaaa");
    EXPECT_EQ(found[0].displayName, "Healthy lab");
  });
}

TEST(DiscoverLanTargets, AServerOnAnotherHostIsOfferedByItsLanEndpointOnly) {
  // 127.0.0.2 reaches this machine through the loopback interface, but it is not an address that this
  // machine lists, so a sender there counts as another host.
  constexpr std::uint32_t kOtherHost = 0x7F000002;
  const std::uint16_t port = FreeUdpPort();
  FakeHttpServer server;
  LanDiscoveryOptions options = LoopbackDiscovery(port, 1000ms);
  options.listNetworks = [] { return std::vector<platform::LocalIpv4Network>{}; };
  std::vector<LanTarget> found;
  {
    const HeartbeatSender sender(
        {platform::kIpv4LoopbackAddress, port},
        {Heartbeat("eeee", "Other host", {Service("http://127.0.0.1:1", "loopback"), Service(server.BaseUrl(), "lan")}),
         Heartbeat("ffff", "Other host, loopback only", {Service(server.BaseUrl(), "loopback")})},
        {}, kOtherHost);
    found = DiscoverLanTargets(options);
  }
  EXPECT_EQ(found, (std::vector<LanTarget>{{"eeee", "Other host", server.BaseUrl()}}));
}

TEST(DiscoverLanTargets, CapsTheServersHeardAndBoundsTheProbesRunningAtOnce) {
  // Well inside a probe's 400 ms try, so that a loaded machine rarely needs a second try; a retry still ends
  // in an answer within the generous budget below, and the spacing of the requests holds with retries too.
  constexpr auto kAnswerDelay = 150ms;
  FakeHttpServer server;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  server.SetHandler([&](const RecordedRequest&) {
    const std::lock_guard<std::mutex> lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    return CannedResponse{.status = 200, .delay = kAnswerDelay};
  });
  std::vector<HeartbeatPacket> flood;
  for (char id = 'a'; id <= 'h'; ++id) {
    flood.push_back(Heartbeat(std::string(8, id), "Made up " + std::string(1, id), {Service(server.BaseUrl())}));
  }
  const std::uint16_t port = FreeUdpPort();
  LanDiscoveryOptions options = LoopbackDiscovery(port, 1000ms);
  options.maxServers = 4;
  options.parallelProbes = 2;
  options.probeBudgetMs = 10000;
  std::vector<LanTarget> found;
  {
    const HeartbeatSender sender({platform::kIpv4LoopbackAddress, port}, flood);
    found = DiscoverLanTargets(options);
  }
  EXPECT_EQ(found.size(), 4U);
  const std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(arrivals.size(), 4U);
  std::sort(arrivals.begin(), arrivals.end());
  // Of any three requests two come from the same probe thread, which sends its next one only after an answer
  // (or after a try that timed out, which takes longer): a third request cannot come within one answer delay.
  for (std::size_t i = 0; i + 2 < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i + 2] - arrivals[i], kAnswerDelay - 20ms) << "more than two probes at once";
  }
}

TEST(DiscoverLanTargets, MadeUpServersFromOneSenderNeverHideARealOne) {
  // Both senders reach this machine through the loopback interface from addresses it does not list.
  constexpr std::uint32_t kRealHost = 0x7F000002;
  constexpr std::uint32_t kFloodingHost = 0x7F000003;
  const std::uint16_t port = FreeUdpPort();
  FakeHttpServer real;
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort(SOCK_STREAM));
  std::vector<HeartbeatPacket> flood;
  for (int id = 0; id < 40; ++id) {
    flood.push_back(Heartbeat("made-up-" + std::to_string(id), "Made up", {Service(closedUrl, "lan")}));
  }
  LanDiscoveryOptions options = LoopbackDiscovery(port, 1000ms);
  options.listNetworks = [] { return std::vector<platform::LocalIpv4Network>{}; };
  std::vector<LanTarget> found;
  {
    // The flood fills any table long before the real server's first heartbeat arrives.
    const HeartbeatSender flooding({platform::kIpv4LoopbackAddress, port}, flood, {}, kFloodingHost, 2ms);
    const HeartbeatSender sender({platform::kIpv4LoopbackAddress, port},
                                 {Heartbeat("real", "Real lab", {Service(real.BaseUrl(), "lan")})}, {}, kRealHost);
    found = DiscoverLanTargets(options);
  }
  EXPECT_EQ(found, (std::vector<LanTarget>{{"real", "Real lab", real.BaseUrl()}}));
}

TEST(DiscoverLanTargets, AStopSignalEndsTheListeningWindowEarly) {
  auto child = test_support::Subprocess::StartFunction([] {
    InstallStopSignalHandlers();
    std::cout << "listening" << std::endl;
    const std::vector<LanTarget> found = DiscoverLanTargets(LoopbackDiscovery(FreeUdpPort(), 60s));
    return found.empty() ? 0 : 1;
  });
  ASSERT_TRUE(child->WaitForStandardOutput("listening", 10s));
  child->SendSignal(SIGINT);
  const std::optional<test_support::SubprocessResult> result = child->WaitForExit(10s);
  ASSERT_TRUE(result.has_value()) << "discovery listened on after the stop signal";
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
}

TEST(CompareLanTargets, ByDisplayNameThenUrlThenKeyBytewise) {
  std::vector<LanTarget> targets{{"2", "Lab", "http://b:1"}, {"1", "Lab", "http://b:1"},
                                 {"0", "Lab", "http://a:1"}, {"9", "Ant", "http://z:1"},
                                 {"8", "La", "http://z:1"},  {"7", "lab", "http://a:1"}};
  std::sort(targets.begin(), targets.end(), CompareLanTargets);
  std::vector<std::string> keys;
  for (const LanTarget& target : targets) {
    keys.push_back(target.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"9", "8", "0", "1", "2", "7"}));
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
