/*
 * Exercises the DTrack publisher session end to end: each test starts a session in owned-server or
 * hybrid-remote mode, feeds it fake DTrack UDP frames, and checks what comes out as stream
 * envelopes (read by a client or recorded by a fake HTTP server) and as lines written to the info
 * and error sinks. The fixture's Options lets the system choose the HTTP and data ports, so
 * DataPort can only read the real data port back from the session's listening line after the
 * start. Time-driven behaviour (descriptor rate limit, line throttling, passive statistics,
 * pauses) runs on a ManualClock that moves only on Advance. Managed tests drive a fake controller
 * and compare its parameters and received commands before and after Stop, and a few free tests
 * call BuildSessionOptions and PublishDTrackFrame directly.
 */
#include "dtrack_publisher/dtrack_publisher_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/json_helpers.h"
#include "platform/tcp_connection.h"
#include "publisher_infrastructure/stop_signal.h"
#include "tests/support/envelope_collector.h"
#include "tests/support/fake_dtrack_controller.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/manual_clock.h"
#include "tests/support/network_namespace.h"
#include "tests/support/own_tcp_socket.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDTrackController;
using test_support::FakeDTrackFrame;
using test_support::FakeDTrackFrameSender;
using test_support::FakeHttpServer;
using test_support::kFakeDTrackIdentity;
using test_support::RecordedRequest;
using test_support::WaitUntil;

// Publisher name given to every session; tests expect it as the source of each envelope and,
// quoted, in the configuration line.
constexpr const char* kPublisher = "DTrack Test";

// The session's lines, in order, from whichever thread writes them.
class LineLog {
 public:
  // The returned sink captures this, so the LineLog must outlive the session that calls it from
  // its own threads. The prefix tells info and error lines apart, which lets
  // CountStartingWith("error: ") count only the error sink's lines.
  DTrackSessionSink Sink(const std::string& prefix) {
    return [this, prefix](const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(prefix + text);
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while session threads keep
  // appending.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts over one snapshot; a whole line or only its beginning can be given as the prefix.
  int CountStartingWith(const std::string& prefix) const {
    const auto lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& line) { return line.starts_with(prefix); }));
  }
  // Polls until at least count matching lines exist and returns false once the deadline passes;
  // extra lines beyond count never make it fail.
  bool WaitForCount(const std::string& prefix, int count, std::chrono::milliseconds deadline = 10s) const {
    return WaitUntil([&] { return CountStartingWith(prefix) >= count; }, deadline);
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DTrackSessionTest : public ::testing::Test {
 protected:
  // Port 0 for both the HTTP server and the DTrack data port lets the system pick free ones; the
  // heartbeat port is instead looked up as a free loopback UDP port at this call. Both sinks write
  // into log with a prefix, which every line assertion relies on.
  DTrackPublisherSessionOptions Options() {
    DTrackPublisherSessionOptions options;
    options.bindHost = "127.0.0.1";
    options.port = 0;
    options.publisherName = kPublisher;
    options.heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
    options.heartbeatPort = test_support::FreeLoopbackPort(SOCK_DGRAM);
    options.dtrackPort = 0;
    options.infoSink = log.Sink("info: ");
    options.errorSink = log.Sink("error: ");
    return options;
  }

  // The bound data port, read back from the session's own line.
  std::uint16_t DataPort() const {
    // Takes the first listening line and parses the text after its last space, e.g. "info: DTrack
    // listening on UDP port 40123" gives 40123. Returns 0 while no such line has been written,
    // which the first test asserts against.
    for (const std::string& line : log.Lines()) {
      if (line.starts_with("info: DTrack listening on UDP port ")) {
        return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(' ') + 1)));
      }
    }
    return 0;
  }

  LineLog log;
};

// One body record each, id first and quality second, used to build raw "6d" lines by hand; a
// record with quality -1.0 marks the same body untracked.
constexpr const char* kBody4 = "[4 1.0][0 0 0 0 0 0][1 0 0 0 1 0 0 0 1]";
constexpr const char* kBody5 = "[5 1.0][0 0 0 0 0 0][1 0 0 0 1 0 0 0 1]";
constexpr const char* kBody6 = "[6 1.0][0 0 0 0 0 0][1 0 0 0 1 0 0 0 1]";
constexpr const char* kBody7 = "[7 1.0][0 0 0 0 0 0][1 0 0 0 1 0 0 0 1]";

// Body 1 at {1000, -250, 0}, which the pose test reads back as x 1.0 and y -0.25, and Flystick 2
// with two buttons, bit mask 0b10 (so button 1 reads pressed) and one axis at 0.5. A negative
// bodyQuality gives an untracked body pose.
FakeDTrackFrame BodyAndFlystick(double bodyQuality) {
  FakeDTrackFrame frame;
  frame.bodies = {{1, bodyQuality, {1000, -250, 0}, kFakeDTrackIdentity}};
  frame.flysticks = {{2, 1.0, 2, 0b10, {0.5}, {}, kFakeDTrackIdentity}};
  return frame;
}

TEST_F(DTrackSessionTest, PassiveOwnedSessionPublishesEveryDeviceAndRepublishesOnlyOnLayoutChanges) {
  auto session = DTrackPublisherSession::StartOwnedServer(Options());
  const DTrackPublisherSessionStatus status = session->GetStatus();
  const std::uint16_t dataPort = DataPort();
  ASSERT_NE(dataPort, 0);
  EXPECT_EQ(status.mode, DTrackSessionMode::OwnedServer);
  EXPECT_EQ(status.targetServerUrl, status.capabilityHostUrl);
  EXPECT_EQ(status.inputDescription, "passive UDP listen on port " + std::to_string(dataPort));
  const std::vector<std::string> startLines = log.Lines();
  // Exactly three start lines: the listening line that DataPort parses, then the configuration and
  // the data source lines checked below.
  ASSERT_EQ(startLines.size(), 3u);
  EXPECT_EQ(startLines[1],
            "info: DTrack configuration: generic source 'dtrack' "
            "families=bodies,flysticks,measurement-tools,measurement-refs,inertial publisher name='DTrack Test'");
  EXPECT_EQ(startLines[2], "info: DTrack data source: passive UDP listening on port " + std::to_string(dataPort));

  auto reader = runtime::client::NuvestaClient::Create(status.capabilityHostUrl, "reader", 10000);
  test_support::EnvelopeCollector bodyPoses;
  test_support::EnvelopeCollector buttons;
  test_support::EnvelopeCollector axes;
  auto bodySubscription = reader->SubscribeStream("dtrack-body-1-pose", bodyPoses.Handler());
  auto buttonSubscription = reader->SubscribeStream("dtrack-flystick-2-button-1", buttons.Handler());
  auto axisSubscription = reader->SubscribeStream("dtrack-flystick-2-axis-0", axes.Handler());
  FakeDTrackFrameSender sender(dataPort);

  // The subscriptions may still be on their way: send until the first envelopes arrive.
  ASSERT_TRUE(WaitUntil([&] {
    // Frames sent before a subscription is registered reach nobody, so each poll sends another
    // frame and waits only 50 ms for the envelopes.
    sender.Send(BodyAndFlystick(1.0));
    return bodyPoses.WaitFor(1, 50ms).size() >= 1 && buttons.Count() >= 1 && axes.Count() >= 1;
  }));
  const contracts::StreamEnvelope pose = bodyPoses.WaitFor(1).front();
  EXPECT_EQ(pose.source, kPublisher);
  EXPECT_TRUE(pose.payload["isTracked"].asBool());
  EXPECT_EQ(pose.payload["position"]["x"].asDouble(), 1.0);
  EXPECT_EQ(pose.payload["position"]["y"].asDouble(), -0.25);
  EXPECT_TRUE(buttons.WaitFor(1).front().payload["value"].asBool());
  EXPECT_EQ(axes.WaitFor(1).front().payload["value"].asDouble(), 0.5);
  // However many frames the loop above sent, the unchanged layout gave one descriptor line and the
  // unchanged states one frame-states line.
  EXPECT_EQ(log.CountStartingWith("info: DTrack descriptor: "), 1);
  EXPECT_EQ(log.CountStartingWith("info: DTrack frame states: "), 1);

  // Tracking lost: one frame-state line, no new descriptor. Frames of the first loop may still be on their way, so
  // wait for the untracked pose itself.
  sender.Send(BodyAndFlystick(-1.0));
  ASSERT_TRUE(log.WaitForCount("info: DTrack frame states: ", 2));
  EXPECT_TRUE(WaitUntil([&] { return !bodyPoses.WaitFor(1).back().payload["isTracked"].asBool(); }, 10s));
  EXPECT_EQ(log.CountStartingWith("info: DTrack descriptor: "), 1);

  // The Flystick leaves: one descriptor republish.
  FakeDTrackFrame bodyOnly = BodyAndFlystick(-1.0);
  // Dropping the Flystick changes the layout, unlike the quality change before it.
  bodyOnly.flysticks.clear();
  sender.Send(bodyOnly);
  ASSERT_TRUE(log.WaitForCount("info: DTrack descriptor: ", 2));
  const std::vector<std::string> lines = log.Lines();
  // values=5 counts the body pose plus the Flystick's pose, two buttons and one axis; after the
  // Flystick leaves only the body pose remains, values=1.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info: DTrack descriptor: source=dtrack devices=2 values=5 [Body 1, Flystick 2 buttons=2 axes=1]"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info: DTrack descriptor: source=dtrack devices=1 values=1 [Body 1]"),
            lines.end());

  // Owned mode publishes no server URL: the attach answer names the host as its askers reach it.
  const auto attach = reader->SendHttp({"GET", "/__nuvesta/publishers/dtrack/attach", std::nullopt, {}});
  ASSERT_EQ(attach.statusCode, 200) << attach.body;
  const Json::Value descriptor = contracts::ParseJson(attach.body);
  EXPECT_EQ(descriptor["serverUrl"].asString(), status.capabilityHostUrl);
  // One device, because the attach answer carries the latest layout, the body alone.
  EXPECT_EQ(descriptor["devices"].size(), 1u);

  // Subscriptions are released before the stop; the test then expects a clean stop and no error
  // line at all.
  bodySubscription.reset();
  buttonSubscription.reset();
  axisSubscription.reset();
  session->Stop();
  EXPECT_FALSE(session->HasFailed());
  EXPECT_EQ(log.CountStartingWith("error: "), 0);
}

std::uint16_t PortOf(const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

TEST_F(DTrackSessionTest, OwnedModeCountsFramesRepublishesOnlyOnChangeAndLeavesTheServerUrlToTheAsker) {
  // Atomic because descriptorPublished is called from a session thread while the test reads it.
  std::atomic<int> publications{0};
  DTrackPublisherSessionOptions options = Options();
  options.descriptorPublished = [&] { ++publications; };
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  const std::string hostUrl = session->GetStatus().capabilityHostUrl;
  auto reader = runtime::client::NuvestaClient::Create(hostUrl, "reader", 10000);
  test_support::EnvelopeCollector poses;
  auto subscription = reader->SubscribeStream("dtrack-body-1-pose", poses.Handler());
  FakeDTrackFrameSender sender(DataPort());
  ASSERT_TRUE(WaitUntil([&] {
    sender.Send(BodyAndFlystick(1.0));
    return poses.WaitFor(1, 50ms).size() >= 1;
  }));

  // One frame at a time, so that the reader's bounded queue never drops one.
  const std::size_t before = poses.Count();
  constexpr std::size_t kFrames = 10;
  for (std::size_t i = 1; i <= kFrames; ++i) {
    sender.Send(BodyAndFlystick(1.0));
    ASSERT_GE(poses.WaitFor(before + i).size(), before + i);
  }
  const std::vector<contracts::StreamEnvelope> received = poses.WaitFor(before + kFrames);
  // Starting at index before compares the first new frame with the last warm-up frame too, so the
  // ids must rise by exactly one across all frames counted.
  for (std::size_t i = before; i < received.size(); ++i) {
    EXPECT_EQ(received[i].payload["frameId"].asInt64(), received[i - 1].payload["frameId"].asInt64() + 1) << i;
  }
  // The empty registration at the start, then the one layout.
  EXPECT_EQ(publications.load(), 2);

  // A client on the LAN reaches the host under another name than the host's own loopback URL.
  const test_support::PlainHttpResponse attach = test_support::PlainHttpRequest(
      "127.0.0.1", PortOf(hostUrl), "GET", "/__nuvesta/publishers/dtrack/attach", {{"Host", "192.0.2.7:8123"}});
  ASSERT_EQ(attach.status, 200) << attach.body;
  EXPECT_EQ(contracts::ParseJson(attach.body)["serverUrl"].asString(), "http://192.0.2.7:8123");
  subscription.reset();
  session->Stop();
}

// The same datagrams alternate between two layouts faster than anyone could use the descriptor: it goes out for the
// first change and then at most once per 100 ms, ending on the latest layout, and each line at most once a second.
TEST_F(DTrackSessionTest, ALayoutThatChangesOnEveryFrameIsRepublishedAtMostEveryTenthOfASecondEndingOnTheLatest) {
  // Time moves only on clock.Advance, so the 100 ms and one-second limits below are crossed
  // exactly when the test says.
  test_support::ManualClock clock;
  std::atomic<int> publications{0};
  DTrackPublisherSessionOptions options = Options();
  options.clock = &clock;
  options.descriptorPublished = [&] { ++publications; };
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  auto reader = runtime::client::NuvestaClient::Create(session->GetStatus().capabilityHostUrl, "reader", 10000);
  test_support::EnvelopeCollector poses;
  auto subscription = reader->SubscribeStream("dtrack-body-1-pose", poses.Handler());
  FakeDTrackFrameSender sender(DataPort());
  FakeDTrackFrame bodyOnly = BodyAndFlystick(1.0);
  bodyOnly.flysticks.clear();
  ASSERT_TRUE(WaitUntil([&] {
    sender.Send(bodyOnly);
    return !poses.WaitFor(1, 50ms).empty();
  }));
  // Publication 2 happened at clock time zero, so any layout change before the clock moves is held
  // back.
  ASSERT_EQ(publications.load(), 2);  // the empty registration at the start, then the body's layout

  // 51 frames, the first and the last with the Flystick: every one of them a change of layout.
  constexpr int kFrames = 51;
  // Even i sends the Flystick, odd i the body alone: i = 0 and i = 50 are both even, so 51 frames
  // alternate and each differs from the one before, the first differing from the body-only
  // warm-up.
  for (int i = 0; i < kFrames; ++i) {
    sender.Send(i % 2 == 0 ? BodyAndFlystick(1.0) : bodyOnly);
  }
  // Because ids start at 1 and count every datagram received, the last frame's id equals the
  // number of datagrams sent, warm-up included.
  const std::int64_t lastFrame = sender.SentCount();  // the session counts the frames it received from 1
  ASSERT_TRUE(WaitUntil([&] { return poses.WaitFor(1).back().payload["frameId"].asInt64() == lastFrame; }));
  // All 51 changes came within 100 ms of publication 2 on the standing clock, so none went out
  // yet.
  EXPECT_EQ(publications.load(), 2);

  // Crossing 100 ms releases exactly one held publication, carrying the latest layout (with the
  // Flystick), which the attach answer below confirms with two devices.
  clock.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return publications.load() == 3; }));
  // The clock now stands one second after the start, which allows one more frame-states and
  // descriptor line; the 51 state changes give one written line naming the 50 left out.
  clock.Advance(900ms);
  ASSERT_TRUE(log.WaitForCount("info: DTrack frame states: ", 2));
  ASSERT_TRUE(log.WaitForCount("info: DTrack descriptor: ", 2));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info: DTrack descriptor: source=dtrack devices=2 values=5 [Body 1, Flystick 2 buttons=2 axes=1]"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info: DTrack frame states: Body 1=tracked; Flystick 2=tracked buttons=2 axes=1; (50 earlier "
                      "line(s) left out)"),
            lines.end());
  const auto attach = reader->SendHttp({"GET", "/__nuvesta/publishers/dtrack/attach", std::nullopt, {}});
  EXPECT_EQ(contracts::ParseJson(attach.body)["devices"].size(), 2u);

  // A change after a quiet interval goes out at once; one that is undone within the interval never does.
  sender.Send(bodyOnly);
  sender.Send(BodyAndFlystick(1.0));
  sender.Send(bodyOnly);
  ASSERT_TRUE(WaitUntil([&] { return poses.WaitFor(1).back().payload["frameId"].asInt64() == lastFrame + 3; }));
  EXPECT_EQ(publications.load(), 4);
  clock.Advance(1s);
  // After a second with no change, a further body-only frame is no change either: publications
  // stay at 4.
  sender.Send(bodyOnly);
  ASSERT_TRUE(WaitUntil([&] { return poses.WaitFor(1).back().payload["frameId"].asInt64() == lastFrame + 4; }));
  EXPECT_EQ(publications.load(), 4);
  subscription.reset();
  session->Stop();
}

// "6dcal 5" names five bodies; only three of one frame are published. The next frame is laid out afresh.
TEST_F(DTrackSessionTest, DevicesOfAFrameBeyondTheLimitAreLeftOutAndSaidSo) {
  test_support::ManualClock clock;
  DTrackPublisherSessionOptions options = Options();
  options.clock = &clock;
  // With at most 3 devices per frame, the five bodies named by the first frame leave two out.
  options.maxDevices = 3;
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  FakeDTrackFrameSender sender(DataPort());

  // Raw frame text sent as one datagram; per the comment above, three of its five bodies are kept,
  // which the expected descriptor and the "2 device(s)" error line state.
  sender.SendText("fr 1\r\n6dcal 5\r\n6d 0\r\n");
  ASSERT_TRUE(log.WaitForCount("info: DTrack descriptor: source=dtrack devices=3 values=3 [Body 0, Body 1, Body 2]", 1));
  EXPECT_EQ(log.CountStartingWith("error: DTrack device limit reached: 2 device(s) of this frame left out; at most 3 "
                                  "devices of a frame are published"),
            1);

  // A second passes before each frame so that the line throttling does not hide the descriptor and
  // frame-states lines being waited for.
  clock.Advance(1s);
  // Twice the same id is one device: three devices, none left out.
  sender.SendText("fr 2\r\n6d 4 " + std::string(kBody4) + " " + kBody4 + " " + kBody5 + " " + kBody6 + "\r\n");
  ASSERT_TRUE(log.WaitForCount("info: DTrack descriptor: source=dtrack devices=3 values=3 [Body 4, Body 5, Body 6]", 1));
  EXPECT_EQ(log.CountStartingWith("error: DTrack device limit reached: "), 1);

  clock.Advance(1s);
  // The same id again once the limit is full is still a kept device, and its second state is kept too.
  sender.SendText("fr 3\r\n6d 4 " + std::string(kBody4) + " " + kBody5 + " " + kBody6 +
                  " [4 -1.0][0 0 0 0 0 0][1 0 0 0 1 0 0 0 1]\r\n");
  ASSERT_TRUE(log.WaitForCount("info: DTrack frame states: Body 4=tracked; Body 4=untracked; Body 5=tracked; Body "
                               "6=tracked;",
                               1));
  EXPECT_EQ(log.CountStartingWith("error: DTrack device limit reached: "), 1);

  clock.Advance(1s);
  // A device left out counts once, however often the frame names it.
  sender.SendText("fr 4\r\n6d 5 " + std::string(kBody4) + " " + kBody5 + " " + kBody6 + " " + kBody7 + " " + kBody7 +
                  "\r\n");
  EXPECT_TRUE(log.WaitForCount("error: DTrack device limit reached: 1 device(s) of this frame left out", 1));
  EXPECT_EQ(log.CountStartingWith("error: DTrack device limit reached: "), 2);
  session->Stop();
}

// No datagram fits the receive bounds here: each is left out, and a line says so and names the bounds.
TEST_F(DTrackSessionTest, DatagramsBeyondTheReceiveBoundsAreLeftOutAndSaidSo) {
  DTrackPublisherSessionOptions options = Options();
  // Per the expected line: 16 senders, 1 datagram each, 8 bytes; a whole body-and-Flystick frame
  // is longer than 8 bytes, so it cannot wait in the backlog.
  options.receiveLimits = {16, 1, 8};
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  FakeDTrackFrameSender sender(DataPort());

  ASSERT_TRUE(sender.Send(BodyAndFlystick(1.0)));

  EXPECT_TRUE(log.WaitForCount("error: DTrack receive backlog full: 1 datagram(s) left out; at most 1 datagrams (8 "
                               "bytes) of each of 16 senders wait to be published",
                               1));
  // The dropped datagram was never parsed, so no layout was published.
  EXPECT_EQ(log.CountStartingWith("info: DTrack descriptor: "), 0);
  session->Stop();
}

// Distinct ids 0..1023, as a broken sender might send them, come and go: the Flystick and the inertial body that
// follow are published.
TEST_F(DTrackSessionTest, DevicesThatLeftTheOutputMakeRoomForNewOnes) {
  std::atomic<int> publications{0};
  DTrackPublisherSessionOptions options = Options();
  options.descriptorPublished = [&] { ++publications; };
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  auto reader = runtime::client::NuvestaClient::Create(session->GetStatus().capabilityHostUrl, "reader", 10000);
  test_support::EnvelopeCollector flystickPoses;
  test_support::EnvelopeCollector inertialPoses;
  auto flystickSubscription = reader->SubscribeStream("dtrack-flystick-2-pose", flystickPoses.Handler());
  auto inertialSubscription = reader->SubscribeStream("dtrack-inertial-3-pose", inertialPoses.Handler());
  FakeDTrackFrameSender sender(DataPort());

  // 33 frames of 32 ids make 1056 ids taken modulo 1024, so the last frame wraps to ids 0 to 31
  // again; each frame's set of ids differs from the one before.
  constexpr int kFloodFrames = 33;
  constexpr int kIdsPerFrame = 32;
  for (int frame = 0; frame < kFloodFrames; ++frame) {
    FakeDTrackFrame flood;
    for (int i = 0; i < kIdsPerFrame; ++i) {
      flood.bodies.push_back({(frame * kIdsPerFrame + i) % 1024, 1.0, {}, kFakeDTrackIdentity});
    }
    // One at a time, so that none is dropped: each has a layout of its own, after the empty one at the start.
    ASSERT_TRUE(sender.Send(flood));
    // Waiting for publication frame + 2 after each send keeps the frames from piling up: one
    // publication per flood frame after the two earlier ones.
    ASSERT_TRUE(WaitUntil([&] { return publications.load() == frame + 2; })) << "frame " << frame;
  }

  FakeDTrackFrame real;
  real.flysticks = {{2, 1.0, 2, 0b01, {0.5}, {100, 200, 300}, kFakeDTrackIdentity}};
  real.inertialBodies = {{3, 2, 0.0, {1, 2, 3}, kFakeDTrackIdentity}};
  // The real frame is resent until both new devices' poses arrive, since flood layouts could still
  // be ahead of it.
  ASSERT_TRUE(WaitUntil([&] {
    sender.Send(real);
    return !flystickPoses.WaitFor(1, 50ms).empty() && !inertialPoses.WaitFor(1, 50ms).empty();
  }));
  EXPECT_TRUE(flystickPoses.WaitFor(1).front().payload["isTracked"].asBool());
  // No error line at all, so neither the flood nor the real frame reached the device limit.
  EXPECT_EQ(log.CountStartingWith("error: "), 0);
  flystickSubscription.reset();
  inertialSubscription.reset();
  session->Stop();
}

// A controller output that already sends to another address of this machine is this machine's too.
TEST_F(DTrackSessionTest, AManagedSessionReusesAnOutputToAnyAddressOfThisMachine) {
  // Runs in its own network namespace so that an extra local address can be added; the
  // controller's ch02 already sends to that address on the data port the session will bind.
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([this] {
    test_support::AddSilentSubnet("10.79.0.1/30");
    FakeDTrackController controller;
    DTrackPublisherSessionOptions options = Options();
    options.startupKind = DTrackStartupSelectionKind::ExplicitController;
    options.controllerHost = "127.0.0.1";
    options.controllerCommandPort = controller.CommandPort();
    // The data port is fixed before the start because the controller's output text has to name it.
    options.dtrackPort = test_support::FreeLoopbackPort(SOCK_DGRAM);
    const std::string output = "udp 10.79.0.1 " + std::to_string(options.dtrackPort);
    controller.SetParameter("output net ch02", output);

    auto session = DTrackPublisherSession::StartOwnedServer(options);

    // The session takes over ch02 as it is: ch01 stays unset, and the stop leaves ch02's output as
    // it found it.
    EXPECT_EQ(session->GetStatus().inputDescription,
              "controller '127.0.0.1' via local data host '127.0.0.1' channel ch02");
    EXPECT_EQ(controller.Parameter("output net ch01"), "none");
    session->Stop();
    EXPECT_EQ(controller.Parameter("output net ch02"), output);
  });
}

TEST_F(DTrackSessionTest, WithoutStateTheSessionAnswersAsStopped) {
  auto session = DTrackPublisherSession::StartOwnedServer(Options());
  // A second stop is accepted; after a stop the session has no failure and an empty failure
  // message.
  session->Stop();
  session->Stop();

  EXPECT_FALSE(session->HasFailed());
  EXPECT_EQ(session->FailureMessage(), "");
  try {
    // Status, unlike the failure queries, needs a started session and throws once stopped.
    session->GetStatus();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "DTrack publisher session is not started");
  }
}

// Live poses are small writes that must not wait for the reader's delayed acknowledgements.
TEST_F(DTrackSessionTest, ConnectionsAcceptedByTheOwnedServerHaveTcpNoDelay) {
  auto session = DTrackPublisherSession::StartOwnedServer(Options());
  const std::string url = session->GetStatus().capabilityHostUrl;
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // AcceptedConnectionHasTcpNoDelay connects to the host's HTTP port, parsed from its URL as
  // PortOf does.
  EXPECT_EQ(test_support::AcceptedConnectionHasTcpNoDelay(port), true);
  session->Stop();
}

TEST_F(DTrackSessionTest, PassiveStatisticsReportEveryTenSecondsOfTheInjectedClock) {
  test_support::ManualClock clock;
  DTrackPublisherSessionOptions options = Options();
  options.clock = &clock;
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  const std::string port = std::to_string(DataPort());
  const std::string noneYet = "info: DTrack passive mode: no DTrack packets seen yet on UDP port " + port;
  const std::string received = "info: DTrack passive mode: received 1 DTrack packet(s) in the last 10s on UDP port " + port;
  const std::string silence = "info: DTrack passive mode: no DTrack packets seen for 10s on UDP port " + port;

  // Each 10 s of clock time with nothing received gives one "no packets seen yet" line.
  clock.Advance(10s);
  ASSERT_TRUE(log.WaitForCount(noneYet, 1));
  clock.Advance(10s);
  ASSERT_TRUE(log.WaitForCount(noneYet, 2));
  clock.Advance(10s);
  // An empty frame is still a DTrack packet; it is counted in the next report as received 1.
  FakeDTrackFrameSender(DataPort()).Send(FakeDTrackFrame{});
  ASSERT_TRUE(log.WaitForCount(received, 1));
  clock.Advance(10s);
  // The first silent 10 s after that packet gives the silence line.
  ASSERT_TRUE(log.WaitForCount(silence, 1));
  clock.Advance(10s);

  // The silence line comes once, though a report pass runs after each one-second receive.
  EXPECT_FALSE(log.WaitForCount(silence, 2, 2500ms));
  EXPECT_EQ(log.CountStartingWith(noneYet), 2);
}

TEST_F(DTrackSessionTest, AFloodOfBadDatagramsGivesAtMostOneParseErrorLinePerSecond) {
  test_support::ManualClock clock;
  DTrackPublisherSessionOptions options = Options();
  options.clock = &clock;
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  FakeDTrackFrameSender sender(DataPort());

  // Fifty unparseable datagrams within one second of clock time.
  for (int i = 0; i < 50; ++i) {
    sender.SendText("not a frame");
  }
  ASSERT_TRUE(log.WaitForCount("error: DTrack parse error", 1));
  // The empty valid frame is read after all the bad ones, so its frame-states line shows that
  // every bad datagram was handled, with one parse error line for all 50.
  sender.Send(FakeDTrackFrame{});
  ASSERT_TRUE(log.WaitForCount("info: DTrack frame states: ", 1));  // every bad datagram was read by now
  EXPECT_EQ(log.CountStartingWith("error: DTrack parse error"), 1);
  // Only after the clock moves a full second may another parse error line be written.
  clock.Advance(1s);
  sender.SendText("still not a frame");
  ASSERT_TRUE(log.WaitForCount("error: DTrack parse error", 2));
  EXPECT_FALSE(session->HasFailed());
}

// The session's data socket, found among this process's descriptors by the port it is bound to; -1 if none is.
int UdpSocketBoundTo(std::uint16_t port) {
  // Descriptors 0 to 1023 are probed; getsockopt fails on closed descriptors and non-sockets,
  // which are skipped, and the first IPv4 UDP socket bound to the port is returned.
  for (int descriptor = 0; descriptor < 1024; ++descriptor) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      return descriptor;
    }
  }
  return -1;
}

// From now on every wait on the socket fails at once: with IP_RECVERR the "port unreachable" answer to a datagram
// sent to a closed loopback port stays queued as the socket's error, and nothing in the kit reads it away.
void MakeEveryWaitFail(int descriptor) {
  // A failing ASSERT here ends only this helper, not the calling test.
  const int on = 1;
  ASSERT_EQ(setsockopt(descriptor, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  sockaddr_in closed{};
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is looked up as free and left unbound, so the datagram draws the "port unreachable"
  // answer.
  closed.sin_port = htons(test_support::FreeLoopbackPort(SOCK_DGRAM));
  ASSERT_EQ(sendto(descriptor, "x", 1, 0, reinterpret_cast<const sockaddr*>(&closed), sizeof closed), 1);
}

TEST_F(DTrackSessionTest, ANetworkErrorPausesTheLoopAndIsReportedOncePerSecond) {
  test_support::ManualClock clock;
  std::mutex pausesMutex;
  std::vector<std::chrono::milliseconds> pauses;
  DTrackPublisherSessionOptions options = Options();
  options.clock = &clock;
  // Records each pause and sleeps 1 ms instead of the requested time, so the failing loop runs
  // many passes quickly without spinning.
  options.pause = [&](std::chrono::milliseconds duration) {
    {
      const std::lock_guard lock(pausesMutex);
      pauses.push_back(duration);
    }
    std::this_thread::sleep_for(1ms);
  };
  const auto pauseCount = [&] {
    const std::lock_guard lock(pausesMutex);
    return pauses.size();
  };
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  const int descriptor = UdpSocketBoundTo(DataPort());
  ASSERT_GE(descriptor, 0);

  MakeEveryWaitFail(descriptor);

  // Every failed pass pauses; the clock stands still, so only the first writes its line.
  ASSERT_TRUE(WaitUntil([&] { return pauseCount() >= 5; }));
  {
    const std::lock_guard lock(pausesMutex);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 100ms), static_cast<std::ptrdiff_t>(pauses.size()));
  }
  EXPECT_EQ(log.CountStartingWith("error: DTrack network error"), 1);
  // One second later a second network error line is allowed; the session keeps running and has not
  // failed.
  clock.Advance(1s);
  ASSERT_TRUE(log.WaitForCount("error: DTrack network error", 2));
  EXPECT_FALSE(session->HasFailed());
  session->Stop();
}

// The stop flag is process-wide and nothing clears it, so the start runs in a child process of its own.
TEST_F(DTrackSessionTest, AnUnhealthyCapabilityHostIsStoppedBeforeItsErrorIsRaised) {
  DTrackPublisherSessionOptions options = Options();
  // A fixed free port, so that after the failed start the test can check that nothing accepts on
  // it any more.
  options.port = test_support::FreeLoopbackPort();
  const test_support::SubprocessResult result = test_support::RunFunction(
      [&] {
        // A stop signal ends the health probe unanswered, as Ctrl+C during the start does.
        publisher_infrastructure::HandleStopSignal(SIGINT);
        try {
          DTrackPublisherSession::StartOwnedServer(options);
          return 1;
        } catch (const std::runtime_error& error) {
          std::cout << error.what();
        }
        // Exit code 0 means the start threw and the host's port refuses connections; 1 and 2 are
        // the failures named in the message below.
        return platform::TcpConnection::Connect({platform::kIpv4LoopbackAddress, options.port}, 1000ms) ? 2 : 0;
      },
      {}, 30s);
  EXPECT_EQ(result.exitCode, 0) << "1: started; 2: the host still accepts\n" << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "DTrack capability host did not become ready at http://127.0.0.1:" + std::to_string(options.port) +
                ": stopped");
}

// Per stream: the frame ids of the envelopes POSTed to it, in arrival order, and their sources.
struct PostedStreams {
  // Keyed by stream name; std::map keeps the names sorted, which the name list comparison relies
  // on.
  std::map<std::string, std::vector<std::int64_t>> frameIds;
  std::vector<std::string> sources;
};

// Only requests whose target starts with "/stream/" are envelopes; each body is parsed and its
// frame id filed under its stream name, its source kept in request order.
PostedStreams StreamPosts(const FakeHttpServer& remote) {
  PostedStreams posted;
  for (const RecordedRequest& request : remote.Requests()) {
    if (request.target.starts_with("/stream/")) {
      const Json::Value envelope = contracts::ParseJson(request.body);
      posted.frameIds[envelope["streamName"].asString()].push_back(envelope["payload"]["frameId"].asInt64());
      posted.sources.push_back(envelope["source"].asString());
    }
  }
  return posted;
}

TEST_F(DTrackSessionTest, HybridSessionPostsEachStreamInFrameOrderAndItsDescriptorNamesTheRemote) {
  FakeHttpServer remote;
  DTrackPublisherSessionOptions options = Options();
  options.remoteServerUrl = remote.BaseUrl();
  auto session = DTrackPublisherSession::StartHybridRemote(options);
  const DTrackPublisherSessionStatus status = session->GetStatus();
  EXPECT_EQ(status.mode, DTrackSessionMode::HybridRemote);
  EXPECT_EQ(status.targetServerUrl, remote.BaseUrl());

  constexpr int kFrames = 20;
  FakeDTrackFrameSender sender(DataPort());
  // Twenty frames at a steady rate, so that several frames are in flight to the remote at once.
  sender.StartSending(BodyAndFlystick(1.0), 200.0, kFrames);
  // 1 + 2 buttons + 1 axis for the Flystick, 1 for the body.
  ASSERT_TRUE(remote.WaitForRequestCount(1 + 5 * 10, 10s));
  auto reader = runtime::client::NuvestaClient::Create(status.capabilityHostUrl, "reader", 10000);
  const auto attach = reader->SendHttp({"GET", "/__nuvesta/publishers/dtrack/attach", std::nullopt, {}});
  ASSERT_EQ(attach.statusCode, 200) << attach.body;
  EXPECT_EQ(contracts::ParseJson(attach.body)["serverUrl"].asString(), remote.BaseUrl());
  session->Stop();

  const PostedStreams posted = StreamPosts(remote);
  std::vector<std::string> names;
  for (const auto& [name, frameIds] : posted.frameIds) {
    names.push_back(name);
    // Sorted with no adjacent duplicates means strictly increasing: within each stream no frame is
    // posted twice or out of order.
    EXPECT_TRUE(std::is_sorted(frameIds.begin(), frameIds.end())) << name;
    EXPECT_EQ(std::adjacent_find(frameIds.begin(), frameIds.end()), frameIds.end()) << name;
  }
  // The names come out of the map in sorted order, not in the order the session posts them.
  EXPECT_EQ(names, (std::vector<std::string>{"dtrack-body-1-pose", "dtrack-flystick-2-axis-0",
                                             "dtrack-flystick-2-button-0", "dtrack-flystick-2-button-1",
                                             "dtrack-flystick-2-pose"}));
  // Every posted envelope carries the publisher name as its source.
  EXPECT_EQ(std::count(posted.sources.begin(), posted.sources.end(), kPublisher),
            static_cast<std::ptrdiff_t>(posted.sources.size()));
  EXPECT_EQ(log.CountStartingWith("error: "), 0);
}

TEST_F(DTrackSessionTest, AStopCancelsARemotePostThatIsNeverAnswered) {
  FakeHttpServer remote;
  // Stream posts are never answered; any other request gets 200, so the start itself succeeds.
  remote.SetHandler([](const RecordedRequest& request) {
    test_support::CannedResponse response{200};
    if (request.target.starts_with("/stream/")) {
      response.action = test_support::CannedResponse::Action::NeverAnswer;
    }
    return response;
  });
  DTrackPublisherSessionOptions options = Options();
  options.remoteServerUrl = remote.BaseUrl();
  auto session = DTrackPublisherSession::StartHybridRemote(options);
  FakeDTrackFrameSender sender(DataPort());
  // Sends until at least one stream post has reached the remote and is hanging.
  ASSERT_TRUE(WaitUntil([&] {
    sender.Send(BodyAndFlystick(1.0));
    return !StreamPosts(remote).sources.empty();
  }));

  const auto stopStarted = std::chrono::steady_clock::now();
  session->Stop();

  // The client's time-out is 10 s: a stop that waited for the POST would take that long.
  EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 5s);
  EXPECT_EQ(log.CountStartingWith("error: "), 0);
}

TEST_F(DTrackSessionTest, AHybridStartWithoutUrlStopsTheHostItStarted) {
  DTrackPublisherSessionOptions options = Options();
  options.port = test_support::FreeLoopbackPort();
  try {
    // The start brings up the capability host before it rejects the missing remote URL; afterwards
    // the fixed port must refuse connections.
    DTrackPublisherSession::StartHybridRemote(options);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "remoteServerUrl is required for hybrid remote mode");
  }
  EXPECT_FALSE(platform::TcpConnection::Connect({platform::kIpv4LoopbackAddress, options.port}, 1000ms).has_value());
}

TEST_F(DTrackSessionTest, ADataPortInUseFailsTheStart) {
  // Holds a system-chosen UDP data port, so the session's bind to the same port fails.
  DTrackSDK holder(0);
  DTrackPublisherSessionOptions options = Options();
  options.dtrackPort = holder.DataPort();
  try {
    DTrackPublisherSession::StartOwnedServer(options);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // The start fails with the bind error and advice on choosing --dtrack-port.
    EXPECT_EQ(std::string(error.what()), "DTrackSDK: failed to open UDP data port " + std::to_string(holder.DataPort()) +
                                             ": bind() failed (error 98: Address already in use) (choose another "
                                             "port with --dtrack-port; --dtrack-port 0 lets the system choose a free "
                                             "one)");
  }
}

// BuildSessionOptions copies the command's host, ports, name and heartbeat settings, takes kind
// and controller host from the selection and the local address from dtrackLocalAddress; a Remote
// target sets ownsServer false and the remote URL, a SelfHost target sets ownsServer true and
// leaves the URL empty.
TEST(DTrackSessionOptions, FromTheCommandLineTheSelectionAndTheTarget) {
  DTrackPublisherOptions command;
  command.host = "127.0.0.2";
  command.port = 4242;
  command.publisherName = "Rig";
  command.heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
  command.heartbeatPort = 5151;
  command.dtrackPort = 5002;
  command.dtrackLocalAddress = "10.0.0.9";
  const DTrackStartupSelection selection{DTrackStartupSelectionKind::ExplicitController, "art.local"};
  using publisher_infrastructure::SelectedTarget;
  using publisher_infrastructure::TargetMode;

  const auto remote = BuildSessionOptions(command, selection, SelectedTarget{TargetMode::Remote, "http://10.0.0.5:9000", 2});
  EXPECT_EQ(remote.bindHost, "127.0.0.2");
  EXPECT_EQ(remote.port, 4242);
  EXPECT_EQ(remote.publisherName, "Rig");
  EXPECT_EQ(remote.heartbeatTransport, heartbeats::HeartbeatTransport::Loopback);
  EXPECT_EQ(remote.heartbeatPort, 5151);
  EXPECT_EQ(remote.dtrackPort, 5002);
  EXPECT_EQ(remote.startupKind, DTrackStartupSelectionKind::ExplicitController);
  EXPECT_EQ(remote.controllerHost, "art.local");
  EXPECT_EQ(remote.localAddress, "10.0.0.9");
  EXPECT_FALSE(remote.ownsServer);
  EXPECT_EQ(remote.remoteServerUrl, "http://10.0.0.5:9000");

  // A default selection yields the passive kind and no controller host.
  const auto local = BuildSessionOptions(command, DTrackStartupSelection{},
                                         SelectedTarget{TargetMode::SelfHost, "http://127.0.0.2:4242", 0});
  EXPECT_TRUE(local.ownsServer);
  EXPECT_EQ(local.remoteServerUrl, "");
  EXPECT_EQ(local.startupKind, DTrackStartupSelectionKind::Passive);
  EXPECT_EQ(local.controllerHost, "");
}

// Each envelope of one frame's walk as "stream tracked|untracked" (a pose) or "stream active|inactive value".
std::vector<std::string> WalkOf(const std::vector<DTrackDeviceInfo>& layout,
                                const std::vector<DTrackDeviceSample>& samples) {
  // Frame id 1 is passed for every walk; the envelopes are recorded in the order
  // PublishDTrackFrame emits them.
  std::vector<std::string> walk;
  PublishDTrackFrame(1, layout, samples, [&](contracts::StreamEnvelope envelope) {
    const Json::Value& payload = envelope.payload;
    // Pose payloads are told apart by their isTracked member; button and axis payloads carry
    // isActive and value, written as JSON, so a zero axis reads "0.0".
    if (payload.isMember("isTracked")) {
      walk.push_back(envelope.streamName + (payload["isTracked"].asBool() ? " tracked" : " untracked"));
    } else {
      walk.push_back(envelope.streamName + (payload["isActive"].asBool() ? " active " : " inactive ") +
                     contracts::WriteJson(payload["value"]));
    }
  });
  return walk;
}

// Buttons and axes of a device without data say "no data", never a release or a centred axis.
TEST(DTrackFrameWalk, AnUntrackedOrMissingDeviceHasInactiveButtonsAndAxesAndADuplicateUsesItsFirstSample) {
  DTrackDeviceSample untracked;
  untracked.family = DTrackFamily::Flystick;
  untracked.id = 2;
  untracked.tracked = false;
  // Counts of one button and one axis but no values: an untracked sample carries no data for them.
  untracked.buttonCount = 1;
  untracked.axisCount = 1;
  DTrackDeviceSample tracked = untracked;
  tracked.tracked = true;
  tracked.pose = DTrackPose{{0, 0, 0}, contracts::Quaternion{0, 0, 0, 1}};
  tracked.buttons = {1};
  tracked.axes = {0.5};
  // The layout fixes which streams exist: one pose, button 0 and axis 0 of Flystick 2, whatever
  // the samples hold.
  const std::vector<DTrackDeviceInfo> layout = {{DTrackFamily::Flystick, 2, 1, 1}};

  EXPECT_EQ(WalkOf(layout, {untracked}),
            (std::vector<std::string>{"dtrack-flystick-2-pose untracked", "dtrack-flystick-2-button-0 inactive false",
                                      "dtrack-flystick-2-axis-0 inactive 0.0"}));
  // A device absent from the samples walks exactly like an untracked one.
  EXPECT_EQ(WalkOf(layout, {}), WalkOf(layout, {untracked}));
  EXPECT_EQ(WalkOf(layout, {tracked, untracked}),
            (std::vector<std::string>{"dtrack-flystick-2-pose tracked", "dtrack-flystick-2-button-0 active true",
                                      "dtrack-flystick-2-axis-0 active 0.5"}));
  // With two samples of one device only the first is used, whichever comes first.
  EXPECT_EQ(WalkOf(layout, {untracked, tracked}), WalkOf(layout, {untracked}));
}

// The controller member is constructed before any test body calls ManagedOptions, which reads its
// command port.
class DTrackManagedSessionTest : public DTrackSessionTest {
 protected:
  DTrackPublisherSessionOptions ManagedOptions() {
    DTrackPublisherSessionOptions options = Options();
    options.startupKind = DTrackStartupSelectionKind::ExplicitController;
    options.controllerHost = "127.0.0.1";
    // Loopback as the local data host, so the claimed output sends to this machine's bound data
    // port.
    options.localAddress = "127.0.0.1";
    options.controllerCommandPort = controller.CommandPort();
    return options;
  }

  FakeDTrackController controller;
};

TEST_F(DTrackManagedSessionTest, ClaimsAChannelOnTheBoundPortAndRestoresTheControllerOnStop) {
  // Snapshot of every controller parameter, compared after the stop.
  const std::map<std::string, std::string> before = controller.Parameters();
  // The frame is set before the start, so frames flow as soon as the session starts the
  // measurement.
  controller.SetFrame(BodyAndFlystick(1.0));
  auto session = DTrackPublisherSession::StartOwnedServer(ManagedOptions());
  const std::string dataPort = std::to_string(DataPort());

  // With no usable output, the session claims ch01 for its bound data port and starts measuring.
  EXPECT_EQ(controller.Parameter("output net ch01"), "udp 127.0.0.1 " + dataPort);
  EXPECT_TRUE(controller.IsMeasuring());
  EXPECT_EQ(session->GetStatus().inputDescription, "controller '127.0.0.1' via local data host '127.0.0.1' channel ch01");
  ASSERT_TRUE(log.WaitForCount("info: DTrack descriptor: source=dtrack devices=2", 1));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info: DTrack controller attach: managing controller '127.0.0.1' via local data host "
                      "'127.0.0.1' on channel ch01 (claimed output), started measurement"),
            lines.end());

  session->Stop();

  // The stop puts back every parameter and ends with the restore line.
  EXPECT_EQ(controller.Parameters(), before);
  EXPECT_EQ(log.Lines().back(), "info: DTrack controller restore: restored channel ch01");
}

// What a stop sends to restore ch01 after a set-up that claimed it and started the measurement.
std::vector<std::string> RestoreCommandsOfCh01() {
  // The measurement stops first, then each output id of ch01 is switched off, then its net target
  // is cleared; the tests compare this exact sequence.
  std::vector<std::string> commands = {"dtrack2 tracking stop"};
  for (const char* id : {"fr", "6d", "6dcal", "6df2", "6di", "6dmt2", "6dmtr"}) {
    commands.push_back("dtrack2 set output active ch01 " + std::string(id) + " no");
  }
  commands.push_back("dtrack2 set output net ch01 none");
  return commands;
}

// The controller goes while frames flow: no answer and no frame after it. The stop does not wait out the wait for a
// frame, and gives up on the controller after one late reply's wait, not one per command, having sent every restore
// command; it names what was not confirmed.
TEST_F(DTrackManagedSessionTest, AStopPastAControllerThatHasGoneEndsWithinTwoAndAHalfSecondsAndNamesWhatWasNotConfirmed) {
  controller.SetFrame(BodyAndFlystick(1.0));
  auto session = DTrackPublisherSession::StartOwnedServer(ManagedOptions());
  ASSERT_TRUE(log.WaitForCount("info: DTrack descriptor: source=dtrack devices=2", 1));
  // From here the controller neither answers nor sends frames; sent marks where the restore
  // commands begin.
  controller.Vanish();
  const std::size_t sent = controller.Commands().size();

  const auto start = std::chrono::steady_clock::now();
  session->Stop();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // The stop gives up within 2.5 s although nine commands go unanswered.
  EXPECT_LT(elapsed, 2500ms);
  std::string notConfirmed = "info: DTrack controller restore: Controller stopped answering; not confirmed: ";
  for (const char* id : {"fr", "6d", "6dcal", "6df2", "6di", "6dmt2", "6dmtr"}) {
    notConfirmed += "output active ch01 " + std::string(id) + " no, ";
  }
  notConfirmed += "output net ch01 none";
  const std::vector<std::string> lines = log.Lines();
  ASSERT_GE(lines.size(), 3u);
  // The last three lines: the failed measurement stop, the unconfirmed settings in command order,
  // and the error line for the channel.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"info: DTrack controller restore: Failed to stop controller measurement during "
                                      "restore",
                                      notConfirmed, "error: DTrack controller restore failed for channel ch01"}));
  // The controller still records commands it no longer answers, so every restore command arrives,
  // possibly after the stop returned.
  ASSERT_TRUE(WaitUntil([&] { return controller.Commands().size() >= sent + RestoreCommandsOfCh01().size(); }));
  const std::vector<std::string> commands = controller.Commands();
  EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<std::ptrdiff_t>(sent), commands.end()),
            RestoreCommandsOfCh01());
}

// A controller that answers late has not gone: every restore command reaches it, once and in order, and it ends as
// it was before the session started.
void ExpectAStopRestoresEverySetting(FakeDTrackController& controller, const LineLog& log,
                                     const std::function<void()>& slowDown,
                                     const DTrackPublisherSessionOptions& options) {
  // A failing ASSERT here ends only this helper; the calling test reports it.
  const std::map<std::string, std::string> before = controller.Parameters();
  controller.SetFrame(BodyAndFlystick(1.0));
  auto session = DTrackPublisherSession::StartOwnedServer(options);
  ASSERT_TRUE(log.WaitForCount("info: DTrack descriptor: source=dtrack devices=2", 1));
  // The delay is scripted only after the first descriptor, so the set-up runs at normal speed and
  // only the restore is slowed.
  slowDown();
  const std::size_t sent = controller.Commands().size();

  session->Stop();

  // Nothing given up: parameters match the snapshot and the restore commands arrived exactly once
  // and in order.
  EXPECT_EQ(controller.Parameters(), before);
  const std::vector<std::string> commands = controller.Commands();
  EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<std::ptrdiff_t>(sent), commands.end()),
            RestoreCommandsOfCh01());
  EXPECT_EQ(log.Lines().back(), "info: DTrack controller restore: restored channel ch01");
}

TEST_F(DTrackManagedSessionTest, AStopPastAControllerThatTakesOverASecondToStopTheMeasurementRestoresEverySetting) {
  ExpectAStopRestoresEverySetting(controller, log, [this] {
    // Only the tracking stop command is answered 1200 ms late.
    controller.ScriptFault({test_support::FakeDTrackFaultKind::AnswerSlowly, "dtrack2 tracking stop", 1200ms});
  }, ManagedOptions());
}

TEST_F(DTrackManagedSessionTest, AStopPastAControllerThatAnswersEveryCommandOverASecondLateRestoresEverySetting) {
  // Every command is answered 1200 ms late.
  ExpectAStopRestoresEverySetting(controller, log, [this] { controller.SetAnswerDelay(1200ms); }, ManagedOptions());
}

TEST_F(DTrackManagedSessionTest, AFailedSetUpPrintsItsWarningsBeforeTheAttachError) {
  // All eight channels already point elsewhere, leaving no output for the session to claim.
  for (int channel = 1; channel <= 8; ++channel) {
    controller.SetParameter("output net ch0" + std::to_string(channel), "udp 127.0.0.1 9");
  }
  // The measurement state query is refused, so the set-up writes a warning before failing.
  controller.ScriptFault({test_support::FakeDTrackFaultKind::Refuse, "dtrack2 get status active", 0ms});

  try {
    DTrackPublisherSession::StartOwnedServer(ManagedOptions());
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // The attach error names the controller and why no channel could be claimed.
    EXPECT_STREQ(error.what(), "DTrack controller attach failed for '127.0.0.1': no free DTrack output channel is available");
  }
  // The warning reached the info sink before the exception left the start, and no measurement was
  // started.
  EXPECT_EQ(log.CountStartingWith("info: DTrack controller session: Failed to query controller measurement state"), 1);
  EXPECT_FALSE(controller.IsMeasuring());
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
