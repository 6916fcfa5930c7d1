#include "heartbeats/heartbeat_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "heartbeats/heartbeat_advertiser.h"
#include "tests/heartbeats/heartbeat_test_helpers.h"
#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::heartbeats {
namespace {

using namespace std::chrono_literals;
using test_helpers::LoopbackSender;
using test_helpers::MakePacket;
using test_helpers::ReceiveWithin;
using test_helpers::ToDatagram;
using Kind = HeartbeatListenerDiagnosticKind;

class HeartbeatListenerTest : public ::testing::Test {
 protected:
  HeartbeatListenerTest() {
    // The handler is installed in the constructor body, after the listener, sender, mutex and
    // vector have all been built.
    listener.SetDiagnosticHandler([this](const HeartbeatListenerDiagnostic& diagnostic) {
      const std::lock_guard lock(mutex);
      diagnostics.push_back(diagnostic);
    });
  }

  std::vector<HeartbeatListenerDiagnostic> TakeDiagnostics() {
    const std::lock_guard lock(mutex);
    // Returns what was collected and leaves an empty list behind.
    return std::exchange(diagnostics, {});
  }

  HeartbeatListener listener{HeartbeatListenerOptions{"", 0, HeartbeatTransport::Loopback}};
  // Declared after the listener so that BoundPort is ready when the sender is built.
  LoopbackSender sender{listener.BoundPort()};
  std::mutex mutex;
  std::vector<HeartbeatListenerDiagnostic> diagnostics;
};

TEST_F(HeartbeatListenerTest, ObservesWhoSentAHeartbeatAndWhen) {
  ASSERT_NE(listener.BoundPort(), 0);
  const HeartbeatPacket packet = MakePacket("abc", 3);

  // receivedAt uses system_clock, so the check allows 1 s of slack on each side of the
  // send-and-receive window.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(sender.Send(ToDatagram(packet)));
  const auto observation = ReceiveWithin(listener);
  const auto after = std::chrono::system_clock::now();

  ASSERT_TRUE(observation.has_value());
  // The cast compares only the packet fields, since the observation derives from HeartbeatPacket.
  EXPECT_EQ(static_cast<const HeartbeatPacket&>(*observation), packet);
  EXPECT_EQ(observation->sourceAddress, "127.0.0.1");
  EXPECT_EQ(observation->sourcePort, sender.Port());
  EXPECT_GE(observation->receivedAt, before - 1s);
  EXPECT_LE(observation->receivedAt, after + 1s);
  EXPECT_TRUE(TakeDiagnostics().empty());
}

TEST_F(HeartbeatListenerTest, ReceiveWithoutTimeReturnsEmptyAndReportsNothing) {
  // Zero and negative timeouts must return at once with nothing, and must not raise a diagnostic.
  EXPECT_FALSE(listener.Receive(0ms).has_value());
  EXPECT_FALSE(listener.Receive(-5ms).has_value());
  EXPECT_TRUE(TakeDiagnostics().empty());
}

struct HostileDatagram {
  const char* name;
  std::string payload;
  Kind kind;
  std::string messageStart;  // after the "Ignored ... from <source>: " lead, where there is one
};

// A null value removes the member, and any other value is stored under the key. The tests use an
// extra "padding" member, which the parser accepts, to set the datagram size.
std::string Reshaped(const std::string& key, const Json::Value& value) {
  Json::Value root = SerializeHeartbeatPacket(MakePacket("hostile", 1));
  if (value.isNull()) {
    root.removeMember(key);
  } else {
    root[key] = value;
  }
  return contracts::WriteJson(root);
}

TEST_F(HeartbeatListenerTest, HostileDatagramsBecomeDiagnosticsAndReceivingGoesOn) {
  // Copies the serialized capabilities and changes only the first entry's kind.
  Json::Value serviceOfAnotherKind = SerializeHeartbeatPacket(MakePacket("hostile", 1))["capabilities"];
  serviceOfAnotherKind[0]["kind"] = "printer";
  // Non-JSON text gives MalformedPacket, JSON that fails a check gives InvalidPacket, and a
  // datagram past the size limit gives ReceiveFault.
  const std::vector<HostileDatagram> cases = {
      {"not JSON", "hello", Kind::MalformedPacket, "Heartbeat payload must be valid JSON: "},
      {"empty datagram", "", Kind::MalformedPacket, "Heartbeat payload must be valid JSON: "},
      {"binary bytes", std::string("\x00\xff\x7b\x22", 4), Kind::MalformedPacket,
       "Heartbeat payload must be valid JSON: "},
      {"another protocol's text", "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", Kind::MalformedPacket,
       "Heartbeat payload must be valid JSON: "},
      {"nested thousands deep", std::string(2000, '[') + std::string(2000, ']'), Kind::MalformedPacket,
       "Heartbeat payload must be valid JSON: "},
      {"another protocol's JSON", R"({"jsonrpc":"2.0","method":"ping"})", Kind::InvalidPacket,
       "Heartbeat field 'sequence' must be an unsigned integer"},
      {"wrong kind", Reshaped("kind", "nuvesta.heartbeat.v1"), Kind::InvalidPacket,
       "Unsupported heartbeat kind 'nuvesta.heartbeat.v1'"},
      {"unknown capability kind", Reshaped("capabilities", serviceOfAnotherKind), Kind::InvalidPacket,
       "Unsupported heartbeat capability kind 'printer'"},
      {"missing node", Reshaped("node", Json::Value()), Kind::InvalidPacket, "Heartbeat node is required"},
      {"missing instance id", Reshaped("instanceId", Json::Value()), Kind::InvalidPacket,
       "Heartbeat field 'instanceId' is required"},
      {"5000 bytes", Reshaped("padding", std::string(5000, 'p')), Kind::ReceiveFault,
       "Ignored heartbeat socket receive fault"},
  };
  // The diagnostic source takes the form "address:port".
  const std::string source = "127.0.0.1:" + std::to_string(sender.Port());
  std::uint64_t sequence = 0;
  for (const HostileDatagram& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    ASSERT_TRUE(sender.Send(hostile.payload));
    // Each hostile datagram is followed by a valid one with the next sequence number. Getting that
    // one back shows the listener kept receiving and dropped the hostile datagram instead of
    // returning it.
    ASSERT_TRUE(sender.Send(ToDatagram(MakePacket("after", ++sequence))));

    const auto observation = ReceiveWithin(listener);

    ASSERT_TRUE(observation.has_value()) << "the listener stopped hearing";
    EXPECT_EQ(observation->sequence, sequence);
    const std::vector<HeartbeatListenerDiagnostic> reported = TakeDiagnostics();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].kind, hostile.kind);
    // A receive fault has an exact message and an empty source. The other kinds carry a lead
    // naming the source.
    if (hostile.kind == Kind::ReceiveFault) {
      EXPECT_EQ(reported[0].message, hostile.messageStart);
      EXPECT_EQ(reported[0].source, "");
    } else {
      const std::string lead = hostile.kind == Kind::MalformedPacket ? "Ignored malformed heartbeat packet from "
                                                                     : "Ignored invalid heartbeat packet from ";
      EXPECT_TRUE(reported[0].message.starts_with(lead + source + ": " + hostile.messageStart)) << reported[0].message;
      EXPECT_EQ(reported[0].source, source);
    }
  }
}

TEST_F(HeartbeatListenerTest, HearsDatagramsOfUpTo4096Bytes) {
  const std::string unpadded = Reshaped("padding", "");
  // The datagram length with empty padding sets how much padding is needed. For example, if the
  // unpadded form were 200 bytes, 3896 bytes of padding would give exactly 4096.
  const std::string fitting = Reshaped("padding", std::string(4096 - unpadded.size(), 'p'));
  const std::string tooLong = Reshaped("padding", std::string(4097 - unpadded.size(), 'p'));
  ASSERT_EQ(fitting.size(), 4096u);

  // The datagram one byte too long is sent first and should be reported as a ReceiveFault and
  // dropped. The 4096-byte one should then be observed.
  ASSERT_TRUE(sender.Send(tooLong));
  ASSERT_TRUE(sender.Send(fitting));
  const auto observation = ReceiveWithin(listener);

  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(observation->instanceId, "hostile");
  const std::vector<HeartbeatListenerDiagnostic> reported = TakeDiagnostics();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].kind, Kind::ReceiveFault);
}

TEST_F(HeartbeatListenerTest, LoopbackListenerHearsOnly127001) {
  platform::UdpSocket otherLoopbackSender;
  ASSERT_TRUE(otherLoopbackSender.SendTo(ToDatagram(MakePacket("elsewhere", 1)),
                                         {platform::kIpv4LoopbackAddress + 1, listener.BoundPort()}));
  ASSERT_TRUE(sender.Send(ToDatagram(MakePacket("here", 1))));

  const auto observation = ReceiveWithin(listener);

  ASSERT_TRUE(observation.has_value());
  EXPECT_EQ(observation->instanceId, "here");
}

TEST(HeartbeatListenerOptionsTest, RefusesGroupsThatAreNotMulticastAddresses) {
  const auto failure = [](const std::string& group) -> std::string {
    try {
      HeartbeatListener listener(HeartbeatListenerOptions{group, 0, HeartbeatTransport::Multicast});
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
    return "(opened)";
  };
  // A well-formed address outside the range and a three-part address get different messages.
  EXPECT_EQ(failure("10.0.0.1"), "Heartbeat multicastAddress must be in the IPv4 multicast range");
  EXPECT_EQ(failure("239.255.71"), "Heartbeat multicastAddress must be a valid IPv4 address");
}

TEST(HeartbeatListenerMulticastTest, ListenersSharingThePortBothHearTheGroup) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const HeartbeatListenerOptions options{std::string(kDefaultHeartbeatMulticastAddress), kDefaultHeartbeatPort,
                                           HeartbeatTransport::Multicast};
    // Building the second listener must succeed on the same group and port. Both listeners must
    // then receive the advertiser's first and only datagram.
    HeartbeatListener first(options);
    HeartbeatListener second(options);
    HeartbeatAdvertiser advertiser(
        HeartbeatAdvertiserOptions{[] {
                                     return HeartbeatAdvertisement{"Group node", {test_helpers::ServiceCapability()}};
                                   },
                                   std::string(kDefaultHeartbeatMulticastAddress), kDefaultHeartbeatPort, 3'600'000,
                                   6000, HeartbeatTransport::Multicast});

    for (HeartbeatListener* listener : {&first, &second}) {
      const auto observation = ReceiveWithin(*listener);
      ASSERT_TRUE(observation.has_value());
      EXPECT_EQ(observation->displayName, "Group node");
      EXPECT_EQ(observation->sequence, 1u);
      EXPECT_EQ(observation->sourceAddress, "127.0.0.1");
    }
  });
}

}  // namespace
}  // namespace nuvesta::distributed::heartbeats
