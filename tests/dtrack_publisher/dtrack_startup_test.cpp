/*
 * Tests how DTrack start-up picks a controller host or passive listening, by driving
 * RunInteractiveDTrackStartup, RunDTrackStartup, SelectDTrackStartupMode and the two std::cin
 * prompts through scripted input. Dialogue wires string streams into a DTrackStartupConsole and
 * replaces network discovery with lambdas that return a fixed subnet list and hand out one planned
 * scan result per call. Outcome folds each run into a single comparable string, so table rows can
 * check the result, the exact console output and the error text together. The stop-signal tests
 * run each case in a child process, because the stop flag they set is process-wide and nothing
 * clears it.
 */
#include "dtrack_publisher/dtrack_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "publisher_infrastructure/stop_signal.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/quiet_stop.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

const DTrackLocalIpv4Subnet kLab{"10.0.0.5", 24};
const DTrackLocalIpv4Subnet kOffice{"192.168.1.20", 24};

// A dialogue run: the input lines, what each discovery scan finds in turn, and what was written.
class Dialogue {
 public:
  // The console holds pointers to this object's streams, and lambdas that capture this, so the
  // console from Console() is only usable while this Dialogue is alive and in place.
  Dialogue(const std::string& inputText, std::vector<DTrackLocalIpv4Subnet> subnets,
           std::deque<std::vector<std::string>> scans)
      : input_(inputText), subnets_(std::move(subnets)), scans_(std::move(scans)) {
    console_.input = &input_;
    console_.output = &output_;
    console_.error = &error_;
    // Returns a copy of the same list on every call, so a rescan or a second visit to the network
    // menu sees identical networks.
    console_.discovery.enumerateSubnets = [this] { return subnets_; };
    console_.discovery.announceScan = [](const DTrackLocalIpv4Subnet& subnet, std::ostream& output) {
      output << "[scan " << FormatSubnet(subnet) << "]\n";
    };
    // Ignores the subnets it is given and returns the planned results in order. An extra,
    // unplanned scan throws, and Outcome reports it as "error: more scans than the test planned",
    // so the row fails instead of looping on empty results.
    console_.discovery.discoverControllers = [this](const std::vector<DTrackLocalIpv4Subnet>&) {
      if (scans_.empty()) {
        throw std::logic_error("more scans than the test planned");
      }
      std::vector<std::string> hosts = scans_.front();
      scans_.pop_front();
      return hosts;
    };
  }

  // Each scan finds nothing because a stop signal arrived while it ran.
  void StopDuringScans() {
    // Calls the stop handler directly, raising the stop flag in this process without sending a
    // signal. It then returns the empty result a scan cut short would give.
    console_.discovery.discoverControllers = [](const std::vector<DTrackLocalIpv4Subnet>&) {
      publisher_infrastructure::HandleStopSignal(SIGINT);
      return std::vector<std::string>{};
    };
  }

  const DTrackStartupConsole& Console() const { return console_; }
  std::string Output() const { return output_.str(); }
  std::string Errors() const { return error_.str(); }

 private:
  std::istringstream input_;
  std::ostringstream output_;
  std::ostringstream error_;
  std::vector<DTrackLocalIpv4Subnet> subnets_;
  std::deque<std::vector<std::string>> scans_;
  DTrackStartupConsole console_;
};

// The menu ends with its own prompt. After an invalid entry only kModePrompt is shown again, not
// the whole menu.
const std::string kModeMenu =
    "DTrack startup mode:\n"
    "  1. Connect directly to an ART controller IP/host\n"
    "  2. Passive UDP listen\n"
    "  3. Discover ART controller on a local network\n"
    "  0. Quit\n"
    "Select startup mode [0-3]: ";
const std::string kModePrompt = "Select startup mode [0-3]: ";
const std::string kInvalidMode = "Invalid selection. Enter 0, 1, 2, or 3.\n";
const std::string kHostPrompt = "Enter ART controller host/IP (blank to go back): ";
const std::string kTwoNetworks =
    "Available IPv4 networks for DTrack discovery:\n  0. Back\n  1. 10.0.0.5/24\n  2. 192.168.1.20/24\n"
    "Select network [0-2]: ";
const DTrackStartupSelection kPassive{DTrackStartupSelectionKind::Passive, ""};

DTrackStartupSelection Controller(const std::string& host) {
  return {DTrackStartupSelectionKind::ExplicitController, host};
}

// What a run ended with: a selection, cancellation, or an exception's text.
std::string Outcome(const std::function<std::optional<DTrackStartupSelection>()>& run) {
  try {
    const std::optional<DTrackStartupSelection> selection = run();
    if (!selection) {
      return "cancelled";
    }
    // A passive selection is reported without its controllerHost.
    return selection->kind == DTrackStartupSelectionKind::Passive ? "passive" : "controller " + selection->controllerHost;
  } catch (const DTrackStartupCancelled& error) {
    return std::string("quit: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

// One interactive row: scans is consumed front to back, one entry per discovery call; output and
// errors must match the streams exactly, including prompts that end without a newline.
struct InteractiveCase {
  std::string name;
  std::string input;
  std::vector<DTrackLocalIpv4Subnet> subnets;
  std::deque<std::vector<std::string>> scans;
  std::string outcome;
  std::string output;
  std::string errors;
};

TEST(DTrackStartupTest, InteractiveMenusAsTables) {
  const std::vector<InteractiveCase> cases = {
      {"padded 2 selects passive", " 2 \n", {}, {}, "passive",
       kModeMenu + "DTrack startup: selected passive UDP listen mode\n", ""},
      {"bad numbers and an empty line re-prompt without the menu", "4\n-1\n2x\n\n2\n", {}, {}, "passive",
       kModeMenu + kInvalidMode + kModePrompt + kInvalidMode + kModePrompt + kInvalidMode + kModePrompt +
           kInvalidMode + kModePrompt + "DTrack startup: selected passive UDP listen mode\n",
       ""},
      {"0 quits", "0\n", {}, {}, "cancelled", kModeMenu, ""},
      {"end of input at the mode menu", "", {}, {}, "error: No DTrack startup selection received from stdin",
       kModeMenu, ""},
      {"a blank host goes back, a padded host is trimmed", "1\n   \n1\n  art.lab \n", {}, {}, "controller art.lab",
       kModeMenu + kHostPrompt + kModeMenu + kHostPrompt + "DTrack startup: selected controller 'art.lab'\n", ""},
      {"end of input at the host prompt", "1\n", {}, {}, "error: No ART controller host received from stdin",
       kModeMenu + kHostPrompt, ""},
      {"discovery with one network and one controller", "3\n", {kLab}, {{"10.0.0.7"}}, "controller 10.0.0.7",
       kModeMenu + "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n"
                   "DTrack discovery: selected controller '10.0.0.7'\n",
       ""},
      {"no controller: the follow-up offers back, then the mode menu again", "3\nb\n2\n", {kLab}, {{}}, "passive",
       kModeMenu + "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n"
                   "DTrack discovery: no ART controllers found on 10.0.0.5/24\n"
                   "Press Enter to rescan, 'b' to go back, or 'q' to quit: " +
           kModeMenu + "DTrack startup: selected passive UDP listen mode\n",
       ""},
      {"q in the follow-up cancels the start-up", "3\nq\n", {kLab}, {{}}, "cancelled",
       kModeMenu + "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n"
                   "DTrack discovery: no ART controllers found on 10.0.0.5/24\n"
                   "Press Enter to rescan, 'b' to go back, or 'q' to quit: ",
       ""},
      {"an empty line rescans", "3\n\n", {kLab}, {{}, {"10.0.0.9"}}, "controller 10.0.0.9",
       kModeMenu + "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n"
                   "DTrack discovery: no ART controllers found on 10.0.0.5/24\n"
                   "Press Enter to rescan, 'b' to go back, or 'q' to quit: "
                   "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n"
                   "DTrack discovery: selected controller '10.0.0.9'\n",
       ""},
      {"0. Back in the controller menu rescans after the network menu", "3\n2\n0\n1\n2\n", {kLab, kOffice},
       {{"192.168.1.2", "192.168.1.3"}, {"10.0.0.7", "10.0.0.8"}}, "controller 10.0.0.8",
       kModeMenu + kTwoNetworks + "[scan 192.168.1.20/24]\n"
                   "Discovered ART controllers:\n  0. Back\n  1. 192.168.1.2\n  2. 192.168.1.3\n"
                   "Select controller [0-2]: " +
           kTwoNetworks + "[scan 10.0.0.5/24]\n" +
           "Discovered ART controllers:\n  0. Back\n  1. 10.0.0.7\n  2. 10.0.0.8\nSelect controller [0-2]: "
           "DTrack discovery: selected controller '10.0.0.8'\n",
       ""},
      {"back from the network menu returns to the mode menu", "3\n0\n2\n", {kLab, kOffice}, {}, "passive",
       kModeMenu + kTwoNetworks + kModeMenu + "DTrack startup: selected passive UDP listen mode\n", ""},
      {"no networks: the error goes to standard error and the mode menu returns", "3\n2\n", {}, {}, "passive",
       kModeMenu + kModeMenu + "DTrack startup: selected passive UDP listen mode\n",
       "DTrack discovery failed: no non-loopback IPv4 subnets found\n"},
      {"end of input inside discovery is reported, then the menu's own end", "3\n", {kLab}, {{}},
       "error: No DTrack startup selection received from stdin",
       kModeMenu + "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n"
                   "DTrack discovery: no ART controllers found on 10.0.0.5/24\n"
                   "Press Enter to rescan, 'b' to go back, or 'q' to quit: " +
           kModeMenu,
       "No DTrack discovery follow-up selection received from stdin\n"},
  };
  // A fresh Dialogue per row keeps unread input, written text and the remaining scans from leaking
  // into the next row.
  for (const InteractiveCase& row : cases) {
    Dialogue dialogue(row.input, row.subnets, row.scans);
    EXPECT_EQ(Outcome([&] { return RunInteractiveDTrackStartup(DTrackPublisherOptions{}, dialogue.Console()); }),
              row.outcome)
        << row.name;
    // The failure message carries the row name, so a failing row can be told apart within the
    // loop.
    EXPECT_EQ(dialogue.Output(), row.output) << row.name;
    EXPECT_EQ(dialogue.Errors(), row.errors) << row.name;
  }
}

// Adds the interactive flag passed to RunDTrackStartup. It has no errors field, so these rows
// check only the outcome and the output stream.
struct DiscoverCase {
  std::string name;
  std::string input;
  std::vector<DTrackLocalIpv4Subnet> subnets;
  std::deque<std::vector<std::string>> scans;
  bool interactive;
  std::string outcome;
  std::string output;
};

TEST(DTrackStartupTest, DiscoverModeAsTables) {
  const std::string oneNetwork = "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n";
  const std::string noneFound = "DTrack discovery: no ART controllers found on 10.0.0.5/24\n";
  // Without an interactive caller to return to, the follow-up prompt offers only Enter or 'q', and
  // "b" is rejected as invalid. Non-interactive runs turn every ambiguity (several networks or
  // controllers) or empty result into an error naming the candidates.
  const std::vector<DiscoverCase> cases = {
      {"b is refused without back", "b\nq\n", {kLab}, {{}}, true, "quit: DTrack discovery cancelled by user",
       oneNetwork + noneFound + "Press Enter to rescan, or 'q' to quit: Invalid selection. Use Enter or 'q'.\n" +
           "Press Enter to rescan, or 'q' to quit: "},
      {"non-interactive, one controller", "", {kLab}, {{"10.0.0.7"}}, false, "controller 10.0.0.7",
       oneNetwork + "DTrack discovery: selected controller '10.0.0.7'\n"},
      {"non-interactive, several networks", "", {kLab, kOffice}, {}, false,
       "error: DTrack discovery found multiple IPv4 networks 10.0.0.5/24 192.168.1.20/24; rerun interactively to "
       "choose one network, or pass --dtrack-server, --dtrack-auto, or --dtrack-passive",
       ""},
      {"non-interactive, no controller", "", {kLab}, {{}}, false,
       "error: DTrack discovery found no ART controllers on 10.0.0.5/24", oneNetwork},
      {"non-interactive, several controllers", "", {kLab}, {{"10.0.0.7", "10.0.0.8"}}, false,
       "error: DTrack discovery found multiple controllers on 10.0.0.5/24 10.0.0.7 10.0.0.8; rerun interactively to "
       "choose one controller, or pass --dtrack-server, --dtrack-auto, or --dtrack-passive",
       oneNetwork},
      {"no subnets", "", {}, {}, false, "error: DTrack discovery failed: no non-loopback IPv4 subnets found", ""},
  };
  // One options value with dtrackDiscover set is shared by every row; only the interactive flag
  // and the scripted discovery differ.
  DTrackPublisherOptions options;
  options.dtrackDiscover = true;
  for (const DiscoverCase& row : cases) {
    Dialogue dialogue(row.input, row.subnets, row.scans);
    EXPECT_EQ(Outcome([&] {
                return RunDTrackStartup(DTrackStartupMode::Discover, options, row.interactive, dialogue.Console());
              }),
              row.outcome)
        << row.name;
    EXPECT_EQ(dialogue.Output(), row.output) << row.name;
  }
}

// Auto mode reports the subnet count and TCP port, selects a controller only when exactly one is
// found, and otherwise falls back to passive rather than failing, even when there are no subnets
// to scan.
TEST(DTrackStartupTest, AutoModeChoosesTheOnlyControllerElsePassive) {
  const std::string scanning =
      "DTrack auto startup: scanning 1 local IPv4 subnet(s) for controllers on TCP 50105\n[scan 10.0.0.5/24]\n";
  const std::vector<DiscoverCase> cases = {
      {"no subnets", "", {}, {}, false, "passive",
       "DTrack auto startup: no non-loopback IPv4 subnets found; using passive UDP listening\n"},
      {"none", "", {kLab}, {{}}, false, "passive",
       scanning + "DTrack auto startup: no controllers found; using passive UDP listening\n"},
      {"one", "", {kLab}, {{"10.0.0.7"}}, false, "controller 10.0.0.7",
       scanning + "DTrack auto startup: selected controller '10.0.0.7'\n"},
      {"two", "", {kLab}, {{"10.0.0.7", "10.0.0.8"}}, false, "passive",
       scanning + "DTrack auto startup: found multiple controllers 10.0.0.7 10.0.0.8; using passive UDP listening\n"},
  };
  for (const DiscoverCase& row : cases) {
    Dialogue dialogue(row.input, row.subnets, row.scans);
    EXPECT_EQ(Outcome([&] { return RunDTrackStartup(DTrackStartupMode::Auto, {}, false, dialogue.Console()); }),
              row.outcome)
        << row.name;
    EXPECT_EQ(dialogue.Output(), row.output) << row.name;
  }
}

// The console's input is empty, so these modes must finish without a prompt. Direct takes its host
// from dtrackServer, Passive leaves the host out of its selection, and each writes one status
// line.
TEST(DTrackStartupTest, DirectAndPassiveModesNeedNoDialogue) {
  DTrackPublisherOptions options;
  options.dtrackServer = "art.lab";
  Dialogue dialogue("", {}, {});

  // Comparing selections with EXPECT_EQ needs DTrackStartupSelection to support ==; Controller
  // builds the expected ExplicitController value.
  EXPECT_EQ(RunDTrackStartup(DTrackStartupMode::Direct, options, false, dialogue.Console()), Controller("art.lab"));
  EXPECT_EQ(RunDTrackStartup(DTrackStartupMode::Passive, options, false, dialogue.Console()), kPassive);
  EXPECT_EQ(dialogue.Output(),
            "DTrack startup: direct ART controller attach selected for 'art.lab'\n"
            "DTrack startup: passive UDP listen mode selected by --dtrack-passive\n");
}

TEST(DTrackStartupTest, TheModeComesFromTheOptionsOrTheTerminals) {
  // Reports the chosen mode as its integer value, or the invalid_argument text when selection
  // fails. The digits are pinned by the assertions below, not by names.
  const auto modeOf = [](DTrackPublisherOptions options, bool in, bool out) -> std::string {
    try {
      return std::to_string(static_cast<int>(SelectDTrackStartupMode(options, in, out)));
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
  };
  DTrackPublisherOptions none;
  DTrackPublisherOptions server;
  server.dtrackServer = "h";
  DTrackPublisherOptions emptyServer;
  // An empty dtrackServer together with dtrackPassive yields the passive value 2, not 1 or a
  // conflict, so an empty host string does not count as a direct selection.
  emptyServer.dtrackServer = "";
  emptyServer.dtrackPassive = true;
  DTrackPublisherOptions two;
  two.dtrackAuto = true;
  // Two mode flags at once are rejected with kDTrackModeConflictText, even with both terminals
  // present.
  two.dtrackPassive = true;
  DTrackPublisherOptions discover;
  discover.dtrackDiscover = true;

  EXPECT_EQ(modeOf(none, true, true), "4");
  EXPECT_EQ(modeOf(server, false, false), "1");
  EXPECT_EQ(modeOf(emptyServer, false, false), "2");
  EXPECT_EQ(modeOf(discover, true, true), "3");
  EXPECT_EQ(modeOf(two, true, true), kDTrackModeConflictText);
  const std::string noMode =
      "No DTrack startup mode selected. Pass --dtrack-server <host>, --dtrack-auto, --dtrack-passive, or "
      "--dtrack-discover, or run interactively to choose.";
  // With no mode option, interactive selection needs both the input and the output flag true;
  // either one false gives the no-mode error.
  EXPECT_EQ(modeOf(none, true, false), noMode);
  EXPECT_EQ(modeOf(none, false, true), noMode);
}

// A stop signal ends start-up with StartupStopped, which the program takes for a quiet stop: what the scan cut
// short found nothing, and that must lead to no choice, prompt, error line or passive fallback. The stop flag is
// process-wide and nothing clears it, so each row runs in a child process of its own.
TEST(DTrackStartupTest, AStopAtAPromptOrDuringAScanEndsStartUp) {
  // consoles is passed as RunDTrackStartup's interactive flag. stopBeforeStart raises the stop
  // flag before the run begins, so the mode menu is printed but its answer is never taken.
  struct Row {
    std::string name;
    DTrackStartupMode mode;
    bool consoles;
    bool stopBeforeStart;
    std::string input;
    std::string output;
  };
  const std::string scanned =
      "DTrack discovery: using the only available IPv4 network 10.0.0.5/24\n[scan 10.0.0.5/24]\n";
  // Each expected output ends exactly where the stop takes effect. Nothing after the scan marker
  // (no "no controllers" line, follow-up prompt or passive fallback) may appear, even though some
  // rows script further answers.
  const std::vector<Row> rows = {
      {"at the mode menu", DTrackStartupMode::Interactive, true, true, "2\n", kModeMenu},
      {"during the menu's discovery", DTrackStartupMode::Interactive, true, false, "3\n\n2\n", kModeMenu + scanned},
      {"during interactive --dtrack-discover", DTrackStartupMode::Discover, true, false, "\nq\n", scanned},
      {"during --dtrack-discover", DTrackStartupMode::Discover, false, false, "", scanned},
      {"during --dtrack-auto", DTrackStartupMode::Auto, false, false, "",
       "DTrack auto startup: scanning 1 local IPv4 subnet(s) for controllers on TCP 50105\n[scan 10.0.0.5/24]\n"},
  };
  for (const Row& row : rows) {
    // Runs the lambda in a child process with a ten-second limit and collects its exit code,
    // standard output and standard error.
    const test_support::SubprocessResult result = test_support::RunFunction(
        [&] {
          // The scan queue is empty, but StopDuringScans replaces discovery, so the queue is never
          // read.
          Dialogue dialogue(row.input, {kLab}, {});
          dialogue.StopDuringScans();
          if (row.stopBeforeStart) {
            publisher_infrastructure::HandleStopSignal(SIGINT);
          }
          // Only StartupStopped yields 0. Returning a selection leaves 1, and another exception
          // also leaves 1 and writes "other error", which fails the exit-code and empty-stderr
          // checks.
          int exitCode = 1;
          try {
            RunDTrackStartup(row.mode, DTrackPublisherOptions{}, row.consoles, dialogue.Console());
          } catch (const publisher_infrastructure::StartupStopped&) {
            exitCode = 0;
          } catch (const std::exception& error) {
            std::cerr << "other error: " << error.what() << "\n";
          }
          // The captured console text is written to the child's real streams so the parent can
          // compare it.
          std::cout << dialogue.Output();
          std::cerr << dialogue.Errors();
          return exitCode;
        },
        {}, std::chrono::seconds(10));
    // On a non-zero exit, the message includes the child's standard error, so the unexpected
    // exception text is shown.
    EXPECT_EQ(result.exitCode, 0) << row.name << ": no stop\n" << result.standardError;
    EXPECT_EQ(result.standardOutput, row.output) << row.name;
    EXPECT_EQ(result.standardError, "") << row.name;
  }
}

// The console prompts read std::cin: one stop signal ends each while it waits for an answer.
TEST(DTrackStartupTest, OneStopSignalEndsAPromptWaitingForItsAnswer) {
  using namespace std::chrono_literals;
  // Function pointers from captureless lambdas, each paired with the prompt text the child prints
  // before it blocks.
  const std::pair<void (*)(), std::string> prompts[] = {
      {[] { PromptDTrackStartupMode(); }, "Select startup mode [0-3]: "},
      {[] { PromptDTrackControllerHost(); }, "Enter ART controller host/IP (blank to go back): "},
  };
  for (const auto& [prompt, text] : prompts) {
    auto child = test_support::Subprocess::StartFunction(
        [prompt = prompt] {
          // Installs the handlers so a real signal delivered to the child sets the stop flag the
          // prompt checks.
          publisher_infrastructure::InstallStopSignalHandlers();
          try {
            prompt();
          } catch (const std::runtime_error&) {
            // Exit 0 means the prompt threw with a stop requested, 1 means it threw for another
            // reason, and 2 means the prompt returned despite the signal.
            return publisher_infrastructure::IsStopRequested() ? 0 : 1;
          }
          return 2;
        },
        {.keepStandardInputOpen = true});
    // Waits for the prompt text, then stops the child. ASSERT_TRUE ends the test on an empty
    // result, because the result is dereferenced on the next line.
    const std::optional<test_support::SubprocessResult> result = test_support::StopWhileWaitingForInput(*child, text);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode, 0) << text;
  }
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
