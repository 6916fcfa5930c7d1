#include "dtrack_publisher/controller/dtrack_datagram_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

constexpr std::uint32_t kController = 0x0A000007;  // 10.0.0.7
constexpr std::uint32_t kFlooder = 0x0A000009;     // 10.0.0.9
constexpr std::uint32_t kOther = 0x0A00000B;       // 10.0.0.11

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

// A sender beyond its bounds loses its oldest datagrams; a sender beyond the senders' bound takes the place of the one
// with the most waiting, so that senders from many addresses cannot keep the controller out.
TEST(DTrackDatagramQueueTest, BoundsLeaveOutTheOldestOfASenderOrANewSenderAndCountThem) {
  const std::vector<BoundCase> cases = {
      {"datagrams of one sender", {4, 2, 100}, {{kFlooder, "a"}, {kFlooder, "b"}, {kFlooder, "c"}}, {"b", "c"}, 1},
      {"bytes of one sender",
       {4, 10, 5},
       {{kFlooder, "aa"}, {kFlooder, "bb"}, {kFlooder, "cc"}, {kController, "dddd"}},
       {"bb", "dddd", "cc"},
       1},
      {"a datagram larger than a sender may hold", {4, 10, 3}, {{kFlooder, "a"}, {kFlooder, "bbbb"}}, {"a"}, 1},
      {"senders: a new one takes the place of the one with the most waiting",
       {2, 10, 100},
       {{kFlooder, "a"}, {kFlooder, "b"}, {kOther, "c"}, {kController, "d"}},
       {"c", "d"},
       2},
      {"no sender may wait", {0, 10, 100}, {{kController, "a"}}, {}, 1},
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
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
