#include "dtrack_publisher/controller/dtrack_datagram_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;
using TimePoint = DTrackDatagramQueue::TimePoint;

constexpr std::uint32_t kController = 0x0A000007;  // 10.0.0.7
constexpr std::uint32_t kFlooder = 0x0A000009;     // 10.0.0.9
constexpr std::uint32_t kOther = 0x0A00000B;       // 10.0.0.11
const TimePoint kStart{};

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
    queue.Add(kFlooder, {payload, false}, kStart);
  }
  queue.Add(kController, {"c1", false}, kStart);
  queue.Add(kFlooder, {"", true}, kStart);
  queue.Add(kController, {"c2", false}, kStart);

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

// A sender beyond its bounds loses its oldest datagrams; a sender beyond the senders' bound is left out while every
// place is held, so that senders from many addresses cannot push out the controller.
TEST(DTrackDatagramQueueTest, BoundsLeaveOutTheOldestOfASenderOrANewSenderAndCountThem) {
  const std::vector<BoundCase> cases = {
      {"datagrams of one sender", {4, 2, 100}, {{kFlooder, "a"}, {kFlooder, "b"}, {kFlooder, "c"}}, {"b", "c"}, 1},
      {"bytes of one sender",
       {4, 10, 5},
       {{kFlooder, "aa"}, {kFlooder, "bb"}, {kFlooder, "cc"}, {kController, "dddd"}},
       {"bb", "dddd", "cc"},
       1},
      {"a datagram larger than a sender may hold", {4, 10, 3}, {{kFlooder, "a"}, {kFlooder, "bbbb"}}, {"a"}, 1},
      {"senders: a new one is left out while every place is held",
       {2, 10, 100},
       {{kFlooder, "a"}, {kFlooder, "b"}, {kOther, "c"}, {kController, "d"}},
       {"a", "c", "b"},
       1},
      {"no sender may wait", {0, 10, 100}, {{kController, "a"}}, {}, 1},
  };
  for (const BoundCase& row : cases) {
    SCOPED_TRACE(row.name);
    DTrackDatagramQueue queue(row.limits);
    for (const auto& [sender, payload] : row.added) {
      queue.Add(sender, {payload, false}, kStart);
    }
    EXPECT_EQ(queue.TakeLeftOutCount(), row.leftOut);
    EXPECT_EQ(Drain(queue), row.handedOut);
    EXPECT_EQ(queue.TakeLeftOutCount(), 0);
  }
}

// A sender keeps its place for the hold after its last datagram, though nothing of it waits; then a new sender
// takes that place and its turn. A sender whose datagrams still wait keeps its place however long ago they came.
TEST(DTrackDatagramQueueTest, ANewSenderTakesThePlaceOfAnIdleOneOnlyOnceItsHoldHasRunOut) {
  DTrackDatagramQueue queue({2, 10, 100});
  queue.Add(kFlooder, {"f1", false}, kStart);
  queue.Add(kController, {"c1", false}, kStart + 10ms);
  EXPECT_EQ(queue.Next()->payload, "f1");

  queue.Add(kOther, {"o1", false}, kStart + kDTrackSenderHold - 1ms);
  EXPECT_EQ(queue.TakeLeftOutCount(), 1) << "the flooder's place is still held";
  queue.Add(kOther, {"o2", false}, kStart + kDTrackSenderHold);
  queue.Add(kFlooder, {"f2", false}, kStart + kDTrackSenderHold + 1ms);
  EXPECT_EQ(queue.TakeLeftOutCount(), 1) << "the flooder came back too late, and the controller's datagram waits";

  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"c1", "o2"}));
}

// A controller at 100 Hz beside 64 addresses that send one datagram each in turn, 10,000 a second in all, read at
// 2,000 a second: the controller keeps its place though nothing of it waits most of the time, its turn comes once in
// every 16 datagrams read, and every frame of it is handed out in order, while the flood loses what finds no place.
TEST(DTrackDatagramQueueTest, ASteadySenderKeepsItsPlaceAndAllItsDatagramsBesideSixtyFourSingleDatagramSenders) {
  DTrackDatagramQueue queue;
  std::uint32_t nextFlooder = 0;
  std::vector<std::string> controllerSent;
  std::vector<std::string> controllerHandedOut;
  std::int64_t floodHandedOut = 0;
  for (int millisecond = 0; millisecond < 3000; ++millisecond) {
    const TimePoint now = kStart + std::chrono::milliseconds(millisecond);
    if (millisecond % 10 == 0) {
      controllerSent.push_back("frame " + std::to_string(millisecond / 10));
      queue.Add(kController, {controllerSent.back(), false}, now);
    }
    for (int datagram = 0; datagram < 10; ++datagram) {
      queue.Add(0x0B000000 + nextFlooder++ % 64, {"flood", false}, now);
    }
    for (int read = 0; read < 2 && !queue.Empty(); ++read) {
      const std::string payload = queue.Next()->payload;
      if (payload == "flood") {
        ++floodHandedOut;
      } else {
        controllerHandedOut.push_back(payload);
      }
    }
  }

  EXPECT_EQ(controllerHandedOut, controllerSent);
  EXPECT_GT(floodHandedOut, 0);
  EXPECT_GT(queue.TakeLeftOutCount(), 0);
}

// Two senders that keep datagrams waiting share the time, not the turns: one whose datagrams take three times as
// long gets a third as many of them taken, however long the program has run (charges as large as the clock can
// hold).
TEST(DTrackDatagramQueueTest, SendersThatKeepDatagramsWaitingShareTheTimeTheirDatagramsTake) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::nanoseconds::max();
  for (const auto& [cheap, costly] : {std::pair{std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(3ms)},
                                      std::pair{kLongest / 6, kLongest / 2}}) {
    SCOPED_TRACE(std::to_string(cheap.count()) + " ns beside " + std::to_string(costly.count()) + " ns");
    DTrackDatagramQueue queue;
    const std::map<std::uint32_t, std::chrono::nanoseconds> cost = {{kController, cheap}, {kFlooder, costly}};
    std::map<std::uint32_t, int> taken;
    for (int round = 0; round < 400; ++round) {
      for (const auto& [sender, unused] : cost) {
        queue.Add(sender, {std::to_string(sender), false}, kStart);
      }
      const auto sender = static_cast<std::uint32_t>(std::stoul(queue.Next()->payload));
      ++taken[sender];
      queue.ChargeLastTaken(cost.at(sender));
    }
    EXPECT_EQ(taken[kController], 300);
    EXPECT_EQ(taken[kFlooder], 100);
  }
}

// A sender whose datagrams begin to wait again starts level with the least charged of the waiting ones: the time it
// spent idle, or charged little, earns it no run of turns ahead of them. Charges as large as a clock gives never wrap.
TEST(DTrackDatagramQueueTest, ASenderThatComesBackStartsLevelWithTheWaitingOnesAndChargesNeverWrap) {
  {
    DTrackDatagramQueue queue;
    queue.Add(kFlooder, {"f1", false}, kStart);
    queue.Add(kFlooder, {"f2", false}, kStart);
    queue.Add(kFlooder, {"f3", false}, kStart);
    EXPECT_EQ(queue.Next()->payload, "f1");
    queue.ChargeLastTaken(10ms);
    for (const char* payload : {"c1", "c2", "c3"}) {
      queue.Add(kController, {payload, false}, kStart);
    }
    std::vector<std::string> order;
    while (std::optional<DTrackWaitingDatagram> datagram = queue.Next()) {
      order.push_back(datagram->payload);
      queue.ChargeLastTaken(datagram->payload[0] == 'c' ? 1ms : 10ms);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "f2", "c2", "c3", "f3"}));
  }
  {
    DTrackDatagramQueue queue;
    queue.Add(kFlooder, {"f1", false}, kStart);
    queue.Add(kFlooder, {"f2", false}, kStart);
    queue.Add(kController, {"c1", false}, kStart);
    EXPECT_EQ(queue.Next()->payload, "f1");
    queue.ChargeLastTaken(std::chrono::nanoseconds::max());
    EXPECT_EQ(queue.Next()->payload, "c1");
    queue.Add(kController, {"c2", false}, kStart);  // level with the flooder, charged as much as can be
    queue.ChargeLastTaken(std::chrono::nanoseconds::max());
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"f2", "c2"}));
  }
}

// A controller at 100 Hz whose frames take 20 to 80 us to publish beside 15 senders that keep datagrams of 4.5 to
// 5.5 ms waiting, 5,000 a second in all, each datagram arriving while the one before it is published. The controller
// needs a few per mille of the time: every frame of it is taken, in order, and once each flooder has had its first
// datagram taken (they start level, the controller among them), within two of the flood's datagrams of its arrival.
// Taken in turns by count, it would get one turn in 16, every 80 ms, and lose most of its frames.
TEST(DTrackDatagramQueueTest, ASteadyCheapSenderIsServedAsItSendsBesideFifteenCostlyOnes) {
  constexpr std::chrono::microseconds kControllerInterval{10000};
  constexpr std::chrono::microseconds kFloodInterval{200};
  constexpr std::chrono::milliseconds kFloodStarted{100};
  constexpr std::chrono::milliseconds kPrompt{12};
  DTrackDatagramQueue queue;
  std::minstd_rand random(58);
  std::uniform_int_distribution<std::int64_t> controllerCost(20'000, 80'000);
  std::uniform_int_distribution<std::int64_t> floodCost(4'500'000, 5'500'000);
  TimePoint nextControllerFrame = kStart;
  TimePoint nextFlood = kStart;
  std::uint32_t floodDatagrams = 0;
  std::vector<TimePoint> controllerSent;
  const auto arriveUntil = [&](TimePoint now) {
    for (; nextFlood <= now; nextFlood += kFloodInterval) {
      queue.Add(0x0B000000 + floodDatagrams++ % 15, {"flood", false}, nextFlood);
    }
    for (; nextControllerFrame <= now; nextControllerFrame += kControllerInterval) {
      queue.Add(kController, {std::to_string(controllerSent.size()), false}, nextControllerFrame);
      controllerSent.push_back(nextControllerFrame);
    }
  };

  std::vector<std::string> controllerTaken;
  std::chrono::nanoseconds longestWait{0};
  std::int64_t floodTaken = 0;
  for (TimePoint now = kStart; now < kStart + 3s;) {
    arriveUntil(now);
    const std::optional<DTrackWaitingDatagram> datagram = queue.Next();
    if (!datagram) {
      now = std::min(nextFlood, nextControllerFrame);
      continue;
    }
    std::chrono::nanoseconds cost{floodCost(random)};
    if (datagram->payload == "flood") {
      ++floodTaken;
    } else {
      cost = std::chrono::nanoseconds(controllerCost(random));
      controllerTaken.push_back(datagram->payload);
      const TimePoint sent = controllerSent[std::stoul(datagram->payload)];
      if (sent >= kStart + kFloodStarted) {
        longestWait = std::max(longestWait, now - sent);
      }
    }
    now += cost;
    arriveUntil(now);
    queue.ChargeLastTaken(cost);
  }

  std::vector<std::string> allSent;
  for (std::size_t frame = 0; frame < controllerSent.size(); ++frame) {
    allSent.push_back(std::to_string(frame));
  }
  EXPECT_GE(controllerTaken.size() + 1, controllerSent.size()) << "all but one sent as the last was published";
  allSent.resize(controllerTaken.size());
  EXPECT_EQ(controllerTaken, allSent);
  EXPECT_LE(longestWait, kPrompt);
  EXPECT_GT(floodTaken, 500);
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
