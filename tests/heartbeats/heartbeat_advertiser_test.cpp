/*
 * Drives HeartbeatAdvertiser against a real HeartbeatListener and reads what it sends through
 * ReceiveWithin. The tests check sequence numbering, instance ids, how promptly Stop returns, and
 * that a failed advertisement cycle is skipped without ending the thread. Option checks go through
 * ValidateAdvertiserOptions and the constructor, which shows both the messages and which fault is
 * reported first. Every loopback advertiser sends to listener.BoundPort(), so its listener must
 * exist before the advertiser is built. The last test runs in its own network namespace so that
 * multicast can be routed through a non-loopback interface.
 */
#include "heartbeats/heartbeat_advertiser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "heartbeats/heartbeat_listener.h"
#include "tests/heartbeats/heartbeat_test_helpers.h"
#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::heartbeats {
namespace {

using namespace std::chrono_literals;
using test_helpers::ReceiveWithin;

// A valid advertisement, used both as the provider and as the expected capabilities when a
// datagram is compared.
HeartbeatAdvertisement ValidAdvertisement() {
  return HeartbeatAdvertisement{"Stage", {test_helpers::ServiceCapability()}};
}

// The empty group text is accepted because the loopback transport does not check the address. The
// 20 ms default interval lets several datagrams arrive quickly, and the fixed ttlMs of 6000 is
// what the first test reads back.
HeartbeatAdvertiserOptions LoopbackOptions(std::uint16_t port, std::function<HeartbeatAdvertisement()> provider,
                                           std::int32_t intervalMs = 20) {
  return HeartbeatAdvertiserOptions{std::move(provider), "", port, intervalMs, 6000, HeartbeatTransport::Loopback};
}

class HeartbeatAdvertiserTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which BoundPort then reports. As a fixture member,
  // the listener is built before any advertiser in a test body.
  HeartbeatListener listener{HeartbeatListenerOptions{"", 0, HeartbeatTransport::Loopback}};
};

// The test expects numbering to start at 1 and rise by one per datagram, with one instance id kept
// across all of them. That id must be 32 lowercase hex characters.
TEST_F(HeartbeatAdvertiserTest, NumbersItsDatagramsFromOneUnderOneRandomInstanceId) {
  HeartbeatAdvertiser advertiser(LoopbackOptions(listener.BoundPort(), ValidAdvertisement));

  std::string instanceId;
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    const auto observation = ReceiveWithin(listener);
    ASSERT_TRUE(observation.has_value()) << "datagram " << expected;
    EXPECT_EQ(observation->sequence, expected);
    EXPECT_EQ(observation->kind, "nuvesta.heartbeat.v2");
    EXPECT_EQ(observation->ttlMs, 6000);
    EXPECT_EQ(observation->displayName, "Stage");
    EXPECT_EQ(observation->capabilities, ValidAdvertisement().capabilities);
    EXPECT_EQ(observation->sourceAddress, "127.0.0.1");
    // The first datagram fixes the id, and each later datagram must repeat it.
    if (expected == 1) {
      instanceId = observation->instanceId;
    }
    EXPECT_EQ(observation->instanceId, instanceId);
  }
  EXPECT_TRUE(std::regex_match(instanceId, std::regex("[0-9a-f]{32}"))) << instanceId;
}

TEST_F(HeartbeatAdvertiserTest, TwoAdvertisersHaveTheirOwnIdsAndNumbers) {
  // An interval of 3,600,000 ms (one hour) means each advertiser sends only its first datagram
  // during the test. Exactly two datagrams arrive, and both must be numbered 1.
  HeartbeatAdvertiser first(LoopbackOptions(listener.BoundPort(), ValidAdvertisement, 3'600'000));
  HeartbeatAdvertiser second(LoopbackOptions(listener.BoundPort(), ValidAdvertisement, 3'600'000));

  std::set<std::string> ids;
  for (int datagram = 0; datagram < 2; ++datagram) {
    const auto observation = ReceiveWithin(listener);
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(observation->sequence, 1u);
    ids.insert(observation->instanceId);
  }
  // Two distinct entries show that the advertisers did not share an instance id.
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(HeartbeatAdvertiserTest, StopDuringALongIntervalReturnsPromptlyAndOnlyOnce) {
  HeartbeatAdvertiser advertiser(LoopbackOptions(listener.BoundPort(), ValidAdvertisement, 3'600'000));
  // Waiting for the first datagram ensures the advertiser is already in its hour-long wait when
  // Stop is called.
  ASSERT_TRUE(ReceiveWithin(listener).has_value());

  const auto start = std::chrono::steady_clock::now();
  // The second Stop must return without throwing or blocking. The 5 s bound shows that Stop cuts
  // the wait short instead of sleeping out the interval.
  advertiser.Stop();
  advertiser.Stop();

  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

struct ProviderFailure {
  const char* name;
  std::function<HeartbeatAdvertisement()> provider;
};

// One cycle in the middle fails; it must neither end the thread nor use up a sequence number.
TEST_F(HeartbeatAdvertiserTest, AFailedCycleSendsNothingAndTheNextDatagramTakesTheNextNumber) {
  // Each entry makes the second provider call fail in a different way: invalid content, a standard
  // exception, a thrown int, or a display name longer than one IPv4 UDP datagram can carry.
  const std::vector<ProviderFailure> failures = {
      {"empty display name",
       [] {
         return HeartbeatAdvertisement{"", {}};
       }},
      {"invalid capability",
       [] {
         return HeartbeatAdvertisement{"Stage", {test_helpers::ServiceCapability("not a url")}};
       }},
      {"nothing to announce", []() -> HeartbeatAdvertisement { throw std::invalid_argument("nothing to announce"); }},
      {"runtime error", []() -> HeartbeatAdvertisement { throw std::runtime_error("registry gone"); }},
      {"not an exception type", []() -> HeartbeatAdvertisement { throw 42; }},
      {"datagram too long to send",
       [] {
         return HeartbeatAdvertisement{std::string(70000, 'x'), {}};
       }},
  };
  for (const ProviderFailure& failure : failures) {
    SCOPED_TRACE(failure.name);
    // A new listener for each case keeps datagrams from the previous case's advertiser out of this
    // case's reads.
    HeartbeatListener cycleListener(HeartbeatListenerOptions{"", 0, HeartbeatTransport::Loopback});
    std::atomic<int> calls{0};
    // Only call 2 fails. If the datagrams from calls 1 and 3 are numbered 1 and 2, the failed
    // cycle used no sequence number.
    HeartbeatAdvertiser advertiser(LoopbackOptions(
        cycleListener.BoundPort(), [&] { return ++calls == 2 ? failure.provider() : ValidAdvertisement(); }));

    const auto first = ReceiveWithin(cycleListener);
    const auto second = ReceiveWithin(cycleListener);
    // Stopping before reading calls keeps the count from changing while it is checked.
    advertiser.Stop();

    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_EQ(second->sequence, 2u);
    // At least three calls are needed, because the second datagram can only come from the third
    // call.
    EXPECT_GE(calls.load(), 3);
  }
}

// Turns an invalid_argument into its message and success into "(valid)". Any other exception
// escapes and fails the test.
std::string OptionsFailure(const HeartbeatAdvertiserOptions& options) {
  try {
    ValidateAdvertiserOptions(options);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(valid)";
}

TEST(HeartbeatAdvertiserOptionsTest, ChecksProviderTimesAndGroup) {
  // Builds options with a fixed port. Passing provider = false gives an empty function in place of
  // the provider.
  const auto options = [](std::int32_t intervalMs, std::int32_t ttlMs, HeartbeatTransport transport,
                          const std::string& address, bool provider = true) {
    return HeartbeatAdvertiserOptions{provider ? std::function<HeartbeatAdvertisement()>(ValidAdvertisement) : nullptr,
                                      address,
                                      37771,
                                      intervalMs,
                                      ttlMs,
                                      transport};
  };
  const auto multicast = HeartbeatTransport::Multicast;
  const auto loopback = HeartbeatTransport::Loopback;
  EXPECT_EQ(OptionsFailure(options(2000, 6000, multicast, "239.255.71.13")), "(valid)");
  // With the loopback transport any address text passes, so the group is only checked for
  // multicast.
  EXPECT_EQ(OptionsFailure(options(2000, 6000, loopback, "any text")), "(valid)");
  EXPECT_EQ(OptionsFailure(options(2000, 6000, multicast, "239.255.71.13", false)),
            "Heartbeat advertisement provider is required");
  EXPECT_EQ(OptionsFailure(options(0, 6000, multicast, "239.255.71.13")), "Heartbeat intervalMs must be > 0");
  EXPECT_EQ(OptionsFailure(options(2000, -1, multicast, "239.255.71.13")), "Heartbeat ttlMs must be > 0");
  EXPECT_EQ(OptionsFailure(options(2000, 6000, multicast, "192.168.1.1")),
            "Heartbeat multicastAddress must be in the IPv4 multicast range");
  // An address just past the multicast range gets the range message, while a host name below gets
  // the parse message instead.
  EXPECT_EQ(OptionsFailure(options(2000, 6000, multicast, "240.0.0.1")),
            "Heartbeat multicastAddress must be in the IPv4 multicast range");
  EXPECT_EQ(OptionsFailure(options(2000, 6000, multicast, "heartbeats.local")),
            "Heartbeat multicastAddress must be a valid IPv4 address");
}

TEST(HeartbeatAdvertiserOptionsTest, ABadGroupIsReportedBeforeAMissingProvider) {
  // Both the group and the provider are invalid here.
  HeartbeatAdvertiserOptions options{nullptr, "not-a-group", 37771, 2000, 6000, HeartbeatTransport::Multicast};

  // The inner handler checks that the group error was raised, not the provider error, and rethrows
  // so EXPECT_THROW still sees the exception type.
  EXPECT_THROW(
      {
        try {
          HeartbeatAdvertiser advertiser(options);
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "Heartbeat multicastAddress must be a valid IPv4 address");
          throw;
        }
      },
      std::invalid_argument);
}

// Where the multicast route leaves through a network interface, as on most hosts, a listener on the same machine
// hears the heartbeats only through the sending socket's multicast loop-back. (Over the loopback interface, where
// the other multicast tests send, it hears them either way.)
TEST(HeartbeatAdvertiserMulticastTest, AListenerOnTheSameHostHearsItWhereTheGroupIsRoutedToANetworkInterface) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    test_support::AddSilentSubnet("10.71.0.1/24");
    // All multicast leaves through device v0 with the subnet's own address as source. The listener
    // must therefore report that address, and it can only hear the datagram through the sending
    // socket's multicast loop-back.
    test_support::RunIpCommand({"route", "replace", "224.0.0.0/4", "dev", "v0", "src", "10.71.0.1"});
    const std::string group(kDefaultHeartbeatMulticastAddress);
    HeartbeatListener listener(HeartbeatListenerOptions{group, kDefaultHeartbeatPort, HeartbeatTransport::Multicast});
    // The hour-long interval means only the first datagram is sent, and that is all the test
    // needs.
    HeartbeatAdvertiser advertiser(HeartbeatAdvertiserOptions{ValidAdvertisement, group, kDefaultHeartbeatPort,
                                                              3'600'000, 6000, HeartbeatTransport::Multicast});

    const auto observation = ReceiveWithin(listener);
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(observation->sourceAddress, "10.71.0.1");
  });
}

}  // namespace
}  // namespace nuvesta::distributed::heartbeats
