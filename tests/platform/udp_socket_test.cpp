#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>

#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerousDeadline = 10s;

Ipv4Endpoint LoopbackPort(std::uint16_t port) { return Ipv4Endpoint{kIpv4LoopbackAddress, port}; }

std::optional<ReceivedUdpDatagram> ReceiveWithin(UdpSocket& socket, std::size_t maxBytes) {
  if (socket.WaitReadable(kGenerousDeadline) != ReadinessResult::Ready) {
    return std::nullopt;
  }
  return socket.ReceiveFrom(maxBytes);
}

class UdpSocketTest : public ::testing::Test {
 protected:
  UdpSocketTest() {
    receiver.Bind(LoopbackPort(0));
    sender.Bind(LoopbackPort(0));
  }

  UdpSocket receiver;
  UdpSocket sender;
};

TEST_F(UdpSocketTest, DeliversADatagramWithItsSender) {
  ASSERT_TRUE(sender.SendTo(std::string("ping\0pong", 9), receiver.LocalEndpoint()));

  const auto datagram = ReceiveWithin(receiver, 4096);

  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->payload, std::string("ping\0pong", 9));
  EXPECT_EQ(datagram->sender, sender.LocalEndpoint());
}

TEST_F(UdpSocketTest, ADatagramLongerThanTheBufferIsRefusedWholeAndTheNextOneArrivesIntact) {
  ASSERT_TRUE(sender.SendTo(std::string(17, 'x'), receiver.LocalEndpoint()));
  ASSERT_TRUE(sender.SendTo(std::string(16, 'y'), receiver.LocalEndpoint()));

  EXPECT_FALSE(ReceiveWithin(receiver, 16).has_value());
  const auto next = ReceiveWithin(receiver, 16);

  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->payload, std::string(16, 'y'));
}

TEST_F(UdpSocketTest, ReceiveTellsAnOversizedDatagramFromAGoodOne) {
  ASSERT_TRUE(sender.SendTo(std::string(17, 'x'), receiver.LocalEndpoint()));
  ASSERT_TRUE(sender.SendTo(std::string(16, 'y'), receiver.LocalEndpoint()));
  ASSERT_EQ(receiver.WaitReadable(kGenerousDeadline), ReadinessResult::Ready);

  const UdpReceiveResult oversized = receiver.Receive(16);
  ASSERT_EQ(receiver.WaitReadable(kGenerousDeadline), ReadinessResult::Ready);
  const UdpReceiveResult next = receiver.Receive(16);

  EXPECT_EQ(oversized.status, UdpReceiveStatus::Oversized);
  EXPECT_EQ(oversized.datagram.payload, "");
  EXPECT_EQ(next.status, UdpReceiveStatus::Received);
  EXPECT_EQ(next.datagram.payload, std::string(16, 'y'));
}

TEST_F(UdpSocketTest, WaitingOnAQuietSocketTimesOut) {
  EXPECT_EQ(receiver.WaitReadable(0ms), ReadinessResult::TimedOut);
  EXPECT_EQ(receiver.WaitReadable(-1ms), ReadinessResult::TimedOut);
  EXPECT_EQ(receiver.WaitReadable(20ms), ReadinessResult::TimedOut);
}

TEST_F(UdpSocketTest, SocketsThatReuseTheAddressShareAPort) {
  UdpSocket first;
  first.SetReuseAddress();
  first.Bind(LoopbackPort(0));
  UdpSocket second;
  second.SetReuseAddress();

  EXPECT_NO_THROW(second.Bind(first.LocalEndpoint()));
}

TEST_F(UdpSocketTest, FailuresNameTheCallAndTheSystemErrorCode) {
  UdpSocket intruder;
  try {
    intruder.Bind(receiver.LocalEndpoint());
    FAIL() << "a taken port was bound";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 ("bind() failed (error " + std::to_string(EADDRINUSE) + ": Address already in use)").c_str());
  }
}

TEST(UdpSocketMulticastTest, JoiningWithoutAMulticastRouteSaysWhatAvoidsIt) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    test_support::RunIpCommand({"route", "del", "224.0.0.0/4", "dev", "lo"});
    UdpSocket socket;
    try {
      socket.JoinMulticastGroup(0xEFFF470D);  // 239.255.71.13
      ADD_FAILURE() << "joined a group without a route";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(),
                   "setsockopt(IP_ADD_MEMBERSHIP) failed (error 19: No such device): this machine has no multicast "
                   "route; the loopback heartbeat transport or --self-host avoids multicast");
    }
  });
}

TEST_F(UdpSocketTest, ConnectingPicksTheLocalAddressWithoutSending) {
  UdpSocket probe;
  probe.Connect(receiver.LocalEndpoint());

  EXPECT_EQ(probe.LocalEndpoint().address, kIpv4LoopbackAddress);
  EXPECT_EQ(receiver.WaitReadable(0ms), ReadinessResult::TimedOut);
}

}  // namespace
}  // namespace nuvesta::distributed::platform
