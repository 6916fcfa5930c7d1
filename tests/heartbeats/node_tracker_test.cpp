#include "heartbeats/node_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "heartbeats/heartbeat_advertiser.h"
#include "tests/heartbeats/heartbeat_test_helpers.h"
#include "tests/support/manual_clock.h"
#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::heartbeats {
namespace {

using namespace std::chrono_literals;
using test_helpers::kGenerousDeadline;
using test_helpers::LoopbackSender;
using test_helpers::MakePacket;
using test_helpers::ToDatagram;
using Kind = NodeTrackerEventKind;

NodeTrackerOptions LoopbackTrackerOptions(std::chrono::milliseconds scanInterval) {
  return NodeTrackerOptions{"", 0, scanInterval, HeartbeatTransport::Loopback};
}

std::optional<NodeTrackerEvent> NextEventOtherThan(NodeTracker& tracker, Kind skipped) {
  const auto end = std::chrono::steady_clock::now() + kGenerousDeadline;
  while (std::chrono::steady_clock::now() < end) {
    auto event = tracker.WaitForEvent(250ms);
    if (event && event->kind != skipped) {
      return event;
    }
  }
  return std::nullopt;
}

struct ExpectedEvent {
  Kind kind;
  std::string instanceId;
  std::uint64_t sequence;
  std::chrono::milliseconds at;  // on the test's clock, from the start of the table
};

struct TrackerStep {
  const char* what;
  std::chrono::milliseconds advance;
  std::vector<std::pair<std::string, std::uint64_t>> datagrams;  // instance id and sequence; ttlMs 1000
  std::vector<ExpectedEvent> expected;
};

// Drives a tracker through datagrams on loopback with a clock that only moves when told. After the datagrams
// of a step, a marker datagram of a fresh instance follows: once its event arrives, every datagram before it
// has been handled, so "no event" can be asserted without waiting for time to pass.
class NodeTrackerSequenceTest : public ::testing::Test {
 protected:
  std::vector<NodeTrackerEvent> RunStep(const TrackerStep& step) {
    clock.Advance(step.advance);
    for (const auto& [instanceId, sequence] : step.datagrams) {
      EXPECT_TRUE(sender.Send(ToDatagram(MakePacket(instanceId, sequence, 1000))));
    }
    return step.datagrams.empty() ? TakeQueuedEvents() : TakeEventsUpToMarker();
  }

  std::vector<NodeTrackerEvent> TakeQueuedEvents() {
    std::vector<NodeTrackerEvent> events;
    while (auto event = tracker.WaitForEvent(0ms)) {
      events.push_back(*event);
    }
    return events;
  }

  std::vector<NodeTrackerEvent> TakeEventsUpToMarker() {
    const std::string marker = "~marker-" + std::to_string(++markers);
    EXPECT_TRUE(sender.Send(ToDatagram(MakePacket(marker, 1, std::numeric_limits<std::int32_t>::max()))));
    std::vector<NodeTrackerEvent> events;
    while (auto event = tracker.WaitForEvent(kGenerousDeadline)) {
      if (event->node.instanceId == marker) {
        return events;
      }
      events.push_back(*event);
    }
    ADD_FAILURE() << "the marker " << marker << " never arrived";
    return events;
  }

  test_support::ManualClock clock;
  // A short scan interval lets the expiry thread race the test's own scans; they read the same clock.
  NodeTracker tracker{LoopbackTrackerOptions(10ms), clock};
  LoopbackSender sender{tracker.BoundPort()};
  int markers = 0;
};

TEST_F(NodeTrackerSequenceTest, KeepsTheNewestDatagramPerInstanceAndExpiresOnTime) {
  const std::vector<TrackerStep> steps = {
      {"first datagram", 0ms, {{"a", 5}}, {{Kind::Discovered, "a", 5, 0ms}}},
      {"the same sequence again", 0ms, {{"a", 5}}, {}},
      {"an older sequence", 400ms, {{"a", 4}}, {}},
      {"another node", 0ms, {{"b", 1}}, {{Kind::Discovered, "b", 1, 400ms}}},
      {"a late duplicate does not extend the node's life", 500ms, {{"a", 5}}, {}},
      {"expiry at exactly receivedAt + ttlMs", 100ms, {}, {{Kind::Expired, "a", 5, 1000ms}}},
      {"an expired node comes back as new", 0ms, {{"a", 6}}, {{Kind::Discovered, "a", 6, 1000ms}}},
      {"a newer sequence updates", 200ms, {{"a", 7}}, {{Kind::Updated, "a", 7, 1200ms}}},
      {"nothing due yet", 199ms, {}, {}},
      {"the other node lapses", 1ms, {}, {{Kind::Expired, "b", 1, 1400ms}}},
      {"two more nodes",
       0ms,
       {{"d", 1}, {"c", 1}},
       {{Kind::Discovered, "d", 1, 1400ms}, {Kind::Discovered, "c", 1, 1400ms}}},
      {"a datagram of a lapsed but unscanned node",
       800ms,
       {{"a", 8}},
       {{Kind::Expired, "a", 7, 2200ms}, {Kind::Discovered, "a", 8, 2200ms}}},
      {"nodes expiring together come in id order",
       200ms,
       {},
       {{Kind::Expired, "c", 1, 2400ms}, {Kind::Expired, "d", 1, 2400ms}}},
  };

  std::optional<std::chrono::system_clock::time_point> start;
  for (const TrackerStep& step : steps) {
    SCOPED_TRACE(step.what);
    const std::vector<NodeTrackerEvent> events = RunStep(step);
    ASSERT_EQ(events.size(), step.expected.size());
    for (std::size_t index = 0; index < events.size(); ++index) {
      const NodeTrackerEvent& event = events[index];
      const ExpectedEvent& expected = step.expected[index];
      start = start.value_or(event.occurredAt);
      EXPECT_EQ(event.kind, expected.kind);
      EXPECT_EQ(event.node.instanceId, expected.instanceId);
      EXPECT_EQ(event.node.sequence, expected.sequence);
      EXPECT_EQ(event.occurredAt - *start, expected.at);
      EXPECT_EQ(event.node.expiresAt, event.node.receivedAt + 1000ms);
      if (event.kind != Kind::Expired) {
        EXPECT_EQ(event.node.receivedAt, event.occurredAt);
      }
    }
  }
}

TEST_F(NodeTrackerSequenceTest, HostileDatagramsNeverReachTheTable) {
  EXPECT_TRUE(sender.Send("{not json"));
  EXPECT_TRUE(sender.Send(std::string(3000, '[')));
  EXPECT_TRUE(sender.Send(std::string(6000, 'x')));
  const std::vector<NodeTrackerEvent> events = RunStep({"a valid datagram after them", 0ms, {{"a", 1}}, {}});

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Discovered);
  EXPECT_EQ(events[0].node.instanceId, "a");
}

TEST_F(NodeTrackerSequenceTest, WaitingWithoutTimeReturnsAtOnce) {
  EXPECT_FALSE(tracker.WaitForEvent(0ms).has_value());
  EXPECT_FALSE(tracker.WaitForEvent(-1ms).has_value());
}

// The longest wait there is must not overflow into a deadline in the past.
TEST_F(NodeTrackerSequenceTest, TheLongestWaitLastsUntilAnEventArrives) {
  auto waiting = std::async(std::launch::async, [&] { return tracker.WaitForEvent(std::chrono::milliseconds::max()); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "returned without an event";
  ASSERT_TRUE(sender.Send(ToDatagram(MakePacket("late", 1, 1000))));
  ASSERT_EQ(waiting.wait_for(kGenerousDeadline), std::future_status::ready);
  const std::optional<NodeTrackerEvent> event = waiting.get();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->node.instanceId, "late");
}

TEST(NodeTrackerTest, FollowsAnAdvertiserFromArrivalToExpiry) {
  NodeTracker tracker(LoopbackTrackerOptions(250ms));
  HeartbeatAdvertiser advertiser(
      HeartbeatAdvertiserOptions{[] {
                                   return HeartbeatAdvertisement{"Stage", {test_helpers::ServiceCapability()}};
                                 },
                                 "", tracker.BoundPort(), 50, 1000, HeartbeatTransport::Loopback});

  const auto discovered = tracker.WaitForEvent(kGenerousDeadline);
  ASSERT_TRUE(discovered.has_value());
  EXPECT_EQ(discovered->kind, Kind::Discovered);
  EXPECT_EQ(discovered->node.sequence, 1u);
  const auto updated = tracker.WaitForEvent(kGenerousDeadline);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->kind, Kind::Updated);
  EXPECT_EQ(updated->node.sequence, 2u);
  EXPECT_EQ(updated->node.instanceId, discovered->node.instanceId);

  advertiser.Stop();
  const auto expired = NextEventOtherThan(tracker, Kind::Updated);

  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->kind, Kind::Expired);
  EXPECT_EQ(expired->node.instanceId, discovered->node.instanceId);
  const auto lifetime = expired->occurredAt - expired->node.receivedAt;
  EXPECT_GE(lifetime, 1000ms);
  EXPECT_LT(lifetime, 4000ms);
}

TEST(NodeTrackerTest, DestructionDoesNotWaitForTheScanInterval) {
  auto tracker = std::make_unique<NodeTracker>(LoopbackTrackerOptions(std::chrono::hours(1)));

  const auto start = std::chrono::steady_clock::now();
  tracker.reset();

  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(NodeTrackerTest, RefusesBadOptionsBeforeListening) {
  const auto failure = [](NodeTrackerOptions options) -> std::string {
    try {
      NodeTracker tracker(std::move(options));
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
    return "(listening)";
  };
  EXPECT_EQ(failure(LoopbackTrackerOptions(0ms)), "Node tracker expiryScanInterval must be > 0");
  EXPECT_EQ(failure({"192.168.1.1", 0, 250ms, HeartbeatTransport::Multicast}),
            "Heartbeat multicastAddress must be in the IPv4 multicast range");
  EXPECT_EQ(failure({"group", 0, 0ms, HeartbeatTransport::Multicast}),
            "Heartbeat multicastAddress must be a valid IPv4 address");
}

TEST(NodeTrackerMulticastTest, TracksAnAdvertiserOnTheGroup) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    NodeTracker tracker(NodeTrackerOptions{std::string(kDefaultHeartbeatMulticastAddress), kDefaultHeartbeatPort, 250ms,
                                           HeartbeatTransport::Multicast});
    HeartbeatAdvertiser advertiser(
        HeartbeatAdvertiserOptions{[] {
                                     return HeartbeatAdvertisement{"Group node", {test_helpers::ServiceCapability()}};
                                   },
                                   std::string(kDefaultHeartbeatMulticastAddress), kDefaultHeartbeatPort, 50, 6000,
                                   HeartbeatTransport::Multicast});

    const auto discovered = tracker.WaitForEvent(kGenerousDeadline);
    const auto updated = tracker.WaitForEvent(kGenerousDeadline);

    ASSERT_TRUE(discovered.has_value() && updated.has_value());
    EXPECT_EQ(discovered->kind, Kind::Discovered);
    EXPECT_EQ(discovered->node.displayName, "Group node");
    EXPECT_EQ(discovered->node.sourceAddress, "127.0.0.1");
    EXPECT_EQ(updated->kind, Kind::Updated);
    EXPECT_EQ(updated->node.sequence, 2u);
  });
}

}  // namespace
}  // namespace nuvesta::distributed::heartbeats
