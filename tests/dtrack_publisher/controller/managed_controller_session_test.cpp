/*
 * Checks the managed DTrack controller session against ScriptedControllerProtocol, a scripted
 * controller whose parameters map, failingSets, timingOut and unsendable sets and flags decide
 * each answer, and whose calls and Changes() record what was sent. The setup tests start from
 * IdleController, apply a per-case script, call SetUpManagedControllerSession, and compare every
 * result field plus the exact sequence of writes. The restore tests feed RestoreControllerState
 * either a hand-built ControllerStateSnapshot or the snapshot a successful setup returned. They
 * check that it keeps writing after failures and how it words its errors. The last tests pin the
 * answer parsers and the case-insensitive host helpers that setup relies on.
 */
#include "dtrack_publisher/controller/managed_controller_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/scripted_controller_protocol.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using test_support::JoinCalls;
using test_support::ScriptedControllerProtocol;
using ::testing::ElementsAreArray;

constexpr const char* kDataHost = "10.0.0.7";

// A controller that measures, has every channel free and every identifier switched off.
ScriptedControllerProtocol IdleController() {
  ScriptedControllerProtocol controller;
  // Full access and the "mea" state give a baseline that neither starts a measurement nor warns
  // about the state; each row overrides only the key it tests.
  controller.parameters["system access"] = "full";
  controller.parameters["status active"] = "mea";
  for (const std::string_view channel : kControllerOutputChannels) {
    // With every channel "none", ch01 is the first free channel, which is why most rows expect
    // ch01 to be claimed.
    controller.parameters["output net " + std::string(channel)] = "none";
    for (const std::string_view id : kManagedOutputIdentifiers) {
      // Every identifier starts off, so a plain setup switches all of them on and a rollback
      // switches all of them back off.
      controller.parameters["output active " + std::string(channel) + " " + std::string(id)] = "no";
    }
  }
  return controller;
}

// The sets that switch every identifier of the channel on (or back off), in order.
std::vector<std::string> SwitchAll(const std::string& channel, const std::string& state,
                                   const std::vector<std::string>& skipped = {}) {
  std::vector<std::string> sets;
  for (const std::string_view id : kManagedOutputIdentifiers) {
    // Skipped identifiers are left out while the order of kManagedOutputIdentifiers is kept. For
    // example, SwitchAll("ch01", "yes", {"fr", "6d"}) yields the five sets for 6dcal, 6df2, 6di,
    // 6dmt2 and 6dmtr.
    if (std::find(skipped.begin(), skipped.end(), id) == skipped.end()) {
      sets.push_back("set output active " + channel + " " + std::string(id) + " " + state);
    }
  }
  return sets;
}

// Expected when the state answer is missing or unrecognised ("idle" parses as Unknown); no start
// or stop is forced then.
const std::string kUnknownStateWarning = "Controller measurement state is unknown; continuing without forced start/stop";
// Expected for recognised states other than mea and none (cal, wait, err); setup goes on without
// starting a measurement.
const std::string kNotMeaWarning = "Controller measurement state is not 'mea'; continuing with current state";

TEST(ManagedControllerSetUp, EdgeCasesAndFailurePaths) {
  // One setup case: the fields up to dataPort are its inputs, the rest mirror
  // ManagedControllerSetupResult, and changes is the exact ordered list of writes the controller
  // must have received.
  struct Row {
    std::string name;
    std::function<void(ScriptedControllerProtocol&)> script;
    std::vector<std::string> localAddresses;
    std::uint16_t dataPort;
    bool ok;
    std::string message;
    std::string channel;
    bool reusedOutput;
    bool startedMeasurement;
    std::vector<std::string> warnings;
    std::vector<std::string> changes;
  };
  // Claim write for ch01 with the default port 5000; rows with no local addresses cannot reuse an
  // existing output, so they all begin with it.
  const std::string claimCh01 = "set output net ch01 udp 10.0.0.7 5000";
  // Rollback writes back "none", the value IdleController gave ch01.
  const std::string restoreCh01 = "set output net ch01 none";
  const std::vector<Row> rows = {
      {"reuses an output that already sends to this machine on the data port",
       [](auto& c) { c.parameters["output net ch03"] = "udp 10.0.0.7 5000"; },
       {"10.0.0.7"}, 5000, true, "managed controller session active", "ch03", true, false, {},
       SwitchAll("ch03", "yes")},
      {"claims the first free channel when the port differs",
       [](auto& c) { c.parameters["output net ch03"] = "udp 10.0.0.7 5000"; },
       {"10.0.0.7"}, 5001, true, "managed controller session active", "ch01", false, false, {},
       JoinCalls({{"set output net ch01 udp 10.0.0.7 5001"}, SwitchAll("ch01", "yes")})},
      {"all eight channels busy",
       [](auto& c) {
         // Every channel sends somewhere else, so none is free; setup fails before writing
         // anything.
         for (const std::string_view channel : kControllerOutputChannels) {
           c.parameters["output net " + std::string(channel)] = "udp 10.0.0.9 6000";
         }
       },
       {"10.0.0.7"}, 5000, false, "no free DTrack output channel is available", "", false, false, {}, {}},
      {"host comparison ignores case",
       [](auto& c) { c.parameters["output net ch02"] = "udp LOCALHOST 5000"; },
       {"localhost"}, 5000, true, "managed controller session active", "ch02", true, false, {},
       SwitchAll("ch02", "yes")},
      {"identifiers already on are left alone",
       [](auto& c) {
         // The padded, upper-case " YES " still counts as on, so fr and 6d get no set and are left
         // out of the expected writes.
         c.parameters["output active ch01 fr"] = " YES ";
         c.parameters["output active ch01 6d"] = "yes";
       },
       {}, 5000, true, "managed controller session active", "ch01", false, false, {},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes", {"fr", "6d"})})},
      {"measurement state MEA with blanks",
       [](auto& c) { c.parameters["status active"] = "  MEA \r\n"; },
       {}, 5000, true, "managed controller session active", "ch01", false, false, {},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes")})},
      {"measurement state idle is unknown",
       [](auto& c) { c.parameters["status active"] = "idle"; },
       {}, 5000, true, "managed controller session active", "ch01", false, false, {kUnknownStateWarning},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes")})},
      {"no measurement running starts one",
       [](auto& c) { c.parameters["status active"] = "none"; },
       {}, 5000, true, "managed controller session active", "ch01", false, true, {},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes"), {"start"}})},
      {"calibrating", [](auto& c) { c.parameters["status active"] = "cal"; },
       {}, 5000, true, "managed controller session active", "ch01", false, false, {kNotMeaWarning},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes")})},
      {"waiting", [](auto& c) { c.parameters["status active"] = "Wait"; },
       {}, 5000, true, "managed controller session active", "ch01", false, false, {kNotMeaWarning},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes")})},
      {"in error", [](auto& c) { c.parameters["status active"] = "err"; },
       {}, 5000, true, "managed controller session active", "ch01", false, false, {kNotMeaWarning},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes")})},
      {"measurement state query fails", [](auto& c) { c.parameters.erase("status active"); },
       {}, 5000, true, "managed controller session active", "ch01", false, false,
       {"Failed to query controller measurement state", kUnknownStateWarning},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes")})},
      {"a channel whose query fails is skipped", [](auto& c) { c.parameters.erase("output net ch01"); },
       {}, 5000, true, "managed controller session active", "ch02", false, false,
       {"Failed to query controller output channel ch01"},
       JoinCalls({{"set output net ch02 udp 10.0.0.7 5000"}, SwitchAll("ch02", "yes")})},
      {"6di, 6dmt2 and 6dmtr failing to switch on are only warnings",
       [](auto& c) {
         // These three identifiers are optional. Their failed sets still appear in the writes,
         // each adds a warning, and setup still succeeds.
         c.failingSets.insert("output active ch01 6di yes");
         c.failingSets.insert("output active ch01 6dmt2 yes");
         c.failingSets.insert("output active ch01 6dmtr yes");
       },
       {}, 5000, true, "managed controller session active", "ch01", false, false,
       {"Failed to enable controller output identifier 6di on ch01",
        "Failed to enable controller output identifier 6dmt2 on ch01",
        "Failed to enable controller output identifier 6dmtr on ch01"},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes")})},
      {"6d failing to switch on restores the channel",
       [](auto& c) { c.failingSets.insert("output active ch01 6d yes"); },
       {}, 5000, false, "failed to enable required controller output identifier 6d", "", false, false,
       {"Failed to enable controller output identifier 6d on ch01"},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes", {"6dcal", "6df2", "6di", "6dmt2", "6dmtr"}), SwitchAll("ch01", "no"),
             {restoreCh01}})},
      {"an identifier whose query failed is neither switched on nor restored",
       [](auto& c) {
         // The 6dcal query fails, so 6dcal is never switched on. When the start then fails, the
         // rollback switches the other six off and still skips 6dcal, then restores the channel.
         c.parameters.erase("output active ch01 6dcal");
         c.parameters["status active"] = "none";
         c.startFails = true;
       },
       {}, 5000, false, "failed to start controller measurement", "", false, false,
       {"Failed to query controller output identifier 6dcal on ch01"},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes", {"6dcal"}), {"start"}, SwitchAll("ch01", "no", {"6dcal"}),
             {restoreCh01}})},
      {"the channel cannot be configured", [](auto& c) { c.failingSets.insert("output net ch01 udp 10.0.0.7 5000"); },
       {}, 5000, false, "failed to configure controller output channel ch01", "", false, false, {},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "no"), {restoreCh01}})},
      {"a failure after a change whose restore fails too",
       [](auto& c) {
         // The start fails, and so do two of the rollback writes. The warnings list the general
         // restore failure first, then each failed write. Every rollback write is still attempted,
         // as the expected changes show.
         c.parameters["status active"] = "none";
         c.startFails = true;
         c.failingSets.insert("output active ch01 fr no");
         c.failingSets.insert("output net ch01 none");
       },
       {}, 5000, false, "failed to start controller measurement", "", false, false,
       {"Failed to restore controller state after setup failure",
        "Failed to restore controller output identifier fr on ch01",
        "Failed to restore controller output channel ch01"},
       JoinCalls({{claimCh01}, SwitchAll("ch01", "yes"), {"start"}, SwitchAll("ch01", "no"), {restoreCh01}})},
      {"no command channel", [](auto& c) { c.commandInterfaceValid = false; },
       {}, 5000, false, "controller command interface unavailable", "", false, false, {}, {}},
      {"no full access", [](auto& c) { c.fullAccess = false; },
       {}, 5000, false, "controller command interface has no full access", "", false, false, {}, {}},
      {"an unbound data port is never sent to the controller", [](auto&) {},
       {}, 0, false, "controller data port is not bound", "", false, false, {}, {}},
  };
  // Each row gets a fresh IdleController so one row's script cannot leak into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedControllerProtocol controller = IdleController();
    row.script(controller);
    const ManagedControllerSetupResult result =
        SetUpManagedControllerSession(controller, kDataHost, row.localAddresses, row.dataPort);
    EXPECT_EQ(result.ok, row.ok);
    EXPECT_EQ(result.message, row.message);
    EXPECT_EQ(result.channel, row.channel);
    EXPECT_EQ(result.reusedOutput, row.reusedOutput);
    EXPECT_EQ(result.startedMeasurement, row.startedMeasurement);
    // A snapshot to restore from exists exactly when setup succeeded.
    EXPECT_EQ(result.snapshot.has_value(), row.ok);
    EXPECT_THAT(result.warnings, ElementsAreArray(row.warnings));
    EXPECT_THAT(controller.Changes(), ElementsAreArray(row.changes));
  }
}

TEST(ManagedControllerSetUp, QueriesInOrderAndSnapshotsWhatItFound) {
  ScriptedControllerProtocol controller = IdleController();
  // A multicast output counts as busy even on the data port, so ch01 is not claimed.
  controller.parameters["output net ch01"] = "multicast 239.1.1.1 5000";
  // A blank answer parses as None (see ParseOutputNet below), so ch02 is the first free channel.
  controller.parameters["output net ch02"] = " ";
  // The snapshot records this pre-existing on state, so a later restore turns 6d back on rather
  // than off.
  controller.parameters["output active ch02 6d"] = "yes";
  // "none" makes setup start a measurement, which the snapshot records as startedMeasurement.
  controller.parameters["status active"] = "none";

  const ManagedControllerSetupResult result = SetUpManagedControllerSession(controller, kDataHost, {}, 5000);

  ASSERT_TRUE(result.ok) << result.message;
  // The reads come in this order: interface validity, access, measurement state, then all eight
  // channels before any identifier read. The identifiers are read only for the chosen channel, in
  // kManagedOutputIdentifiers order.
  const std::vector<std::string> expectedQueries = {
      "valid",
      "access",
      "get status active",
      "get output net ch01",
      "get output net ch02",
      "get output net ch03",
      "get output net ch04",
      "get output net ch05",
      "get output net ch06",
      "get output net ch07",
      "get output net ch08",
      "get output active ch02 fr",
      "get output active ch02 6d",
      "get output active ch02 6dcal",
      "get output active ch02 6df2",
      "get output active ch02 6di",
      "get output active ch02 6dmt2",
      "get output active ch02 6dmtr",
  };
  // Only the read prefix is compared; the claim, the identifier sets and the start follow it.
  EXPECT_THAT(std::vector<std::string>(controller.calls.begin(), controller.calls.begin() + expectedQueries.size()),
              ElementsAreArray(expectedQueries));
  // The fields are channel, original net text, identifier states and startedMeasurement. The blank
  // ch02 answer is stored as the normalised "none", so restoring writes "output net ch02 none".
  const ControllerStateSnapshot expected{
      "ch02", "none", {{"fr", false}, {"6d", true}, {"6dcal", false}, {"6df2", false}, {"6di", false}, {"6dmt2", false},
               {"6dmtr", false}},
      true};
  EXPECT_EQ(result.snapshot, expected);
}

TEST(ManagedControllerRestore, WritesEverythingBackAndGoesOnAfterFailures) {
  // The snapshot fields are channel, net text to write back, identifier states in restore order,
  // and whether setup started the measurement.
  const ControllerStateSnapshot snapshot{"ch03", "udp 10.0.0.7 5000", {{"fr", true}, {"6d", false}}, true};
  // Stop comes first (only because startedMeasurement is true), then each identifier in snapshot
  // order, then the channel's net setting last.
  const std::vector<std::string> allWrites = {"stop", "set output active ch03 fr yes", "set output active ch03 6d no",
                                              "set output net ch03 udp 10.0.0.7 5000"};
  {
    SCOPED_TRACE("everything succeeds");
    ScriptedControllerProtocol controller;
    std::vector<std::string> errors;
    EXPECT_TRUE(RestoreControllerState(controller, snapshot, &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_THAT(controller.calls, ElementsAreArray(allWrites));
  }
  {
    SCOPED_TRACE("a failing stop still restores the identifiers and the output");
    ScriptedControllerProtocol controller;
    // A failed stop is recorded but does not end the restore; every later write still goes out.
    controller.stopFails = true;
    std::vector<std::string> errors;
    EXPECT_FALSE(RestoreControllerState(controller, snapshot, &errors));
    EXPECT_THAT(errors, ElementsAreArray({"Failed to stop controller measurement during restore"}));
    EXPECT_THAT(controller.calls, ElementsAreArray(allWrites));
  }
  {
    SCOPED_TRACE("every write fails, without an error list");
    ScriptedControllerProtocol controller;
    controller.stopFails = true;
    controller.failingSets = {"output active ch03 fr yes", "output active ch03 6d no",
                              "output net ch03 udp 10.0.0.7 5000"};
    // A null error list is accepted; the result is still false and every write is still attempted.
    EXPECT_FALSE(RestoreControllerState(controller, snapshot, nullptr));
    EXPECT_THAT(controller.calls, ElementsAreArray(allWrites));
  }
  {
    SCOPED_TRACE("a write left unanswered names itself, and one error the unanswered ones after it");
    ScriptedControllerProtocol controller;
    controller.failingSets = {"output active ch03 fr yes"};
    // The first unanswered write (6d) gets its own per-identifier error. Later unanswered ones are
    // folded into a single "not confirmed" error listing their parameters.
    controller.timingOut = {"set output active ch03 6d no", "set output net ch03 udp 10.0.0.7 5000"};
    std::vector<std::string> errors;
    EXPECT_FALSE(RestoreControllerState(controller, snapshot, &errors));
    EXPECT_THAT(errors, ElementsAreArray({"Failed to restore controller output identifier fr on ch03",
                                          "Failed to restore controller output identifier 6d on ch03",
                                          "Controller stopped answering; not confirmed: output net ch03 udp "
                                          "10.0.0.7 5000"}));
    EXPECT_THAT(controller.calls, ElementsAreArray(allWrites));
  }
  {
    SCOPED_TRACE("a stop left unanswered, and everything after it");
    ScriptedControllerProtocol controller;
    // An unanswered stop produces the stop error, and all three writes after it are folded into
    // one "not confirmed" list.
    controller.timingOut = {"stop", "set output active ch03 fr yes", "set output active ch03 6d no",
                            "set output net ch03 udp 10.0.0.7 5000"};
    std::vector<std::string> errors;
    EXPECT_FALSE(RestoreControllerState(controller, snapshot, &errors));
    EXPECT_THAT(errors, ElementsAreArray({"Failed to stop controller measurement during restore",
                                          "Controller stopped answering; not confirmed: output active ch03 fr yes, "
                                          "output active ch03 6d no, output net ch03 udp 10.0.0.7 5000"}));
    EXPECT_THAT(controller.calls, ElementsAreArray(allWrites));
  }
  {
    SCOPED_TRACE("past a stop left unanswered, the writes that went out and those that never did are named apart");
    ScriptedControllerProtocol controller;
    controller.timingOut = {"stop", "set output active ch03 fr yes"};
    // Unsendable writes never reach calls. They are listed after "not sent:", apart from the one
    // that went out unanswered.
    controller.unsendable = {"set output active ch03 6d no", "set output net ch03 udp 10.0.0.7 5000"};
    std::vector<std::string> errors;
    EXPECT_FALSE(RestoreControllerState(controller, snapshot, &errors));
    EXPECT_THAT(errors, ElementsAreArray({"Failed to stop controller measurement during restore",
                                          "Controller stopped answering; not confirmed: output active ch03 fr yes; "
                                          "not sent: output active ch03 6d no, output net ch03 udp 10.0.0.7 5000"}));
    EXPECT_THAT(controller.calls, ElementsAreArray({"stop", "set output active ch03 fr yes"}));
  }
  {
    SCOPED_TRACE("nothing went out, the stop's connect timed out: the writes are named as not sent");
    ScriptedControllerProtocol controller;
    // Even the stop is unsendable here, so the aggregate error has no "not confirmed" part, only
    // "not sent".
    controller.unsendable = {allWrites.begin(), allWrites.end()};
    std::vector<std::string> errors;
    EXPECT_FALSE(RestoreControllerState(controller, snapshot, &errors));
    EXPECT_THAT(errors, ElementsAreArray({"Failed to stop controller measurement during restore",
                                          "Controller stopped answering; not sent: output active ch03 fr yes, "
                                          "output active ch03 6d no, output net ch03 udp 10.0.0.7 5000"}));
  }
  {
    SCOPED_TRACE("only the last write left unanswered: its own error, nothing more");
    ScriptedControllerProtocol controller;
    // A single unanswered write with nothing after it is reported as an ordinary per-channel
    // failure, with no aggregate message.
    controller.timingOut = {"set output net ch03 udp 10.0.0.7 5000"};
    std::vector<std::string> errors;
    EXPECT_FALSE(RestoreControllerState(controller, snapshot, &errors));
    EXPECT_THAT(errors, ElementsAreArray({"Failed to restore controller output channel ch03"}));
  }
  {
    SCOPED_TRACE("a measurement it did not start is left running");
    ScriptedControllerProtocol controller;
    ControllerStateSnapshot notStarted = snapshot;
    // Without startedMeasurement there is no stop, and with no identifiers only the net setting is
    // written back.
    notStarted.startedMeasurement = false;
    notStarted.identifiers.clear();
    EXPECT_TRUE(RestoreControllerState(controller, notStarted, nullptr));
    EXPECT_THAT(controller.calls, ElementsAreArray({"set output net ch03 udp 10.0.0.7 5000"}));
  }
}

TEST(ManagedControllerRestore, ASetUpAndItsRestoreLeaveTheControllerAsFound) {
  ScriptedControllerProtocol controller = IdleController();
  // "none" makes setup start a measurement, so the restore must stop it.
  controller.parameters["status active"] = "none";
  // fr is already on here, so restore must write it back as yes while the six identifiers that
  // setup switched on go back to no.
  controller.parameters["output active ch01 fr"] = "yes";
  const ManagedControllerSetupResult result = SetUpManagedControllerSession(controller, kDataHost, {}, 5000);
  ASSERT_TRUE(result.ok) << result.message;
  // Setup's own calls are dropped so that only the restore's writes are compared.
  controller.calls.clear();

  EXPECT_TRUE(RestoreControllerState(controller, *result.snapshot, nullptr));

  EXPECT_THAT(controller.calls, ElementsAreArray(JoinCalls({{"stop", "set output active ch01 fr yes"},
                                                       SwitchAll("ch01", "no", {"fr"}),
                                                       {"set output net ch01 none"}})));
}

TEST(ControllerAnswers, ParseOutputNet) {
  struct Row {
    std::string answer;
    ControllerOutputNet expected;
  };
  using enum ControllerOutputNetKind;
  // Keywords match case-insensitively and the last field is the trimmed text. None always
  // normalises to "none". Other keeps the trimmed text with an empty host and port 0. Ports must
  // be plain digits within 0–65535, so 65535 is accepted while 70000, -1, +5000 and 50x are not; a
  // missing or extra token also gives Other.
  const std::vector<Row> rows = {
      {"", {None, "", 0, "none"}},
      {" \t\r\n", {None, "", 0, "none"}},
      {"none", {None, "", 0, "none"}},
      {" NONE ", {None, "", 0, "none"}},
      {"udp 10.0.0.7 5000", {Udp, "10.0.0.7", 5000, "udp 10.0.0.7 5000"}},
      {"UDP 10.0.0.7 5000", {Udp, "10.0.0.7", 5000, "UDP 10.0.0.7 5000"}},
      {"  udp   host.example\t65535 ", {Udp, "host.example", 65535, "udp   host.example\t65535"}},
      {"multicast 239.1.2.3 5000", {Multicast, "239.1.2.3", 5000, "multicast 239.1.2.3 5000"}},
      {"UDP 10.0.0.7 5000 extra", {Other, "", 0, "UDP 10.0.0.7 5000 extra"}},
      {"udp 10.0.0.7 70000", {Other, "", 0, "udp 10.0.0.7 70000"}},
      {"udp 10.0.0.7 -1", {Other, "", 0, "udp 10.0.0.7 -1"}},
      {"udp 10.0.0.7 +5000", {Other, "", 0, "udp 10.0.0.7 +5000"}},
      {"udp 10.0.0.7 50x", {Other, "", 0, "udp 10.0.0.7 50x"}},
      {"udp 10.0.0.7", {Other, "", 0, "udp 10.0.0.7"}},
      {"tcp 10.0.0.7 5000", {Other, "", 0, "tcp 10.0.0.7 5000"}},
      {"nonesuch", {Other, "", 0, "nonesuch"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("answer '" + row.answer + "'");
    EXPECT_EQ(ParseOutputNet(row.answer), row.expected);
  }
}

TEST(ControllerAnswers, ParseMeasurementState) {
  using enum ControllerMeasurementState;
  // Answers are trimmed of blanks including CR/LF and matched case-insensitively. Empty, unknown
  // words, and extra tokens such as "mea x" all give Unknown.
  const std::vector<std::pair<std::string, ControllerMeasurementState>> rows = {
      {"", Unknown},     {"   ", Unknown}, {"none", None},    {"NONE", None}, {" mea ", Mea},  {"MEA\r\n", Mea},
      {"cal", Cal},      {"wait", Wait},   {"Err", Err},      {"idle", Unknown}, {"mea x", Unknown},
      {"measuring", Unknown},
  };
  for (const auto& [answer, expected] : rows) {
    SCOPED_TRACE("answer '" + answer + "'");
    EXPECT_EQ(ParseMeasurementState(answer), expected);
  }
}

TEST(ControllerAnswers, ParameterTextsAndCaseInsensitiveComparison) {
  EXPECT_EQ(BuildOutputActiveParameter("ch02", "6df2", true), "output active ch02 6df2 yes");
  EXPECT_EQ(BuildOutputActiveParameter("ch02", "6df2", false), "output active ch02 6df2 no");
  // The net parameter is the channel followed by the snapshot's stored text, written as stored.
  EXPECT_EQ(BuildOutputNetParameter({"ch05", "multicast 239.1.2.3 5000", {}, false}),
            "output net ch05 multicast 239.1.2.3 5000");

  EXPECT_TRUE(EqualsIgnoreCase("LocalHost", "localhost"));
  // Comparison covers the whole string, so a trailing dot makes the hosts differ.
  EXPECT_FALSE(EqualsIgnoreCase("localhost", "localhost."));
  EXPECT_FALSE(EqualsIgnoreCase("\xC4", "\xE4"));  // only ASCII letters fold
  EXPECT_TRUE(ContainsIgnoreCase({"10.0.0.1", "LOCALHOST"}, "localhost"));
  // An empty list never matches, even when the searched value is empty.
  EXPECT_FALSE(ContainsIgnoreCase({}, ""));
  EXPECT_FALSE(ContainsIgnoreCase({"10.0.0.1"}, "10.0.0.10"));
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
