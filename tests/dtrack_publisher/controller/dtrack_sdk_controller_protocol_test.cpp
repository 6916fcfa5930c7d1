/*
 * Tests DTrackSdkControllerProtocol, which lets SetUpManagedControllerSession and
 * RestoreControllerState drive a controller through a DTrackSDK command channel. Against a fake
 * controller on loopback, set-up must claim a free channel, point it at the port the kit bound,
 * switch its identifiers on and start measuring, with the exact command sequence pinned. Restore
 * must then put every parameter and the measuring state back. Further tests cover a null kit, the
 * full-access check, and controllers that fall silent, disappear or cannot be reached, checking
 * both the errors reported and how long the restore takes.
 */
#include "dtrack_publisher/controller/dtrack_sdk_controller_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dtrack_publisher/controller/dtrack_sdk.h"
#include "tests/support/fake_dtrack_controller.h"
#include "tests/support/network_namespace.h"
#include "tests/support/scripted_controller_protocol.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDTrackController;
using test_support::FakeDTrackFaultKind;
using test_support::JoinCalls;
using ::testing::ElementsAreArray;

// Builds a run of expected commands from a common prefix and a list of parameters.
std::vector<std::string> Commands(const std::string& prefix, const std::vector<std::string>& parameters) {
  std::vector<std::string> commands;
  for (const std::string& parameter : parameters) {
    commands.push_back(prefix + parameter);
  }
  return commands;
}

// A set-up that claims ch01 and starts the measurement, to have something to restore.
ControllerStateSnapshot ClaimAndStart(IDTrackControllerProtocol& protocol, std::uint16_t dataPort) {
  // If set-up fails, the test is marked failed and an empty snapshot is returned; callers check
  // startedMeasurement before relying on it.
  const ManagedControllerSetupResult result =
      SetUpManagedControllerSession(protocol, "127.0.0.1", {"127.0.0.1"}, dataPort);
  EXPECT_TRUE(result.ok) << result.message;
  return result.snapshot.value_or(ControllerStateSnapshot{});
}

TEST(DTrackSdkControllerProtocol, SetUpAndRestoreLeaveTheControllerAsItWas) {
  FakeDTrackController controller;
  // ch01 already sends to another client, so set-up must skip it and claim ch02. ch02 already has
  // 6d on, so restore must set 6d back to yes.
  controller.SetParameter("output net ch01", "udp 10.1.2.3 7000");  // another client's output
  controller.SetParameter("output active ch02 6d", "yes");
  const std::map<std::string, std::string> before = controller.Parameters();
  DTrackSDK sdk("127.0.0.1", 0, controller.CommandPort());
  ASSERT_TRUE(sdk.IsDataInterfaceValid());
  DTrackSdkControllerProtocol protocol(&sdk);

  const ManagedControllerSetupResult result =
      SetUpManagedControllerSession(protocol, "127.0.0.1", {"127.0.0.1"}, sdk.DataPort());

  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.channel, "ch02");
  EXPECT_TRUE(result.startedMeasurement);
  EXPECT_TRUE(result.warnings.empty());
  // The controller was told the port the kit actually bound, and sends there.
  EXPECT_EQ(controller.Parameter("output net ch02"), "udp 127.0.0.1 " + std::to_string(sdk.DataPort()));
  EXPECT_TRUE(controller.IsMeasuring());
  bool received = false;
  // A frame may not be waiting yet when the first Receive runs, so it is retried a few times.
  for (int attempt = 0; attempt < 10 && !received; ++attempt) {
    received = sdk.Receive();
  }
  EXPECT_TRUE(received) << "no frame reached the bound data port";

  std::vector<std::string> errors;
  EXPECT_TRUE(RestoreControllerState(protocol, *result.snapshot, &errors));

  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(controller.Parameters(), before);
  EXPECT_FALSE(controller.IsMeasuring());
  const std::string port = std::to_string(sdk.DataPort());
  // Set-up reads access and status, queries the output of all eight channels, reads ch02's seven
  // identifiers, sets the output, switches on each identifier not already on, and starts. Restore
  // stops measuring, writes each identifier back to the value it read, and releases the output
  // last.
  EXPECT_THAT(controller.Commands(),
              ElementsAreArray(JoinCalls({
                  {"dtrack2 get system access", "dtrack2 get status active"},
                  Commands("dtrack2 get output net ", {"ch01", "ch02", "ch03", "ch04", "ch05", "ch06", "ch07", "ch08"}),
                  Commands("dtrack2 get output active ch02 ", {"fr", "6d", "6dcal", "6df2", "6di", "6dmt2", "6dmtr"}),
                  {"dtrack2 set output net ch02 udp 127.0.0.1 " + port},
                  Commands("dtrack2 set output active ch02 ",
                           {"fr yes", "6dcal yes", "6df2 yes", "6di yes", "6dmt2 yes", "6dmtr yes"}),
                  {"dtrack2 tracking start", "dtrack2 tracking stop"},
                  Commands("dtrack2 set output active ch02 ",
                           {"fr no", "6d yes", "6dcal no", "6df2 no", "6di no", "6dmt2 no", "6dmtr no"}),
                  {"dtrack2 set output net ch02 none"},
              })));
}

TEST(DTrackSdkControllerProtocol, WithoutAKitEveryOperationFails) {
  // With no kit, every call must fail, GetParameter must leave its output untouched, and set-up
  // must stop at the interface check with that message.
  DTrackSdkControllerProtocol protocol(nullptr);
  std::string value = "kept";
  EXPECT_FALSE(protocol.IsCommandInterfaceValid());
  EXPECT_FALSE(protocol.HasFullAccess());
  EXPECT_FALSE(protocol.GetParameter("status", "active", value));
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(protocol.SetParameter("output net ch01 none"));
  EXPECT_FALSE(protocol.StartMeasurement());
  EXPECT_FALSE(protocol.StopMeasurement());
  EXPECT_EQ(SetUpManagedControllerSession(protocol, "127.0.0.1", {}, 5000).message,
            "controller command interface unavailable");
}

TEST(DTrackSdkControllerProtocol, FullAccessMeansExactlyFull) {
  FakeDTrackController controller;
  DTrackSDK sdk("127.0.0.1", 0, controller.CommandPort());
  DTrackSdkControllerProtocol protocol(&sdk);
  for (const auto& [access, full] : std::vector<std::pair<std::string, bool>>{
           {"full", true}, {"FULL", false}, {"monitor", false}, {"full extra", false}}) {
    controller.SetParameter("system access", access);
    EXPECT_EQ(protocol.HasFullAccess(), full) << access;
  }
  controller.SetParameter("system access", "monitor");
  EXPECT_EQ(SetUpManagedControllerSession(protocol, "127.0.0.1", {}, sdk.DataPort()).message,
            "controller command interface has no full access");
}

// The controller answers up to the start of the measurement and nothing after it: the restore waits for one late
// reply, not one per command, and every command still goes out.
TEST(DTrackSdkControllerProtocol, AControllerThatStopsAnsweringCostsOneLateReplyWait) {
  FakeDTrackController controller;
  // From "tracking start" on, the fake stops answering.
  controller.ScriptFault({FakeDTrackFaultKind::FallSilent, "dtrack2 tracking start", 0ms});
  DTrackSDK sdk("127.0.0.1", 0, controller.CommandPort());
  DTrackSdkControllerProtocol protocol(&sdk);
  ControllerStateSnapshot snapshot = ClaimAndStart(protocol, sdk.DataPort());
  ASSERT_TRUE(snapshot.startedMeasurement);
  // Only fr and 6d are kept, so that the restore sends four commands and the expected error text
  // stays short.
  snapshot.identifiers.resize(2);

  std::vector<std::string> errors;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RestoreControllerState(protocol, snapshot, &errors));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // The failed stop is reported on its own; the three commands after it are gathered into one "not
  // confirmed" line.
  EXPECT_THAT(errors, ElementsAreArray({"Failed to stop controller measurement during restore",
                                        "Controller stopped answering; not confirmed: output active ch01 fr no, "
                                        "output active ch01 6d no, output net ch01 none"}));
  // Together these bounds show one late-reply wait for the whole restore, rather than one command
  // time-out per command.
  EXPECT_GE(elapsed, kDTrackLateReplyWait);
  EXPECT_LT(elapsed, kDTrackLateReplyWait + kDTrackCommandTimeout);
  // Commands can reach the fake after RestoreControllerState returns, so the test waits for the
  // last one before checking the order.
  ASSERT_TRUE(test_support::WaitUntil([&] { return controller.Commands().back() == "dtrack2 set output net ch01 none"; }));
  const std::vector<std::string> commands = controller.Commands();
  EXPECT_THAT(std::vector<std::string>(commands.end() - 4, commands.end()),
              ElementsAreArray({"dtrack2 tracking stop", "dtrack2 set output active ch01 fr no",
                                "dtrack2 set output active ch01 6d no", "dtrack2 set output net ch01 none"}));
}

TEST(DTrackSdkControllerProtocol, AControllerThatHasGoneFailsEveryRestoreCommandAtOnce) {
  auto controller = std::make_unique<FakeDTrackController>();
  DTrackSDK sdk("127.0.0.1", 0, controller->CommandPort());
  DTrackSdkControllerProtocol protocol(&sdk);
  const ControllerStateSnapshot snapshot = ClaimAndStart(protocol, sdk.DataPort());
  // Destroying the fake closes its command port, so every reconnect during the restore is refused
  // at once.
  controller.reset();

  std::vector<std::string> errors;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RestoreControllerState(protocol, snapshot, &errors));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(errors.size(), 9u);  // stop, seven identifiers, the output setting
  EXPECT_LT(elapsed, kDTrackCommandTimeout) << "a refused reconnect must not wait for a reply";
}

// The controller is out of reach when the restore begins: the stop's connect takes the whole time-out, and the
// commands after it never go out, so they are named as not sent rather than not confirmed. In a network namespace
// of its own, where nothing answers on the subnet's other host.
TEST(DTrackSdkControllerProtocol, AControllerOutOfReachHasTheRestoreCommandsNamedAsNotSent) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    test_support::AddSilentSubnet("10.79.0.1/30");
    DTrackSDK sdk("10.79.0.2", 0);
    DTrackSdkControllerProtocol protocol(&sdk);
    // A hand-built snapshot for ch01 with output "none", one identifier fr that was off, and a
    // measurement that was started; no set-up could reach this controller.
    const ControllerStateSnapshot snapshot{"ch01", "none", {{"fr", false}}, true};

    std::vector<std::string> errors;
    EXPECT_FALSE(RestoreControllerState(protocol, snapshot, &errors));

    EXPECT_THAT(errors, ElementsAreArray({"Failed to stop controller measurement during restore",
                                          "Controller stopped answering; not sent: output active ch01 fr no, "
                                          "output net ch01 none"}));
  });
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
