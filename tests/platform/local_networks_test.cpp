#include "platform/local_networks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::platform {
namespace {

using test_support::RunIpCommand;

const LocalIpv4Network* FindByAddress(const std::vector<LocalIpv4Network>& networks, const std::string& address) {
  const auto found = std::find_if(networks.begin(), networks.end(),
                                  [&](const LocalIpv4Network& network) { return network.address == address; });
  return found == networks.end() ? nullptr : &*found;
}

TEST(LocalNetworksTest, ThisMachineListsItsLoopbackAddress) {
  const std::vector<LocalIpv4Network> networks = ListLocalIpv4Networks();

  const LocalIpv4Network* loopback = FindByAddress(networks, "127.0.0.1");
  ASSERT_NE(loopback, nullptr);
  EXPECT_TRUE(loopback->loopback);
  EXPECT_EQ(loopback->prefixLength, 8);
}

TEST(LocalNetworksTest, ListsEveryInterfaceAddressWithItsPrefixAndState) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    RunIpCommand({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    RunIpCommand({"addr", "add", "10.20.30.40/20", "dev", "lan0"});
    RunIpCommand({"addr", "add", "192.168.7.9/31", "dev", "lan0"});
    RunIpCommand({"link", "set", "lan0", "up"});
    RunIpCommand({"link", "set", "lan1", "up"});
    RunIpCommand({"link", "add", "off0", "type", "veth", "peer", "name", "off1"});
    RunIpCommand({"addr", "add", "172.16.0.1/32", "dev", "off0"});

    const std::vector<LocalIpv4Network> networks = ListLocalIpv4Networks();

    ASSERT_EQ(networks.size(), 4u);
    EXPECT_EQ(*FindByAddress(networks, "127.0.0.1"), (LocalIpv4Network{"lo", "127.0.0.1", 8, true, true}));
    EXPECT_EQ(*FindByAddress(networks, "10.20.30.40"), (LocalIpv4Network{"lan0", "10.20.30.40", 20, false, true}));
    EXPECT_EQ(*FindByAddress(networks, "192.168.7.9"), (LocalIpv4Network{"lan0", "192.168.7.9", 31, false, true}));
    EXPECT_EQ(*FindByAddress(networks, "172.16.0.1"), (LocalIpv4Network{"off0", "172.16.0.1", 32, false, false}));
  });
}

}  // namespace
}  // namespace nuvesta::distributed::platform
