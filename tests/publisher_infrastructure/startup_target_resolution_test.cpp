/*
 * Checks how ResolveStartupTarget decides between self-hosting, a server URL given on the command
 * line, and a choice made in a dialogue. The discovery settings, the check for terminals and the
 * input and output streams are all injected through StartupSurroundings. Choices made on the
 * command line must resolve without discovery, and the surroundings prove this by refusing it. The
 * other tests run discovery on a free loopback port where nobody sends, then drive either the
 * console prompt or the wrapper handshake with scripted input.
 */
#include "publisher_infrastructure/startup_target_resolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "tests/publisher_infrastructure/loopback_discovery.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using namespace std::chrono_literals;

// Both labels appear in the dialogue text that the tests compare.
const StartupLabels kLabels{"DTrack publisher", "Spawn local server"};

// Surroundings whose discovery fails at once if anything tries it.
StartupSurroundings WithoutDiscovery(bool terminals) {
  StartupSurroundings surroundings;
  // A zero scan interval is what discovery refuses; it throws std::invalid_argument, as the last
  // check of the first test shows.
  surroundings.discovery.tracker.expiryScanInterval = 0ms;
  surroundings.standardStreamsAreTerminals = [terminals] { return terminals; };
  return surroundings;
}

StartupTargetOptions Options(const std::string& bindHost, std::uint16_t port) {
  StartupTargetOptions options;
  options.bindHost = bindHost;
  options.port = port;
  return options;
}

TEST(ResolveStartupTarget, CommandLineChoicesNeedNoDiscovery) {
  struct Case {
    const char* name;
    StartupTargetOptions options;
    bool terminals;
    SelectedTarget expected;
  };
  StartupTargetOptions both = Options("0.0.0.0", 8080);
  both.selfHost = true;
  both.serverUrl = "http://10.0.0.5:8080";
  StartupTargetOptions notAUrl = Options("0.0.0.0", 8080);
  notAUrl.serverUrl = "not a url";
  // The handshake flag alone would start the wrapper dialogue, but nonInteractive takes precedence
  // and self-hosts directly.
  StartupTargetOptions smoke = Options("::", 9000);
  smoke.nonInteractive = true;
  smoke.startupHandshake = true;
  const Case cases[] = {
      {"self-host wins over a server URL", both, true, {TargetMode::SelfHost, "http://127.0.0.1:8080", 0}},
      {"server URL unchecked", notAUrl, true, {TargetMode::Remote, "not a url", -1}},
      {"non-interactive on terminals", smoke, true, {TargetMode::SelfHost, "http://[::1]:9000", 0}},
      {"redirected streams", Options("10.0.0.7", 1), false, {TargetMode::SelfHost, "http://10.0.0.7:1", 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveStartupTarget(c.options, kLabels, WithoutDiscovery(c.terminals)), c.expected) << c.name;
  }
  // The surroundings do refuse discovery: an interactive start fails on it.
  EXPECT_THROW(ResolveStartupTarget(Options("0.0.0.0", 8080), kLabels, WithoutDiscovery(true)),
               std::invalid_argument);
}

// Discovery on a free loopback port where nobody sends, then the dialogue over the given input.
struct DialogueRun {
  SelectedTarget target;
  std::string output;
};

DialogueRun ResolveInteractively(bool handshake, bool terminals, const std::string& input) {
  StartupSurroundings surroundings;
  // With a 100 ms window and no senders, the only target is option 0, the local server.
  surroundings.discovery = LoopbackDiscovery(FreeUdpPort(), 100ms);
  surroundings.standardStreamsAreTerminals = [terminals] { return terminals; };
  // String streams stand in for the console, so the answers are scripted and every written byte
  // can be compared.
  std::istringstream in(input);
  std::ostringstream out;
  surroundings.input = &in;
  surroundings.output = &out;
  StartupTargetOptions options = Options("0.0.0.0", 8080);
  options.startupHandshake = handshake;
  DialogueRun run;
  run.target = ResolveStartupTarget(options, kLabels, surroundings);
  run.output = out.str();
  return run;
}

// Whether or not the streams are terminals, the handshake produces the marker line with JSON.
// maxSelection is 0 because only the local option exists.
TEST(ResolveStartupTarget, TheWrapperDecidesWheneverTheHandshakeIsSet) {
  for (const bool terminals : {false, true}) {
    const DialogueRun run = ResolveInteractively(true, terminals, "0\n");
    EXPECT_EQ(run.target, (SelectedTarget{TargetMode::SelfHost, "http://127.0.0.1:8080", 0}));
    EXPECT_THAT(run.output, ::testing::StartsWith("@@NUVESTA_STARTUP@@{\"applicationLabel\":\"DTrack publisher\""));
    EXPECT_THAT(run.output, ::testing::HasSubstr("\"maxSelection\":0}"));
  }
}

// "x" is rejected with a message and the prompt is repeated, then "0" is accepted. The range is
// [0-0] because no LAN servers were found.
TEST(ResolveStartupTarget, ThePersonAtTheConsoleDecidesOnTerminals) {
  const DialogueRun run = ResolveInteractively(false, true, "x\n0\n");
  EXPECT_EQ(run.target, (SelectedTarget{TargetMode::SelfHost, "http://127.0.0.1:8080", 0}));
  EXPECT_EQ(run.output,
            "Available server targets for DTrack publisher:\n"
            "  0. Spawn local server at http://127.0.0.1:8080\n"
            "  (no healthy LAN servers discovered during startup scan)\n"
            "Select target [0-0]: "
            "Invalid selection. Enter a number between 0 and 0.\n"
            "Select target [0-0]: ");
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
