#include "dtrack_publisher/controller/dtrack_sdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_dtrack_controller.h"
#include "tests/support/free_port.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDTrackController;
using test_support::FakeDTrackFault;
using test_support::FakeDTrackFaultKind;
using test_support::FakeDTrackFrame;
using test_support::FakeDTrackFrameSender;
using test_support::WaitUntil;

// Receives until a frame arrives, or gives up after a few data time-outs.
bool ReceiveFrame(DTrackSDK& sdk) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (sdk.Receive()) {
      return true;
    }
  }
  return false;
}

FakeDTrackFrame MixedFrame() {
  FakeDTrackFrame frame;
  frame.frameCounter = 42;
  frame.calibratedBodies = 2;
  frame.bodies.push_back({1, 1.0, {1000, -250, 0}, test_support::kFakeDTrackIdentity});
  frame.flysticks.push_back({2, 1.0, 8, 0b101, {0.5, -1.0}, {1, 2, 3}, test_support::kFakeDTrackIdentity});
  frame.measurementTools.push_back({3, 1.0, 2, 0b10, 1.5, {4, 5, 6}, test_support::kFakeDTrackIdentity});
  frame.measurementRefs.push_back({4, -1.0, {}, test_support::kFakeDTrackIdentity});
  frame.inertialBodies.push_back({5, 1, 0.5, {7, 8, 9}, test_support::kFakeDTrackIdentity});
  return frame;
}

TEST(DTrackSdkTest, PassiveKitReportsTheSystemChosenPortAndReadsTheFakesFrames) {
  DTrackSDK sdk(0);
  ASSERT_TRUE(sdk.IsDataInterfaceValid());
  ASSERT_NE(sdk.DataPort(), 0);
  EXPECT_FALSE(sdk.IsCommandInterfaceValid());
  FakeDTrackFrameSender sender(sdk.DataPort());

  ASSERT_TRUE(sender.Send(MixedFrame()));
  ASSERT_TRUE(ReceiveFrame(sdk));

  EXPECT_EQ(sdk.LastDataError(), DTrackDataError::None);
  EXPECT_EQ(sdk.Frame().frameCounter, 42u);
  ASSERT_EQ(sdk.BodyCount(), 2);  // body 0 comes from "6dcal", untracked
  EXPECT_EQ(sdk.Body(0)->id, 0);
  EXPECT_LT(sdk.Body(0)->quality, 0.0);
  EXPECT_EQ(sdk.Body(1)->location, (DTrackLocation{1000, -250, 0}));
  EXPECT_EQ(sdk.Body(2), nullptr);
  EXPECT_EQ(sdk.Body(-1), nullptr);
  ASSERT_EQ(sdk.FlystickCount(), 1);
  const DTrackFlystick& flystick = *sdk.Flystick(0);
  EXPECT_EQ(flystick.buttonCount, 8);
  EXPECT_EQ(std::vector<int>(flystick.buttons.begin(), flystick.buttons.begin() + 8),
            (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(flystick.joystickCount, 2);
  EXPECT_EQ(flystick.joysticks[0], 0.5);
  EXPECT_EQ(flystick.joysticks[1], -1.0);
  ASSERT_EQ(sdk.MeasurementToolCount(), 1);
  EXPECT_EQ(sdk.MeasurementTool(0)->buttonCount, 2);
  EXPECT_EQ(sdk.MeasurementTool(0)->buttons[1], 1);
  ASSERT_EQ(sdk.MeasurementRefCount(), 1);
  EXPECT_EQ(sdk.MeasurementRef(0)->quality, -1.0);
  ASSERT_EQ(sdk.InertialBodyCount(), 1);
  EXPECT_EQ(sdk.InertialBody(0)->state, 1);
  EXPECT_EQ(sdk.InertialBody(0)->rotation, test_support::kFakeDTrackIdentity);
}

TEST(DTrackSdkTest, NoTrafficIsATimeOutAfterAboutASecond) {
  DTrackSDK sdk(0);
  const auto start = std::chrono::steady_clock::now();

  EXPECT_FALSE(sdk.Receive());

  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sdk.LastDataError(), DTrackDataError::Timeout);
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
}

TEST(DTrackSdkTest, OversizedAndMalformedDatagramsAreParseErrorsAndTheNextFrameStillArrives) {
  DTrackSDK sdk(0);
  FakeDTrackFrameSender sender(sdk.DataPort());
  // A valid beginning followed by more than the kit's buffer: never a frame read from its first part.
  const std::string oversized = "fr 7\r\n6dcal 1\r\n" + std::string(kDTrackMaxDatagramBytes, ' ');
  ASSERT_TRUE(sender.SendText(oversized));
  ASSERT_TRUE(sender.SendText("fr 8\r\n6d 1 [0 nan]\r\n"));
  ASSERT_TRUE(sender.Send(MixedFrame()));

  EXPECT_FALSE(sdk.Receive());
  EXPECT_EQ(sdk.LastDataError(), DTrackDataError::Parse);
  EXPECT_EQ(sdk.BodyCount(), 0);
  EXPECT_FALSE(sdk.Receive());
  EXPECT_EQ(sdk.LastDataError(), DTrackDataError::Parse);
  ASSERT_TRUE(ReceiveFrame(sdk));
  EXPECT_EQ(sdk.Frame().frameCounter, 42u);
}

// A kit with small bounds, the controller sending from 127.0.0.1 and a flooder of one-body frames from 127.0.0.2.
struct FloodedKit {
  explicit FloodedKit(std::size_t datagramsPerSender)
      : sdk(0, DTrackReceiveLimits{16, datagramsPerSender, 128 * 1024}), flooder(sdk.DataPort(), 0x7F000002),
        controller(sdk.DataPort()) {
    flood.bodies.push_back({9, 1.0, {}, test_support::kFakeDTrackIdentity});
  }

  // Waits until this many datagrams have been left out for the bounds: all sent before them then wait. The count.
  std::int64_t WaitForLeftOut(std::int64_t count) {
    std::int64_t leftOut = 0;
    EXPECT_TRUE(WaitUntil([&] {
      leftOut += sdk.TakeLeftOutDatagramCount();
      return leftOut >= count;
    })) << leftOut;
    return leftOut;
  }

  // The frame counters of every frame read until none waits.
  std::vector<std::uint32_t> ReadAll() {
    std::vector<std::uint32_t> counters;
    while (sdk.Receive(100ms)) {
      counters.push_back(sdk.Frame().frameCounter);
    }
    return counters;
  }

  DTrackSDK sdk;
  FakeDTrackFrameSender flooder;
  FakeDTrackFrameSender controller;
  FakeDTrackFrame flood;
};

// Datagrams wait per sender and the senders take turns: the controller's frame that arrives behind a flood from
// another address is the next but one read, and the flood's oldest datagrams beyond its bound are left out.
TEST(DTrackSdkTest, AFloodFromAnotherAddressDoesNotHoldUpTheControllersFrames) {
  FloodedKit kit(8);
  for (int round = 0; round < 2; ++round) {
    for (int datagram = 0; datagram < 50; ++datagram) {
      ASSERT_TRUE(kit.flooder.Send(kit.flood));
    }
    if (round == 0) {
      ASSERT_TRUE(kit.controller.Send(MixedFrame()));
    }
  }
  const std::int64_t leftOut = kit.WaitForLeftOut(92);

  EXPECT_EQ(kit.ReadAll(), (std::vector<std::uint32_t>{1, 42, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(kit.sdk.LastDataError(), DTrackDataError::Timeout);
  EXPECT_EQ(leftOut, 92);
}

// The time from one frame read to the next Receive is what publishing it took, charged to its sender: behind a
// flooder's frame whose publishing took long, the controller's waiting frames are read first. Taken in turns, they
// would alternate with the flood's.
TEST(DTrackSdkTest, ASenderWhoseFrameTookLongToPublishWaitsWhileTheOthersCatchUp) {
  FloodedKit kit(3);
  ASSERT_TRUE(kit.flooder.Send(kit.flood));
  ASSERT_TRUE(ReceiveFrame(kit.sdk));

  // While the flooder's frame is published: three of the controller's frames, then five of the flood's, of which
  // the two oldest are left out once all of them wait.
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(kit.controller.Send(MixedFrame()));
  }
  for (std::uint32_t counter = 2; counter <= 6; ++counter) {
    kit.flood.frameCounter = counter;
    ASSERT_TRUE(kit.flooder.Send(kit.flood));
  }
  kit.WaitForLeftOut(2);
  std::this_thread::sleep_for(200ms);  // the rest of a publishing that takes long

  EXPECT_EQ(kit.ReadAll(), (std::vector<std::uint32_t>{42, 42, 42, 4, 5, 6}));
}

TEST(DTrackSdkTest, ADataPortInUseLeavesTheDataInterfaceInvalid) {
  DTrackSDK first(0);
  DTrackSDK second(first.DataPort());

  EXPECT_FALSE(second.IsDataInterfaceValid());
  EXPECT_EQ(second.DataPort(), 0);
  EXPECT_FALSE(second.Receive());
  EXPECT_EQ(second.LastDataError(), DTrackDataError::Network);
}

class DTrackSdkCommandTest : public ::testing::Test {
 protected:
  DTrackSdkCommandTest() : sdk("127.0.0.1", 0, controller.CommandPort()) {}

  FakeDTrackController controller;
  DTrackSDK sdk;
};

TEST_F(DTrackSdkCommandTest, ReadsAndWritesTheParameterTable) {
  ASSERT_TRUE(sdk.IsCommandInterfaceValid());
  EXPECT_TRUE(sdk.HasFullAccess());
  std::string value = "stale";
  ASSERT_TRUE(sdk.GetParameter("output net", "ch03", value));
  EXPECT_EQ(value, "none");
  ASSERT_TRUE(sdk.GetParameter("output active ch03", "6df2", value));
  EXPECT_EQ(value, "no");

  EXPECT_TRUE(sdk.SetParameter("output net ch03 udp 127.0.0.1 5001"));
  EXPECT_TRUE(sdk.SetParameter("output active ch03 6d yes"));
  ASSERT_TRUE(sdk.GetParameter("output net", "ch03", value));

  EXPECT_EQ(value, "udp 127.0.0.1 5001");
  EXPECT_EQ(controller.Parameter("output active ch03 6d"), "yes");
  EXPECT_EQ(controller.Commands(),
            (std::vector<std::string>{"dtrack2 get system access", "dtrack2 get output net ch03",
                                      "dtrack2 get output active ch03 6df2",
                                      "dtrack2 set output net ch03 udp 127.0.0.1 5001",
                                      "dtrack2 set output active ch03 6d yes", "dtrack2 get output net ch03"}));
}

TEST_F(DTrackSdkCommandTest, ErrorAnswersAndUnknownParametersFail) {
  std::string value = "kept";
  EXPECT_FALSE(sdk.GetParameter("output net", "ch09", value));
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(sdk.SetParameter("status active mea"));  // read-only on the controller
  EXPECT_FALSE(sdk.SetParameter("output net ch01 none" + std::string(1, '\0') + "dtrack2 tracking start"));
  controller.SetParameter("system access", "monitor");
  EXPECT_FALSE(sdk.HasFullAccess());
  EXPECT_FALSE(controller.IsMeasuring());
}

TEST_F(DTrackSdkCommandTest, StartingTheMeasurementSendsFramesToTheClaimedChannel) {
  FakeDTrackFrame frame = MixedFrame();
  controller.SetFrame(frame);
  ASSERT_TRUE(sdk.SetParameter("output net ch02 udp 127.0.0.1 " + std::to_string(sdk.DataPort())));
  ASSERT_TRUE(sdk.SetParameter("output active ch02 fr yes"));
  ASSERT_TRUE(sdk.SetParameter("output active ch02 6df2 yes"));

  ASSERT_TRUE(sdk.StartMeasurement());
  ASSERT_TRUE(ReceiveFrame(sdk));

  EXPECT_TRUE(controller.IsMeasuring());
  EXPECT_EQ(controller.Parameter("status active"), "mea");
  EXPECT_EQ(sdk.FlystickCount(), 1);
  EXPECT_EQ(sdk.BodyCount(), 0);  // "6d" is not switched on for the channel
  ASSERT_TRUE(sdk.StopMeasurement());
  EXPECT_FALSE(controller.IsMeasuring());
  EXPECT_EQ(controller.Parameter("status active"), "none");
}

struct FaultCase {
  std::string name;
  FakeDTrackFault fault;
  bool succeeds;
  bool timesOut = false;  // no answer within the time-out: the controller counts as gone
};

TEST_F(DTrackSdkCommandTest, EachScriptedFaultFailsWithinTheTimeOutAndTheNextCommandWorks) {
  const std::vector<FaultCase> cases = {
      {"refused set", {FakeDTrackFaultKind::Refuse, "", 0ms}, false},
      {"never answers", {FakeDTrackFaultKind::NeverAnswer, "", 0ms}, false, true},
      {"closes without answering", {FakeDTrackFaultKind::CloseWithoutAnswer, "", 0ms}, false},
      {"answers after the time-out", {FakeDTrackFaultKind::AnswerSlowly, "", 1500ms}, false, true},
      {"answers slowly within the time-out", {FakeDTrackFaultKind::AnswerSlowly, "", 100ms}, true},
      {"splits the reply over several writes", {FakeDTrackFaultKind::SplitReply, "", 50ms}, true},
      {"answers without the NUL", {FakeDTrackFaultKind::AnswerWithoutNul, "", 0ms}, false, true},
      {"answers beyond the cap", {FakeDTrackFaultKind::AnswerBeyondCap, "", 0ms}, false},
  };
  DTrackCommandChannel channel("127.0.0.1", controller.CommandPort());
  for (const FaultCase& row : cases) {
    controller.ScriptFault(row.fault);
    const auto start = std::chrono::steady_clock::now();

    const std::optional<std::string> reply = channel.Exchange("dtrack2 set output active ch01 6d yes");

    EXPECT_EQ(DTrackSDK::Confirms(reply), row.succeeds) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDTrackCommandTimeout + 1s) << row.name;
    EXPECT_EQ(channel.LastExchangeTimedOut(), row.timesOut) << row.name;
    const std::optional<std::string> next = channel.Exchange("dtrack2 get output active ch01 6d");
    EXPECT_TRUE(next && next->starts_with("dtrack2 set output active ch01 6d ")) << row.name << ": the next command failed";
    EXPECT_FALSE(channel.LastExchangeTimedOut()) << row.name;
  }
}

// Replies as "ok", "err" or "-" (none), with a "?" for one the controller did not answer in time.
std::vector<std::string> Outcomes(const std::vector<DTrackOrderedReply>& replies) {
  std::vector<std::string> outcomes;
  for (const DTrackOrderedReply& reply : replies) {
    const std::string text = !reply.reply ? "-" : DTrackSDK::Confirms(reply.reply) ? "ok" : "err";
    outcomes.push_back(text + (reply.unanswered ? "?" : ""));
  }
  return outcomes;
}

struct OrderedCase {
  std::string name;
  std::function<void(FakeDTrackController&, DTrackCommandChannel&)> slowDown;
  std::vector<std::string> outcomes;
  std::chrono::milliseconds shortest;  // the controller's delays add up to this
};

// A reply late beyond the time-out does not hold the others back, nor leave them out: every command reaches the
// controller once, in order, and the replies that come are matched to their commands in order, the refusal of the
// third included. A controller that answers nothing more is given up after kDTrackLateReplyWait.
TEST_F(DTrackSdkCommandTest, ExchangeInOrderSendsOnPastALateReplyAndMatchesTheRepliesInOrder) {
  const std::vector<std::string> commands = {"dtrack2 tracking stop", "dtrack2 set output active ch01 fr no",
                                             "dtrack2 set output active ch01 6d bogus",
                                             "dtrack2 set output net ch01 none"};
  const std::vector<OrderedCase> cases = {
      {"the stop answered 1.2 s late",
       [](FakeDTrackController& controller, DTrackCommandChannel&) {
         controller.ScriptFault({FakeDTrackFaultKind::AnswerSlowly, "dtrack2 tracking stop", 1200ms});
       },
       {"ok", "ok", "err", "ok"}, 1200ms},
      {"every answer 1.2 s late",
       [](FakeDTrackController& controller, DTrackCommandChannel&) { controller.SetAnswerDelay(1200ms); },
       {"ok", "ok", "err", "ok"}, 4 * 1200ms},
      {"the stop's answer in four pieces 400 ms apart, three before the time-out",
       [](FakeDTrackController& controller, DTrackCommandChannel&) {
         controller.ScriptFault({FakeDTrackFaultKind::SplitReply, "dtrack2 tracking stop", 400ms});
       },
       {"ok", "ok", "err", "ok"}, 1200ms},
      {"silent from the restore on",
       [](FakeDTrackController& controller, DTrackCommandChannel& channel) {
         controller.ScriptFault({FakeDTrackFaultKind::FallSilent, "dtrack2 get status active", 0ms});
         ASSERT_TRUE(channel.Exchange("dtrack2 get status active"));
       },
       {"-?", "-?", "-?", "-?"}, kDTrackLateReplyWait},
  };
  for (const OrderedCase& row : cases) {
    SCOPED_TRACE(row.name);
    FakeDTrackController slow;
    DTrackCommandChannel channel("127.0.0.1", slow.CommandPort());
    row.slowDown(slow, channel);
    const std::size_t before = slow.Commands().size();
    const auto start = std::chrono::steady_clock::now();

    const std::vector<DTrackOrderedReply> replies = channel.ExchangeInOrder(commands);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(Outcomes(replies), row.outcomes);
    EXPECT_GE(elapsed, row.shortest);
    EXPECT_LT(elapsed, row.shortest + 1s);
    ASSERT_TRUE(WaitUntil([&] { return slow.Commands().size() >= before + commands.size(); }));
    const std::vector<std::string> received = slow.Commands();
    EXPECT_EQ(std::vector<std::string>(received.begin() + static_cast<std::ptrdiff_t>(before), received.end()),
              commands);
  }
}

TEST_F(DTrackSdkCommandTest, ALateAnswerIsNeverTakenForTheNextCommands) {
  controller.ScriptFault({FakeDTrackFaultKind::AnswerSlowly, "dtrack2 get system access", 1500ms});
  EXPECT_FALSE(sdk.HasFullAccess());

  std::string value;
  ASSERT_TRUE(sdk.GetParameter("output net", "ch05", value));
  EXPECT_EQ(value, "none");
}

// A cut while a slow answer is awaited: the wait ends at once, the command goes out again on a fresh connection
// with the ones after it, none awaited; what the controller confirms within the budget is not reported. The budget
// is generous here, so that a loaded machine cannot make a prompt answer late.
TEST_F(DTrackSdkCommandTest, ACutShortChannelSendsTheRestUnawaitedAndReportsWhatWasNotConfirmed) {
  const std::string slow = "dtrack2 set output net ch01 none";
  controller.ScriptFault({FakeDTrackFaultKind::AnswerSlowly, slow, 10s});
  std::atomic<bool> cut{false};
  sdk.CutCommandsShortWhen(&cut, 5s);
  std::thread cutter([&] {
    test_support::WaitUntil([&] {
      const std::vector<std::string> commands = controller.Commands();
      return std::find(commands.begin(), commands.end(), slow) != commands.end();
    });
    cut = true;
  });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sdk.SetParameter("output net ch01 none"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDTrackCommandTimeout) << "the wait was not cut";
  EXPECT_FALSE(sdk.SetParameter("output active ch01 6d no"));
  EXPECT_FALSE(sdk.SetParameter("output active ch01 6d bogus"));
  const std::vector<std::string> unconfirmed = sdk.UnconfirmedCommands();
  cutter.join();

  EXPECT_EQ(unconfirmed, (std::vector<std::string>{"dtrack2 set output active ch01 6d bogus"}));
  const std::vector<std::string> commands = controller.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), slow), 2);
}

// A cut while late replies are awaited ends that wait at once: the commands that went out after the late one are
// not sent again, and every one the controller did not answer is reported.
TEST(DTrackSdkCommandChannelTest, ACutWhileLateRepliesAreAwaitedEndsTheWaitAndReportsThemAll) {
  FakeDTrackController controller;
  DTrackCommandChannel channel("127.0.0.1", controller.CommandPort());
  controller.ScriptFault({FakeDTrackFaultKind::FallSilent, "dtrack2 get status active", 0ms});
  ASSERT_TRUE(channel.Exchange("dtrack2 get status active"));
  std::atomic<bool> cut{false};
  channel.CutShortWhen(&cut);
  const std::vector<std::string> commands = {"dtrack2 tracking stop", "dtrack2 set output net ch01 none"};
  std::thread cutter([&] {
    // The last command reaches the controller only once the first one's reply is late.
    WaitUntil([&] { return controller.Commands().back() == commands.back(); });
    cut = true;
  });

  const auto start = std::chrono::steady_clock::now();
  const std::vector<DTrackOrderedReply> replies = channel.ExchangeInOrder(commands);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cutter.join();

  EXPECT_EQ(Outcomes(replies), (std::vector<std::string>{"-?", "-?"}));
  EXPECT_LT(elapsed, kDTrackLateReplyWait) << "the cut did not end the wait";
  EXPECT_EQ(channel.UnconfirmedCommands(), commands);
  const std::vector<std::string> received = controller.Commands();
  EXPECT_EQ(std::vector<std::string>(received.end() - 2, received.end()), commands);
  EXPECT_EQ(std::count(received.begin(), received.end(), commands.front()), 1);
}

// The controller is gone when the cut comes: the commands that could not even be sent are reported all the same.
TEST(DTrackSdkCommandChannelTest, ACutShortChannelReportsTheCommandsItCouldNotSend) {
  auto controller = std::make_unique<FakeDTrackController>();
  DTrackSDK sdk("127.0.0.1", 0, controller->CommandPort());
  ASSERT_TRUE(sdk.HasFullAccess());
  controller.reset();
  EXPECT_FALSE(sdk.SetParameter("output active ch01 fr no"));  // finds the connection closed
  std::atomic<bool> cut{true};
  sdk.CutCommandsShortWhen(&cut, 5s);

  EXPECT_FALSE(sdk.SetParameter("output active ch01 6d no"));
  EXPECT_FALSE(sdk.SetParameter("output net ch01 none"));

  EXPECT_EQ(sdk.UnconfirmedCommands(), (std::vector<std::string>{"dtrack2 set output active ch01 6d no",
                                                                 "dtrack2 set output net ch01 none"}));
}

TEST(DTrackSdkCommandChannelTest, NoControllerMeansAnInvalidChannelAndFailingOperations) {
  const std::uint16_t closedPort = test_support::FreeLoopbackPort();
  DTrackSDK sdk("127.0.0.1", 0, closedPort);

  EXPECT_TRUE(sdk.IsDataInterfaceValid());
  EXPECT_FALSE(sdk.IsCommandInterfaceValid());
  EXPECT_FALSE(sdk.HasFullAccess());
  EXPECT_FALSE(sdk.StartMeasurement());
  DTrackSDK passive(0);
  EXPECT_FALSE(passive.StopMeasurement());
}

struct AssemblerCase {
  std::string name;
  std::vector<std::string> pieces;
  DTrackReplyAssembler::Progress progress;
  std::string reply;
};

TEST(DTrackReplyAssemblerTest, CollectsAReplyUpToItsNulWithinTheCap) {
  using Progress = DTrackReplyAssembler::Progress;
  const std::string nul(1, '\0');
  const std::vector<AssemblerCase> cases = {
      {"whole reply", {"dtrack2 ok" + nul}, Progress::Complete, "dtrack2 ok"},
      {"in pieces", {"dtrack2", " o", "k" + nul}, Progress::Complete, "dtrack2 ok"},
      {"bytes after the NUL are not the reply's", {"dtrack2 ok" + nul + "dtrack2 err"}, Progress::Complete,
       "dtrack2 ok"},
      {"no NUL yet", {"dtrack2 ok"}, Progress::Incomplete, "dtrack2 ok"},
      {"empty reply", {nul}, Progress::Complete, ""},
      {"exactly the cap with its NUL", {std::string(15, 'a') + nul}, Progress::Complete, std::string(15, 'a')},
      {"one byte beyond the cap", {std::string(16, 'a') + nul}, Progress::Overflow, ""},
      {"the cap filled without a NUL", {std::string(10, 'a'), std::string(6, 'a')}, Progress::Overflow, ""},
      {"nothing more after an overflow", {std::string(16, 'a'), nul}, Progress::Overflow, ""},
  };
  for (const AssemblerCase& row : cases) {
    DTrackReplyAssembler assembler(16);
    Progress progress = Progress::Incomplete;
    for (const std::string& piece : row.pieces) {
      progress = assembler.Append(piece);
    }
    EXPECT_EQ(progress, row.progress) << row.name;
    EXPECT_EQ(assembler.Reply(), row.reply) << row.name;
  }
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
