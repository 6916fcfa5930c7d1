#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/nuvesta_client.h"
#include "dtrack_publisher/dtrack_publisher_options.h"
#include "server/nuvesta_server.h"
#include "tests/support/envelope_collector.h"
#include "tests/support/fake_dtrack_controller.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/network_namespace.h"
#include "tests/support/quiet_stop.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDTrackFrame;
using test_support::FakeDTrackFrameSender;
using test_support::kFakeDTrackIdentity;
using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::SubprocessResult;

constexpr auto kDeadline = 15s;
constexpr const char* kProgressEnd = "Press Ctrl+C to stop.\n";

std::string Url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A run that stays on loopback: its own server port and loopback heartbeats to a port of the test's choosing.
std::vector<std::string> LoopbackArguments(std::uint16_t port, std::vector<std::string> more) {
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
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(output.substr(at + marker.size())));
}

FakeDTrackFrame OneFlystick() {
  FakeDTrackFrame frame;
  frame.bodies = {{1, 1.0, {100, 200, 300}, kFakeDTrackIdentity}};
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
  ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
  const std::uint16_t dataPort = DataPortOf(*publisher);
  ASSERT_NE(dataPort, 0);

  auto reader = runtime::client::NuvestaClient::Create(Url(port), "reader", 10000);
  test_support::EnvelopeCollector buttons;
  auto subscription = reader->SubscribeStream("dtrack-flystick-2-button-0", buttons.Handler());
  FakeDTrackFrameSender sender(dataPort);
  ASSERT_TRUE(test_support::WaitUntil([&] {
    sender.Send(OneFlystick());
    return buttons.WaitFor(1, 50ms).size() >= 1;
  }));
  const contracts::StreamEnvelope button = buttons.WaitFor(1).front();
  EXPECT_EQ(button.source, "DTrack");
  EXPECT_TRUE(button.payload["value"].asBool());
  subscription.reset();

  const SubprocessResult result = Interrupt(*publisher);
  EXPECT_EQ(result.exitCode, 0);
  const std::string data = std::to_string(dataPort);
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
  EXPECT_EQ(result.standardOutput.substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(result.standardOutput.find("DTrack descriptor: source=dtrack devices=2 values=12 [Body 1, Flystick 2 "
                                       "buttons=8 axes=2]\n"),
            std::string::npos);
  EXPECT_EQ(result.standardError, "");
}

TEST(DTrackPublisherProgram, RemoteRunStreamsIntoAServerAndFailsWhenItGoesAway) {
  runtime::server::NuvestaServerOptions serverOptions;
  serverOptions.host = "127.0.0.1";
  serverOptions.port = 0;
  serverOptions.heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
  serverOptions.heartbeatPort = test_support::FreeLoopbackPort(SOCK_DGRAM);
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
  server.Stop();
  sender.StartSending(OneFlystick(), 50.0, 500);
  const std::optional<SubprocessResult> result = publisher->WaitForExit(kDeadline);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 1);
  EXPECT_NE(result->standardError.find("DTrack publish loop failed: "), std::string::npos) << result->standardError;
  EXPECT_NE(result->standardError.find("DTrack publisher failed: "), std::string::npos) << result->standardError;
}

// The controller's command port is fixed, so the fake controller and the program share a namespace of their own.
std::unique_ptr<test_support::FakeDTrackController> ControllerOnTheCommandPort() {
  test_support::FakeDTrackControllerOptions options;
  options.commandPort = 50105;
  auto controller = std::make_unique<test_support::FakeDTrackController>(options);
  controller->SetFrame(OneFlystick());
  return controller;
}

constexpr const char* kRestoredLine = "DTrack controller restore: restored channel ch01\n";

TEST(DTrackPublisherProgram, ManagedRunRestoresTheControllerBeforeItExits) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const auto controller = ControllerOnTheCommandPort();
    const std::map<std::string, std::string> before = controller->Parameters();
    const std::uint16_t port = test_support::FreeLoopbackPort();
    auto publisher = StartPublisher(LoopbackArguments(port, {"--dtrack-server", "127.0.0.1", "--self-host"}));
    ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
    const std::string dataPort = std::to_string(DataPortOf(*publisher));
    EXPECT_EQ(controller->Parameter("output net ch01"), "udp 127.0.0.1 " + dataPort);
    EXPECT_TRUE(controller->IsMeasuring());
    ASSERT_TRUE(publisher->WaitForStandardOutput("DTrack descriptor: source=dtrack devices=2", kDeadline))
        << publisher->StandardOutput();

    const SubprocessResult result = Interrupt(*publisher);

    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(controller->Parameters(), before);
    EXPECT_TRUE(result.standardOutput.ends_with(kRestoredLine)) << result.standardOutput;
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
      return test_support::CannedResponse{request.target.starts_with("/stream/") ? 503 : 200};
    });
    auto publisher = StartPublisher(LoopbackArguments(
        test_support::FreeLoopbackPort(), {"--dtrack-server", "127.0.0.1", "--server-url", remote.BaseUrl()}));

    const std::optional<SubprocessResult> result = publisher->WaitForExit(kDeadline);

    ASSERT_TRUE(result.has_value()) << publisher->StandardError();
    EXPECT_EQ(result->exitCode, 1);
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
    options.arguments = {"-qec", command, "/dev/null"};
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
    ASSERT_TRUE(test_support::WaitUntil(test_support::HeartbeatGroupJoined, kDeadline)) << "discovery never listened";
    ExpectQuietPromptStop(*publisher);
  });
}

TEST(DTrackPublisherStop, AStopDuringTheRemoteHealthProbeEndsStartUpQuietly) {
  test_support::FakeHttpServer remote;
  remote.SetHandler([](const test_support::RecordedRequest&) { return test_support::CannedResponse{503}; });
  auto publisher = StartPublisher(
      LoopbackArguments(test_support::FreeLoopbackPort(), {"--dtrack-passive", "--server-url", remote.BaseUrl()}));
  ASSERT_TRUE(remote.WaitForRequestCount(1, kDeadline));
  ExpectQuietPromptStop(*publisher);
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
