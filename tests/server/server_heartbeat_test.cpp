// Heartbeats of a started server, received on a loopback port that the test binds.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/server_test_fixture.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using heartbeats::HeartbeatCapability;

// Builds the capability a test expects for one URL and scope, with fixed kind and protocol and an
// empty JSON object as metadata. Tests compare whole vectors of these against what was received,
// so every field has to match what the server sends.
HeartbeatCapability Service(const std::string& url, const std::string& scope) {
  HeartbeatCapability capability;
  capability.kind = "service";
  capability.protocol = "nuvesta.server.v1";
  capability.endpoint = {url, scope};
  capability.metadata = Json::Value(Json::objectValue);
  return capability;
}

class ServerHeartbeatTest : public ::testing::Test {
 protected:
  // The listener is made before any server, so its bound port can be given to the server options
  // as the place heartbeats go.
  ServerHeartbeatTest() : listener_(MakeHeartbeatSink()) {}

  // Heartbeats go to the listener's port, the node name is fixed and the server capability is on,
  // so a heartbeat carries a display name and at least one capability; each test then overrides
  // the host or the name.
  NuvestaServerOptions Options(const std::string& host) const {
    NuvestaServerOptions options = LoopbackServerOptions(listener_.BoundPort());
    options.host = host;
    options.nodeName = "tracker-host";
    options.advertiseServerCapability = true;
    return options;
  }

  // Polls in 500 ms slices until a heartbeat arrives or 10 s pass. An empty Receive only means
  // that slice ran out, so the loop tries again; throwing at the end makes a silent server fail
  // the test instead of leaving nothing to compare.
  heartbeats::HeartbeatObservation NextHeartbeat() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::optional<heartbeats::HeartbeatObservation> observation =
              listener_.Receive(std::chrono::milliseconds(500))) {
        return *observation;
      }
    }
    throw std::runtime_error("no heartbeat within 10 s");
  }

  heartbeats::HeartbeatListener listener_;
};

TEST_F(ServerHeartbeatTest, ServerOnASpecificHostAnnouncesThatHostAlone) {
  NuvestaServer server(Options("127.0.0.1"));
  ASSERT_TRUE(server.Start());
  // Read after Start, because only then does the URL carry the real port that the expected
  // capability must contain.
  const std::string baseUrl = server.BaseUrl();

  const heartbeats::HeartbeatObservation heartbeat = NextHeartbeat();
  EXPECT_EQ(heartbeat.displayName, "tracker-host");
  EXPECT_EQ(heartbeat.ttlMs, 6000);
  EXPECT_EQ(heartbeat.capabilities, std::vector<HeartbeatCapability>{Service(baseUrl, "loopback")});
  server.Stop();
}

TEST_F(ServerHeartbeatTest, OnlyTheTwoLoopbackAddressesAreAnnouncedWithLoopbackScope) {
  NuvestaServer server(Options("127.0.0.2"));
  ASSERT_TRUE(server.Start());
  const std::string baseUrl = server.BaseUrl();
  EXPECT_EQ(baseUrl, "http://127.0.0.2:" + std::to_string(PortOf(server)));

  EXPECT_EQ(NextHeartbeat().capabilities, std::vector<HeartbeatCapability>{Service(baseUrl, "lan")});
  server.Stop();
}

TEST_F(ServerHeartbeatTest, ServerOnAWildcardHostAlsoAnnouncesItsLanAddresses) {
  const platform::LocalNetworkLister networks = [] {
    return std::vector<platform::LocalIpv4Network>{
        {"lo", "127.0.0.1", 8, true, true},
        {"eth1", "198.51.100.7", 24, false, true},
        {"eth0", "192.0.2.10", 24, false, true},
        {"eth0:1", "192.0.2.10", 24, false, true},
    };
  };
  NuvestaServer server(Options("0.0.0.0"), networks);
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(PortOf(server));
  EXPECT_EQ(server.BaseUrl(), "http://127.0.0.1:" + port);

  const heartbeats::HeartbeatObservation heartbeat = NextHeartbeat();
  // The duplicate from eth0:1 yields a single entry, the loopback entry comes first, and the LAN
  // entries are ordered by address rather than in the lister's order.
  EXPECT_EQ(heartbeat.capabilities, (std::vector<HeartbeatCapability>{
                                        Service("http://127.0.0.1:" + port, "loopback"),
                                        Service("http://192.0.2.10:" + port, "lan"),
                                        Service("http://198.51.100.7:" + port, "lan"),
                                    }));
  server.Stop();
}

TEST_F(ServerHeartbeatTest, ServerWithNothingToAnnounceBuildsNoAdvertisement) {
  NuvestaServerOptions options = Options("127.0.0.1");
  // With the capability turned off nothing is left to announce; Start still succeeds, and the
  // refusal comes only when an advertisement is built.
  options.advertiseServerCapability = false;
  options.nodeName = "";
  NuvestaServer server(options);
  ASSERT_TRUE(server.Start());
  try {
    server.BuildHeartbeatAdvertisement();
    FAIL() << "an advertisement without capabilities was built";
  } catch (const std::invalid_argument& failure) {
    EXPECT_STREQ(failure.what(), "Server heartbeat advertisement requires at least one capability");
  }
  server.Stop();
}

TEST_F(ServerHeartbeatTest, ServerWithoutANodeNameAnnouncesThePlaceholderName) {
  NuvestaServerOptions options = Options("127.0.0.1");
  options.nodeName = "";
  NuvestaServer server(options);
  ASSERT_TRUE(server.Start());
  // An empty node name is replaced by kDefaultNodeName in the display name.
  EXPECT_EQ(NextHeartbeat().displayName, std::string(kDefaultNodeName));
  server.Stop();
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
