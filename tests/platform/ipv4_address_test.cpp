#include "platform/ipv4_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::platform {
namespace {

TEST(Ipv4AddressTest, ParsesWholeDottedDecimalTextOnly) {
  EXPECT_EQ(ParseIpv4Address("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(ParseIpv4Address("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* text : {"", "localhost", "1.2.3", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4:80", "::1"}) {
    EXPECT_FALSE(ParseIpv4Address(text).has_value()) << "'" << text << "'";
  }
}

TEST(Ipv4AddressTest, FormatsDottedDecimal) {
  EXPECT_EQ(FormatIpv4Address(0x0A000105), "10.0.1.5");
  EXPECT_EQ(FormatIpv4Address(kIpv4AnyAddress), "0.0.0.0");
}

// Inside a namespace without a network, a look-up that reaches for a name server cannot leave the machine.
TEST(Ipv4AddressTest, ResolvesAddressesAndLocalNames) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    EXPECT_EQ(ResolveIpv4("10.1.2.3", 50105, SocketKind::Stream), (Ipv4Endpoint{0x0A010203, 50105}));
    EXPECT_EQ(ResolveIpv4("localhost", 5000, SocketKind::Datagram), (Ipv4Endpoint{kIpv4LoopbackAddress, 5000}));
    EXPECT_FALSE(ResolveIpv4("no-such-controller.invalid", 50105, SocketKind::Stream).has_value());
  });
}

}  // namespace
}  // namespace nuvesta::distributed::platform
