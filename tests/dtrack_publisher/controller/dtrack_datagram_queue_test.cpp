#include "dtrack_publisher/controller/dtrack_datagram_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

constexpr std::uint32_t kController = 0x0A000007;  // 10.0.0.7
constexpr std::uint32_t kFlooder = 0x0A000009;     // 10.0.0.9

// Everything the queue hands out, in order; an oversized datagram as "(oversized)".
std::vector<std::string> Drain(DTrackDatagramQueue& queue) {
  std::vector<std::string> payloads;
  while (std::optional<DTrackWaitingDatagram> datagram = queue.Next()) {
    payloads.push_back(datagram->oversized ? "(oversized)" : datagram->payload);
  }
  return payloads;
}

TEST(DTrackDatagramQueueTest, SendersTakeTurnsEachInTheOrderItSent) {
  DTrackDatagramQueue queue;
  for (const char* payload : {"f1", "f2", "f3", "f4"}) {
    queue.Add(kFlooder, {payload, false});
  }
  queue.Add(kController, {"c1", false});
  queue.Add(kFlooder, {"", true});
  queue.Add(kController, {"c2", false});

  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"f1", "c1", "f2", "c2", "f3", "f4", "(oversized)"}));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.TakeLeftOutCount(), 0);
}

struct BoundCase {
  std::string name;
  DTrackReceiveLimits limits;
  std::vector<std::pair<std::uint32_t, std::string>> added;
  std::vector<std::string> handedOut;
  std::int64_t leftOut;
};

// A sender beyond its bounds loses its oldest datagrams; a sender beyond the senders' bound loses what it sends, and
// takes a place again once the queue has handed out what another sender had waiting.
TEST(DTrackDatagramQueueTest, BoundsLeaveOutTheOldestOfASenderOrANewSenderAndCountThem) {
  const std::vector<BoundCase> cases = {
      {"datagrams of one sender", {4, 2, 100}, {{kFlooder, "a"}, {kFlooder, "b"}, {kFlooder, "c"}}, {"b", "c"}, 1},
      {"bytes of one sender",
       {4, 10, 5},
       {{kFlooder, "aa"}, {kFlooder, "bb"}, {kFlooder, "cc"}, {kController, "dddd"}},
       {"bb", "dddd", "cc"},
       1},
      {"a datagram larger than a sender may hold", {4, 10, 3}, {{kFlooder, "a"}, {kFlooder, "bbbb"}}, {"a"}, 1},
      {"senders", {1, 10, 100}, {{kFlooder, "a"}, {kController, "b"}, {kFlooder, "c"}}, {"a", "c"}, 1},
  };
  for (const BoundCase& row : cases) {
    SCOPED_TRACE(row.name);
    DTrackDatagramQueue queue(row.limits);
    for (const auto& [sender, payload] : row.added) {
      queue.Add(sender, {payload, false});
    }
    EXPECT_EQ(queue.TakeLeftOutCount(), row.leftOut);
    EXPECT_EQ(Drain(queue), row.handedOut);
    EXPECT_EQ(queue.TakeLeftOutCount(), 0);
  }

  DTrackDatagramQueue queue({1, 10, 100});
  queue.Add(kFlooder, {"a", false});
  ASSERT_TRUE(queue.Next());
  queue.Add(kController, {"b", false});
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
