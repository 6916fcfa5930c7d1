/*
 * Runs the built publisher program as a child process and checks its exit codes, its exact output
 * lines, the streams it publishes from frames sent by a fake DTrack sender or controller, and how
 * it stops. LoopbackArguments keeps each run on loopback, StartPublisher starts it, DataPortOf
 * reads the data port back from its output, and Interrupt sends SIGINT and waits for the exit. A
 * run usually goes: start, wait for kProgressEnd, read the data port, resend frames until a
 * subscriber sees one, interrupt, then compare the whole output. Tests that need the controller's
 * fixed command port or silent subnets run inside a network namespace of their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/nuvesta_client.h"
#include "dtrack_publisher/dtrack_publisher_options.h"
#include "platform/udp_socket.h"
#include "server/nuvesta_server.h"
#include "tests/support/envelope_collector.h"
#include "tests/support/fake_dtrack_controller.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/network_namespace.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/quiet_stop.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait_until.h"
#include "tests/support/loopback_server_options.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDTrackFrame;
using test_support::FakeDTrackFrameSender;
using test_support::kFakeDTrackIdentity;
using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::SubprocessResult;

// The bound on every wait for the child: its output, its exit, a stream's first envelope.
constexpr auto kDeadline = 15s;
// The tail of the last start-up line; once it appears the publish loop is running and frames may
// be sent.
constexpr const char* kProgressEnd = "Press Ctrl+C to stop.\n";

std::string Url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A run that stays on loopback: its own server port and loopback heartbeats to a port of the test's choosing.
std::vector<std::string> LoopbackArguments(std::uint16_t port, std::vector<std::string> more) {
  // The heartbeat port is a free UDP port picked at each call, and "--dtrack-port 0" lets the
  // system choose the data port, which DataPortOf then reads back. Extra arguments go after these,
  // and the later of two repeated options wins, so a caller passing its own --dtrack-port replaces
  // the 0.
  std::vector<std::string> arguments = {"--host", "127.0.0.1", "--port", std::to_string(port), "--heartbeat-transport",
                                        "loopback", "--heartbeat-port",
                                        std::to_string(test_support::FreeLoopbackPort(SOCK_DGRAM)), "--dtrack-port",
                                        "0"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

std::unique_ptr<Subprocess> StartPublisher(const std::vector<std::string>& arguments) {
  SubprocessOptions options;
  options.arguments = arguments;
  options.keepStandardInputOpen = true;
  return Subprocess::StartProgram(DTRACK_PUBLISHER_PROGRAM, options);
}

SubprocessResult Interrupt(Subprocess& publisher) {
  publisher.SendSignal(SIGINT);
  // An empty optional means no exit within kDeadline; a failure is recorded and a default result
  // is returned, so the caller's checks fail instead of reading an empty optional.
  std::optional<SubprocessResult> result = publisher.WaitForExit(kDeadline);
  if (!result) {
    ADD_FAILURE() << "the publisher did not stop";
    return {};
  }
  return *result;
}

// The bound data port, read back from the program's own line.
std::uint16_t DataPortOf(const Subprocess& publisher) {
  const std::string output = publisher.StandardOutput();
  const std::string marker = "DTrack listening on UDP port ";
  const std::size_t at = output.find(marker);
  // stoi stops at the newline after the digits, so "DTrack listening on UDP port 41234\n..."
  // yields 41234. Zero means the line has not appeared yet, which callers assert against.
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(output.substr(at + marker.size())));
}

FakeDTrackFrame OneFlystick() {
  FakeDTrackFrame frame;
  // Body 1 sits at (100, 200, 300), which is read back as metres divided by 1000, as
  // ExpectTiltedPose shows for 100 giving 0.1.
  frame.bodies = {{1, 1.0, {100, 200, 300}, kFakeDTrackIdentity}};
  // Flystick 2 has 8 buttons with bits 0b1, so button 0 reads true, and two axes; the descriptor
  // later reports "buttons=8 axes=2".
  frame.flysticks = {{2, 1.0, 8, 0b1, {0.5, -0.5}, {}, kFakeDTrackIdentity}};
  return frame;
}

TEST(DTrackPublisherProgram, CommandLineChecks) {
  struct Row {
    std::vector<std::string> arguments;
    int exitCode;
    std::string standardOutput;
    std::string standardError;
  };
  // A row with --validate-options and a bad port still fails, so validation parses fully. The
  // empty row fails only after parsing, without a terminal to offer the menu, and that is why its
  // text carries the "DTrack publisher failed:" prefix that the parse errors lack.
  const std::vector<Row> table = {
      {{"--validate-options"}, 0, "DTrack startup options valid.\n", ""},
      {{"--dtrack-port", "0", "--self-host", "--validate-options"}, 0, "DTrack startup options valid.\n", ""},
      {{"--validate-options", "--dtrack-port", "70000"}, 1, "", "--dtrack-port must be 0..65535\n"},
      {{"--port"}, 1, "", "--port requires a value\n"},
      {{"--head"}, 1, "", "--head is no longer supported; the DTrack publisher now exposes generic dynamic sources\n"},
      {{"--help"}, 0, DTrackPublisherUsage(), ""},
      {{"-h"}, 0, DTrackPublisherUsage(), ""},
      {{"--dtrack-passive", "--server-url", "http://127.0.0.1:1/some/path"},
       1,
       "",
       "--server-url must be a server's base URL, without a path, query or fragment: http://127.0.0.1:1/some/path\n"},
      {{},
       1,
       "",
       "DTrack publisher failed: No DTrack startup mode selected. Pass --dtrack-server <host>, --dtrack-auto, "
       "--dtrack-passive, or --dtrack-discover, or run interactively to choose.\n"},
  };
  for (const Row& row : table) {
    SubprocessOptions options;
    options.arguments = row.arguments;
    const SubprocessResult result = test_support::RunProgram(DTRACK_PUBLISHER_PROGRAM, options, kDeadline);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, row.exitCode) << row.standardError;
    EXPECT_EQ(result.standardOutput, row.standardOutput);
    EXPECT_EQ(result.standardError, row.standardError);
  }
}

TEST(DTrackPublisherProgram, PassiveSelfHostRunPublishesFramesAndStopsOnInterrupt) {
  const std::uint16_t port = test_support::FreeLoopbackPort();
  auto publisher = StartPublisher(LoopbackArguments(port, {"--dtrack-passive", "--self-host", "--startup-handshake"}));
  // The data port is printed before kProgressEnd, so waiting for kProgressEnd is enough before
  // DataPortOf.
  ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
  const std::uint16_t dataPort = DataPortOf(*publisher);
  ASSERT_NE(dataPort, 0);

  auto reader = runtime::client::NuvestaClient::Create(Url(port), "reader", 10000);
  test_support::EnvelopeCollector buttons;
  // Stream names join the family, the device ID and the value: flystick 2, button 0.
  auto subscription = reader->SubscribeStream("dtrack-flystick-2-button-0", buttons.Handler());
  FakeDTrackFrameSender sender(dataPort);
  // Frames sent before the subscription is in place are not seen, so each round sends again and
  // then waits 50 ms for the first envelope.
  ASSERT_TRUE(test_support::WaitUntil([&] {
    sender.Send(OneFlystick());
    return buttons.WaitFor(1, 50ms).size() >= 1;
  }));
  const contracts::StreamEnvelope button = buttons.WaitFor(1).front();
  EXPECT_EQ(button.source, "DTrack");
  EXPECT_TRUE(button.payload["value"].asBool());
  // The subscription is dropped before the stop, so the reader no longer holds a stream while the
  // program ends.
  subscription.reset();

  const SubprocessResult result = Interrupt(*publisher);
  EXPECT_EQ(result.exitCode, 0);
  const std::string data = std::to_string(dataPort);
  // The self-host selection appears as one "@@NUVESTA_STARTUP@@" JSON line between the data-source
  // line and the server start.
  const std::string expectedStart =
      "DTrack startup: passive UDP listen mode selected by --dtrack-passive\n"
      "DTrack listening on UDP port " + data + "\n"
      "DTrack configuration: generic source 'dtrack' families=bodies,flysticks,measurement-tools,measurement-refs,"
      "inertial publisher name='DTrack'\n"
      "DTrack data source: passive UDP listening on port " + data + "\n"
      "@@NUVESTA_STARTUP@@{\"kind\":\"selection-resolved\",\"mode\":\"self-host\",\"selectionIndex\":0,"
      "\"targetUrl\":\"" + Url(port) + "\"}\n"
      "Starting DTrack publisher server at " + Url(port) + "\n"
      "Detected DTrack input passive UDP listen on port " + data + "\n"
      "Publishing dynamic DTrack source 'dtrack' to " + Url(port) + ". Press Ctrl+C to stop.\n";
  // Only the start is compared exactly, because the lines after it depend on when frames arrived.
  EXPECT_EQ(result.standardOutput.substr(0, expectedStart.size()), expectedStart);
  // values=12 counts one pose per device plus each button and axis: 1 for the body and 1 + 8 + 2
  // for the Flystick.
  EXPECT_NE(result.standardOutput.find("DTrack descriptor: source=dtrack devices=2 values=12 [Body 1, Flystick 2 "
                                       "buttons=8 axes=2]\n"),
            std::string::npos);
  EXPECT_EQ(result.standardError, "");
}

TEST(DTrackPublisherProgram, RemoteRunStreamsIntoAServerAndFailsWhenItGoesAway) {
  const runtime::server::NuvestaServerOptions serverOptions = test_support::LoopbackServerOptions();
  runtime::server::NuvestaServer server(serverOptions);
  ASSERT_TRUE(server.Start());
  test_support::EnvelopeCollector poses;
  auto subscription = server.SubscribeStream("dtrack-body-1-pose", poses.Handler(), {});

  const std::uint16_t hostPort = test_support::FreeLoopbackPort();
  auto publisher = StartPublisher(
      LoopbackArguments(hostPort, {"--dtrack-passive", "--server-url", server.BaseUrl(), "--publisher-name", "Rig"}));
  ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
  EXPECT_NE(publisher->StandardOutput().find("Hosting DTrack publisher capabilities at " + Url(hostPort) +
                                             " and streaming into existing server at " + server.BaseUrl() + "\n"),
            std::string::npos);
  FakeDTrackFrameSender sender(DataPortOf(*publisher));
  ASSERT_TRUE(test_support::WaitUntil([&] {
    sender.Send(OneFlystick());
    return poses.WaitFor(1, 50ms).size() >= 1;
  }));
  EXPECT_EQ(poses.WaitFor(1).front().source, "Rig");

  subscription.reset();
  // With the server stopped and frames still arriving, the loop has data to publish into a server
  // that is gone, which makes it fail and exit with code 1.
  server.Stop();
  sender.StartSending(OneFlystick(), 50.0, 500);
  const std::optional<SubprocessResult> result = publisher->WaitForExit(kDeadline);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 1);
  // Two lines are expected: the loop's own failure and then the program's failure.
  EXPECT_NE(result->standardError.find("DTrack publish loop failed: "), std::string::npos) << result->standardError;
  EXPECT_NE(result->standardError.find("DTrack publisher failed: "), std::string::npos) << result->standardError;
}

// The controller's command port is fixed, so the fake controller and the program share a namespace of their own.
std::unique_ptr<test_support::FakeDTrackController> ControllerOnTheCommandPort() {
  test_support::FakeDTrackControllerOptions options;
  // The command port is fixed, so this runs only inside a namespace where nothing else holds 50105
  // on 127.0.0.1.
  options.commandPort = 50105;
  auto controller = std::make_unique<test_support::FakeDTrackController>(options);
  controller->SetFrame(OneFlystick());
  return controller;
}

// The last standard-output line after a restore the controller confirmed.
constexpr const char* kRestoredLine = "DTrack controller restore: restored channel ch01\n";

// The column-wise matrix of the rotation by the unit quaternion (w, x, y, z).
test_support::FakeDTrackRotation MatrixOf(double w, double x, double y, double z) {
  // The identity quaternion (1, 0, 0, 0) gives 1, 0, 0, 0, 1, 0, 0, 0, 1; the off-diagonal pairs
  // differ only in the sign of their w term.
  return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
          2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
          2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
}

// A rotation about no single axis: (0.9, 0.1, -0.3, 0.2) made a unit quaternion.
constexpr double kNorm = 0.9746794344808964;  // sqrt(0.81 + 0.01 + 0.09 + 0.04)
// Each component is divided by kNorm, so the four squares add up to 1.
constexpr std::array<double, 4> kTilt{0.9 / kNorm, 0.1 / kNorm, -0.3 / kNorm, 0.2 / kNorm};

// Every family the controller sends: a body and a Flystick, and a measurement tool, a reference and an inertial
// body turned by kTilt.
FakeDTrackFrame EveryFamily() {
  const test_support::FakeDTrackRotation tilt = MatrixOf(kTilt[0], kTilt[1], kTilt[2], kTilt[3]);
  FakeDTrackFrame frame = OneFlystick();
  // Tool 5 has 2 buttons with bits 0b10: button 1 pressed and button 0 released, which the test
  // checks on both button streams.
  frame.measurementTools = {{5, 1.0, 2, 0b10, 2.0, {100, 200, 300}, tilt}};
  // The reference's (-400, 0, 50) comes back as (-0.4, 0.0, 0.05) metres.
  frame.measurementRefs = {{6, 1.0, {-400, 0, 50}, tilt}};
  // Only the position of the inertial body, (0, 1500, 0), is checked, as (0.0, 1.5, 0.0) metres,
  // together with its orientation.
  frame.inertialBodies = {{7, 2, 0.0, {0, 1500, 0}, tilt}};
  return frame;
}

// The pose carries the position in metres and kTilt as its orientation (a quaternion and its negation are one
// rotation).
void ExpectTiltedPose(const contracts::StreamEnvelope& pose, const std::array<double, 3>& metres) {
  const Json::Value& payload = pose.payload;
  EXPECT_TRUE(payload["isTracked"].asBool()) << pose.streamName;
  EXPECT_TRUE(payload["orientationValid"].asBool()) << pose.streamName;
  EXPECT_NEAR(payload["position"]["x"].asDouble(), metres[0], 1e-9) << pose.streamName;
  EXPECT_NEAR(payload["position"]["y"].asDouble(), metres[1], 1e-9) << pose.streamName;
  EXPECT_NEAR(payload["position"]["z"].asDouble(), metres[2], 1e-9) << pose.streamName;
  const Json::Value& q = payload["orientation"];
  // A quaternion and its negation are one rotation, so w is flipped to non-negative before
  // comparing. The looser 1e-5 bound allows for the quaternion being rebuilt from the matrix.
  const double sign = q["w"].asDouble() < 0 ? -1.0 : 1.0;
  EXPECT_NEAR(sign * q["w"].asDouble(), kTilt[0], 1e-5) << pose.streamName;
  EXPECT_NEAR(sign * q["x"].asDouble(), kTilt[1], 1e-5) << pose.streamName;
  EXPECT_NEAR(sign * q["y"].asDouble(), kTilt[2], 1e-5) << pose.streamName;
  EXPECT_NEAR(sign * q["z"].asDouble(), kTilt[3], 1e-5) << pose.streamName;
}

// The controller sends what the program switched on: with "6dmt2", "6dmtr" and "6di" the tools, references and
// inertial bodies reach the program's streams.
TEST(DTrackPublisherProgram, ManagedRunPublishesEveryFamilyAndRestoresTheControllerBeforeItExits) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const auto controller = ControllerOnTheCommandPort();
    controller->SetFrame(EveryFamily());
    // Snapshot of every controller setting, compared after the exit to show the program put each
    // one back.
    const std::map<std::string, std::string> before = controller->Parameters();
    const std::uint16_t port = test_support::FreeLoopbackPort();
    auto publisher = StartPublisher(LoopbackArguments(port, {"--dtrack-server", "127.0.0.1", "--self-host"}));
    ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
    const std::string dataPort = std::to_string(DataPortOf(*publisher));
    // Channel ch01 was pointed at the program's own data port, and the measurement was started.
    EXPECT_EQ(controller->Parameter("output net ch01"), "udp 127.0.0.1 " + dataPort);
    EXPECT_TRUE(controller->IsMeasuring());
    // values=17 is the 12 of OneFlystick plus the tool's pose and 2 buttons and one pose each for
    // the reference and the inertial body.
    ASSERT_TRUE(publisher->WaitForStandardOutput(
        "DTrack descriptor: source=dtrack devices=5 values=17 [Body 1, Flystick 2 buttons=8 axes=2, "
        "Measurement Tool 5 buttons=2, Measurement Ref 6, Inertial 7]",
        kDeadline))
        << publisher->StandardOutput();

    auto reader = runtime::client::NuvestaClient::Create(Url(port), "reader", 10000);
    std::map<std::string, test_support::EnvelopeCollector> streams;
    std::vector<std::unique_ptr<runtime::client::SubscriptionHandle>> subscriptions;
    for (const std::string name : {"dtrack-measurement-tool-5-pose", "dtrack-measurement-tool-5-button-1",
                                   "dtrack-measurement-tool-5-button-0", "dtrack-measurement-ref-6-pose",
                                   "dtrack-inertial-7-pose"}) {
      // Indexing streams creates a collector for each name before its handler is taken.
      subscriptions.push_back(reader->SubscribeStream(name, streams[name].Handler()));
    }
    for (auto& [name, collector] : streams) {
      ASSERT_FALSE(collector.WaitFor(1).empty()) << name;
    }
    ExpectTiltedPose(streams["dtrack-measurement-tool-5-pose"].WaitFor(1).front(), {0.1, 0.2, 0.3});
    ExpectTiltedPose(streams["dtrack-measurement-ref-6-pose"].WaitFor(1).front(), {-0.4, 0.0, 0.05});
    ExpectTiltedPose(streams["dtrack-inertial-7-pose"].WaitFor(1).front(), {0.0, 1.5, 0.0});
    EXPECT_TRUE(streams["dtrack-measurement-tool-5-button-1"].WaitFor(1).front().payload["value"].asBool());
    EXPECT_FALSE(streams["dtrack-measurement-tool-5-button-0"].WaitFor(1).front().payload["value"].asBool());
    // All subscriptions go before the stop, as in the other runs.
    subscriptions.clear();

    const SubprocessResult result = Interrupt(*publisher);

    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    // Equal parameter maps and the restore line as the last output show the restore ran in full
    // before the exit.
    EXPECT_EQ(controller->Parameters(), before);
    EXPECT_TRUE(result.standardOutput.ends_with(kRestoredLine)) << result.standardOutput;
  });
}

// Each failure that a user can mend from the command line begins with its established text, which wrappers and
// scripts may match (the standard conversions' texts, the server's listener failure, the controller kit's), and
// then names the option that mends it. In a network namespace of its own: the controller rows ask for the command
// port 50105 of 127.0.0.1, where nothing listens, of a host of a subnet where nothing answers, and of a name that
// never resolves (".invalid").
TEST(DTrackPublisherProgram, FailuresKeepTheirEstablishedTextThenNameTheFix) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    test_support::AddSilentSubnet("10.79.0.1/30");
    // A TCP port held by a fake HTTP server makes --port collide, and a bound UDP socket makes
    // --dtrack-port collide with "error 98: Address already in use".
    test_support::FakeHttpServer portHolder;
    platform::UdpSocket dataPortHolder;
    dataPortHolder.Bind({platform::kIpv4LoopbackAddress, 0});
    const std::string heldPort = std::to_string(portHolder.Port());
    const std::string heldDataPort = std::to_string(dataPortHolder.LocalEndpoint().port);
    const std::uint16_t freePort = test_support::FreeLoopbackPort();
    struct Row {
      std::vector<std::string> arguments;
      std::string established;
      std::string optionAndFix;
    };
    // Each row pairs the first part of the text, which may be matched elsewhere, with the option
    // and its fix, which must follow it directly.
    const std::vector<Row> table = {
        {{"--dtrack-port", "x"}, "invalid stoi argument", ": --dtrack-port must be 0..65535\n"},
        {{"--dtrack-port", "99999999999"}, "stoi argument out of range", ": --dtrack-port must be 0..65535\n"},
        {{"--port", "abc"}, "invalid stoul argument", ": --port must be an integer\n"},
        {{"--heartbeat-port", "99999999999"},
         "stoul argument out of range",
         ": --heartbeat-port must be in range 1..65535\n"},
        {LoopbackArguments(portHolder.Port(), {"--dtrack-passive", "--self-host"}),
         "DTrack publisher failed: server listener did not become available",
         ": cannot listen on 127.0.0.1:" + heldPort +
             ": the port is in use by another program; choose another with --port\n"},
        {LoopbackArguments(freePort, {"--dtrack-passive", "--self-host", "--dtrack-port", heldDataPort}),
         "DTrack publisher failed: DTrackSDK: failed to open UDP data port " + heldDataPort,
         ": bind() failed (error 98: Address already in use) (choose another port with --dtrack-port; "
         "--dtrack-port 0 lets the system choose a free one)\n"},
        {LoopbackArguments(freePort, {"--dtrack-server", "127.0.0.1", "--self-host"}),
         "DTrack publisher failed: DTrack controller attach failed for '127.0.0.1': controller command interface "
         "unavailable",
         ": the TCP connection to 127.0.0.1 port 50105 was refused (no DTrack controller answers there; check "
         "--dtrack-server, or listen for frames without managing a controller with --dtrack-passive)\n"},
        {LoopbackArguments(freePort, {"--dtrack-server", "10.79.0.2", "--dtrack-local-address", "10.79.0.1",
                                      "--self-host"}),
         "DTrack publisher failed: DTrack controller attach failed for '10.79.0.2': controller command interface "
         "unavailable",
         ": 10.79.0.2 did not answer on TCP port 50105 within 1000 ms (no DTrack controller answers there; check "
         "--dtrack-server, or listen for frames without managing a controller with --dtrack-passive)\n"},
        {LoopbackArguments(freePort, {"--dtrack-server", "no-such-host.invalid", "--dtrack-local-address",
                                      "127.0.0.1", "--self-host"}),
         "DTrack publisher failed: DTrack controller attach failed for 'no-such-host.invalid': controller command "
         "interface unavailable",
         ": no-such-host.invalid does not resolve to an IPv4 address (no DTrack controller answers there; check "
         "--dtrack-server, or listen for frames without managing a controller with --dtrack-passive)\n"},
        {{"--port=9000"},
         "Unsupported argument: --port=9000",
         " (options take their value as the next argument: --port 9000)\n"},
        {{"--dtrack-passiv"}, "Unsupported argument: --dtrack-passiv", " (see --help for the options)\n"},
    };
    for (const Row& row : table) {
      SubprocessOptions options;
      options.arguments = row.arguments;
      const SubprocessResult result = test_support::RunProgram(DTRACK_PUBLISHER_PROGRAM, options, kDeadline);
      EXPECT_EQ(result.exitCode, 1) << row.established;
      // The leading "\n" makes the established text begin a line, while earlier lines of standard
      // error are allowed.
      EXPECT_TRUE(("\n" + result.standardError).ends_with("\n" + row.established + row.optionAndFix))
          << result.standardError;
    }
  });
}

// The loop fails at the first frame (the remote refuses every stream), and the failure still restores the
// controller before the program ends.
TEST(DTrackPublisherProgram, AFailedManagedRunStillRestoresTheController) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const auto controller = ControllerOnTheCommandPort();
    const std::map<std::string, std::string> before = controller->Parameters();
    test_support::FakeHttpServer remote;
    remote.SetHandler([](const test_support::RecordedRequest& request) {
      // Only "/stream/" requests get 503, so the health probe passes and the first stream publish
      // fails.
      return test_support::CannedResponse{request.target.starts_with("/stream/") ? 503 : 200};
    });
    auto publisher = StartPublisher(LoopbackArguments(
        test_support::FreeLoopbackPort(), {"--dtrack-server", "127.0.0.1", "--server-url", remote.BaseUrl()}));

    // No signal is sent: the program ends by itself after the loop fails.
    const std::optional<SubprocessResult> result = publisher->WaitForExit(kDeadline);

    ASSERT_TRUE(result.has_value()) << publisher->StandardError();
    EXPECT_EQ(result->exitCode, 1);
    // The loop failure must be the first line of standard error, and the program failure a later
    // line.
    EXPECT_TRUE(result->standardError.starts_with("DTrack publish loop failed: ")) << result->standardError;
    EXPECT_NE(result->standardError.find("\nDTrack publisher failed: "), std::string::npos) << result->standardError;
    EXPECT_EQ(controller->Parameters(), before);
    EXPECT_TRUE(result->standardOutput.ends_with(kRestoredLine)) << result->standardOutput;
  });
}

// The discovery dialogue on a terminal: a network of one other host, where no controller answers, then 'q'.
TEST(DTrackPublisherProgram, QuittingTheDiscoveryDialogueOfDTrackDiscoverFails) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    test_support::AddSilentSubnet("10.79.0.1/30");
    SubprocessOptions options;
    const std::string command =
        std::string(DTRACK_PUBLISHER_PROGRAM) + " --dtrack-discover --heartbeat-transport loopback --dtrack-port 0";
    // script -qec runs the command on a pseudo-terminal and logs to /dev/null, so the program sees
    // a terminal; -e returns the command's exit code.
    options.arguments = {"-qec", command, "/dev/null"};
    // "q" answers the rescan prompt that follows the scan of the silent subnet.
    options.standardInput = "q\n";
    const SubprocessResult result = test_support::RunProgram("/usr/bin/script", options, kDeadline);

    EXPECT_EQ(result.exitCode, 1) << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("Press Enter to rescan, or 'q' to quit: "), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("DTrack publisher failed: DTrack discovery cancelled by user"),
              std::string::npos)
        << result.standardOutput;
  });
}

TEST(DTrackPublisherProgram, TwoTerminalsLeadToTheModeMenu) {
  SubprocessOptions options;
  const std::string command = std::string(DTRACK_PUBLISHER_PROGRAM) + " --heartbeat-transport loopback";
  options.arguments = {"-qec", command, "/dev/null"};
  // Answering 0 at the mode menu ends in "DTrack startup cancelled by user" with exit code 0,
  // unlike quitting the discovery dialogue, which ends with 1.
  options.standardInput = "0\n";
  const SubprocessResult result = test_support::RunProgram("/usr/bin/script", options, kDeadline);

  EXPECT_EQ(result.exitCode, 0) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("DTrack startup mode:"), std::string::npos) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("DTrack startup cancelled by user"), std::string::npos) << result.standardOutput;
}

// Every stop below comes before the session starts.
void ExpectQuietPromptStop(Subprocess& publisher) {
  test_support::ExpectQuietPromptStop(publisher, "Press Ctrl+C to stop.");
}

// The controller scan probes 1022 silent hosts on a link of its own, 32 at a time, for 75 ms each.
TEST(DTrackPublisherStop, AStopDuringControllerDiscoveryEndsStartUpQuietly) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    // A /22 holds 1024 addresses, so 1022 hosts; at 32 probes of 75 ms each that is 32 rounds,
    // about 2.4 s, time enough for the stop to land mid-scan.
    test_support::AddSilentSubnet("10.78.0.1/22");
    auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(), {"--dtrack-discover"}));
    ASSERT_TRUE(publisher->WaitForStandardOutput("DTrack discovery: scanning subnet 10.78.0.1/22", kDeadline))
        << publisher->StandardOutput();
    ExpectQuietPromptStop(*publisher);
  });
}

TEST(DTrackPublisherStop, AStopDuringTargetDiscoveryEndsStartUpQuietly) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    auto publisher = StartPublisher(
        LoopbackArguments(test_support::FreeLoopbackPort(), {"--dtrack-passive", "--startup-handshake"}));
    // Start-up is known to be in target discovery once the heartbeat group has been joined.
    ASSERT_TRUE(test_support::WaitUntil(test_support::HeartbeatGroupJoined, kDeadline)) << "discovery never listened";
    ExpectQuietPromptStop(*publisher);
  });
}

// Standard output is a FIFO of one page that nobody reads: the frame-state line of 200 bodies does not fit. The
// stop must still be heard, the frames still published.
TEST(DTrackPublisherStop, AStopIsHeardAndFramesArePublishedWhileNobodyReadsStandardOutput) {
  const test_support::TemporaryDirectory directory;
  const std::string fifo = (directory.Path() / "stdout").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The non-blocking open returns at once without a writer, and the open read end lets the shell's
  // redirection open the FIFO for writing.
  const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(readEnd, 0);
  // The pipe shrinks to 4096 bytes, so the frame-state line of 200 bodies cannot fit.
  ASSERT_GE(fcntl(readEnd, F_SETPIPE_SZ, 4096), 0);
  const std::uint16_t port = test_support::FreeLoopbackPort();
  const std::uint16_t dataPort = test_support::FreeLoopbackPort(SOCK_DGRAM);
  SubprocessOptions options;
  // "$0" is the program path and "$@" its arguments; exec replaces the shell, so the SIGINT
  // reaches the program itself.
  options.arguments = {"-c", "exec \"$0\" \"$@\" >\"$NUVESTA_TEST_FIFO\"", DTRACK_PUBLISHER_PROGRAM};
  for (const std::string& argument :
       LoopbackArguments(port, {"--dtrack-passive", "--self-host", "--dtrack-port", std::to_string(dataPort)})) {
    options.arguments.push_back(argument);
  }
  options.environment = {{"NUVESTA_TEST_FIFO", fifo}};
  options.keepStandardInputOpen = true;
  auto publisher = Subprocess::StartProgram("/bin/sh", options);
  // The start-up lines are read, so that the program's own banners are out; nothing is read after them.
  std::string startLines;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    std::array<char, 4096> buffer{};
    // The read end is non-blocking, so an empty FIFO returns at once and WaitUntil polls again.
    const ssize_t count = read(readEnd, buffer.data(), buffer.size());
    if (count > 0) {
      startLines.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return startLines.ends_with(kProgressEnd);
  }, kDeadline)) << startLines << publisher->StandardError();

  FakeDTrackFrame crowd;
  for (int id = 0; id < 200; ++id) {
    // IDs 0 to 199, so the pose of body 199 arriving shows the whole frame was handled.
    crowd.bodies.push_back({id, 1.0, {}, kFakeDTrackIdentity});
  }
  auto reader = runtime::client::NuvestaClient::Create(Url(port), "reader", 10000);
  test_support::EnvelopeCollector poses;
  auto subscription = reader->SubscribeStream("dtrack-body-199-pose", poses.Handler());
  FakeDTrackFrameSender sender(dataPort);
  EXPECT_TRUE(test_support::WaitUntil([&] {
    sender.Send(crowd);
    return poses.WaitFor(1, 50ms).size() >= 1;
  }, kDeadline)) << "no frame was published";
  subscription.reset();

  const SubprocessResult result = Interrupt(*publisher);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  // The read end stays open until the program has exited, so its writes keep landing in a full
  // pipe rather than failing.
  close(readEnd);
}

// The controller answers the first restore command only after 20 s, on every connection: the second stop signal
// ends the program at once, and standard error names what the controller never confirmed.
TEST(DTrackPublisherStop, ASecondStopDuringASlowRestoreNamesWhatTheControllerDidNotConfirm) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const auto controller = ControllerOnTheCommandPort();
    auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(),
                                                      {"--dtrack-server", "127.0.0.1", "--self-host"}));
    ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
    const std::string slowCommand = "dtrack2 set output active ch01 fr no";
    for (int connection = 0; connection < 2; ++connection) {
      // One scripted fault per connection, because the restore may open a second connection.
      controller->ScriptFault({test_support::FakeDTrackFaultKind::AnswerSlowly, slowCommand, 20s});
    }

    publisher->SendSignal(SIGINT);
    // The second stop must come after the slow command reached the controller, so that it cuts the
    // restore short.
    ASSERT_TRUE(test_support::WaitUntil([&] {
      const std::vector<std::string> commands = controller->Commands();
      return std::find(commands.begin(), commands.end(), slowCommand) != commands.end();
    }, kDeadline));
    publisher->SendSignal(SIGINT);
    const std::optional<SubprocessResult> result = publisher->WaitForExit(kDeadline);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode, 1);
    std::string expected =
        "DTrack controller restore of channel ch01 cut short by a second stop signal; the controller did not confirm "
        "these commands, so their settings may still be as this program left them:\n";
    // The unconfirmed list starts with the slow fr command and runs through every output ID, then
    // the net reset.
    for (const char* id : {"fr", "6d", "6dcal", "6df2", "6di", "6dmt2", "6dmtr"}) {
      expected += "  dtrack2 set output active ch01 " + std::string(id) + " no\n";
    }
    expected += "  dtrack2 set output net ch01 none\n";
    EXPECT_EQ(result->standardError, expected);
    // Sent all the same: the controller has them, though it has not answered yet.
    EXPECT_TRUE(test_support::WaitUntil([&] {
      const std::vector<std::string> commands = controller->Commands();
      // A count of 2 shows the command went out on both connections.
      return std::count(commands.begin(), commands.end(), slowCommand) == 2;
    }, kDeadline));
  });
}

// The controller takes 1.2 s over the measurement's stop, longer than a command's time-out: Ctrl+C still gets
// every restore command to it, and the program ends as after any restore.
TEST(DTrackPublisherStop, AStopPastAControllerSlowToStopTheMeasurementRestoresEverySetting) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const auto controller = ControllerOnTheCommandPort();
    const std::map<std::string, std::string> before = controller->Parameters();
    auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(),
                                                      {"--dtrack-server", "127.0.0.1", "--self-host"}));
    ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
    // The stop of the measurement takes 1.2 s, yet the restore goes on and every setting comes
    // back, with exit code 0 and an empty standard error.
    controller->ScriptFault({test_support::FakeDTrackFaultKind::AnswerSlowly, "dtrack2 tracking stop", 1200ms});

    const SubprocessResult result = Interrupt(*publisher);

    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(controller->Parameters(), before);
    EXPECT_TRUE(result.standardOutput.ends_with(kRestoredLine)) << result.standardOutput;
    EXPECT_EQ(result.standardError, "");
  });
}

// The controller goes while frames flow: no answer and no frame after it. Ctrl+C does not wait out the wait for a
// frame, gives up on the controller after one late reply's wait, not one per restore command, and says what the
// controller did not confirm.
TEST(DTrackPublisherStop, AStopPastAControllerThatHasGoneEndsWithinTwoAndAHalfSecondsAndNamesWhatWasNotConfirmed) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const auto controller = ControllerOnTheCommandPort();
    auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(),
                                                      {"--dtrack-server", "127.0.0.1", "--self-host"}));
    ASSERT_TRUE(publisher->WaitForStandardOutput("DTrack descriptor: source=dtrack devices=2", kDeadline))
        << publisher->StandardError();
    // From here on the controller sends no answer and no frame.
    controller->Vanish();

    const auto start = std::chrono::steady_clock::now();
    const SubprocessResult result = Interrupt(*publisher);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    // One late-reply wait, not one per restore command, keeps the stop under 2.5 s.
    EXPECT_LT(elapsed, 2500ms);
    EXPECT_TRUE(result.standardOutput.ends_with(
        "DTrack controller restore: Failed to stop controller measurement during restore\n"
        "DTrack controller restore: Controller stopped answering; not confirmed: output active ch01 fr no, "
        "output active ch01 6d no, output active ch01 6dcal no, output active ch01 6df2 no, output active ch01 6di "
        "no, output active ch01 6dmt2 no, output active ch01 6dmtr no, output net ch01 none\n"))
        << result.standardOutput;
    EXPECT_EQ(result.standardError, "DTrack controller restore failed for channel ch01\n");
    // Even unanswered, the restore was sent to its last command.
    EXPECT_EQ(controller->Commands().back(), "dtrack2 set output net ch01 none") << "the restore was not sent whole";
  });
}

TEST(DTrackPublisherStop, AStopDuringTheRemoteHealthProbeEndsStartUpQuietly) {
  test_support::FakeHttpServer remote;
  // Every request gets 503, so the health probe never succeeds and start-up waits there until the
  // stop.
  remote.SetHandler([](const test_support::RecordedRequest&) { return test_support::CannedResponse{503}; });
  auto publisher = StartPublisher(
      LoopbackArguments(test_support::FreeLoopbackPort(), {"--dtrack-passive", "--server-url", remote.BaseUrl()}));
  ASSERT_TRUE(remote.WaitForRequestCount(1, kDeadline));
  ExpectQuietPromptStop(*publisher);
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
