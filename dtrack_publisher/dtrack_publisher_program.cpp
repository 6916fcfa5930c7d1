/*
 * Runs the DTrack publisher from its command line. RunPublisherProgram parses the options with
 * ParseDTrackPublisherOptions and, once they are valid, calls RunAfterOptions. RunAfterOptions
 * chooses a startup mode from whether the console is a terminal, runs the DTrack startup, and only
 * then resolves the target server. It then hands RunPublishLoop a start function and a status
 * describer.
 */
#include "dtrack_publisher/dtrack_publisher_program.h"

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "dtrack_publisher/dtrack_publisher_options.h"
#include "dtrack_publisher/dtrack_publisher_session.h"
#include "dtrack_publisher/dtrack_startup.h"
#include "platform/host.h"
#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/program/publisher_program.h"
#include "publisher_infrastructure/startup_target_resolution.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using publisher_infrastructure::SelectedTarget;
using publisher_infrastructure::TargetMode;
using publisher_infrastructure::WriteConsoleText;

// Passes the host, port, server URL, self-host and handshake options, with a fixed sixth flag of
// false, to the shared resolver. The two labels name this program and its self-host choice.
SelectedTarget ResolveTarget(const DTrackPublisherOptions& options) {
  const publisher_infrastructure::StartupTargetOptions targetOptions{
      options.host, options.port, options.serverUrl, options.selfHost, options.startupHandshake, false};
  return publisher_infrastructure::ResolveStartupTarget(targetOptions, {"DTrack publisher", "Spawn local server"});
}

void RunPublishingSession(const DTrackPublisherOptions& options, const DTrackStartupSelection& selection,
                          const SelectedTarget& target) {
  const DTrackPublisherSessionOptions sessionOptions = BuildSessionOptions(options, selection, target);
  // RunPublishLoop decides the flag: true starts a hybrid session that publishes to the remote
  // server, and false starts one that runs its own server.
  auto start = [&sessionOptions](bool remote) {
    return remote ? DTrackPublisherSession::StartHybridRemote(sessionOptions)
                  : DTrackPublisherSession::StartOwnedServer(sessionOptions);
  };
  // Builds the two-line banner from the status of the session that has started.
  auto describe = [](const DTrackPublisherSessionStatus& status) {
    return "Detected DTrack input " + status.inputDescription + "\n" + "Publishing dynamic DTrack source '" +
           kDTrackSourceId + "' to " + status.targetServerUrl + ". Press Ctrl+C to stop.\n";
  };
  publisher_infrastructure::RunPublishLoop(target, {"DTrack publisher", options.host, options.startupHandshake},
                                           start, describe);
}

// Exit code 0 after a normal stop or a cancelled start-up.
int RunAfterOptions(const DTrackPublisherOptions& options) {
  // One terminal check feeds both interactive flags of SelectDTrackStartupMode.
  const bool consoles = platform::StandardInputAndOutputAreTerminals();
  const DTrackStartupMode mode = SelectDTrackStartupMode(options, consoles, consoles);
  const std::optional<DTrackStartupSelection> selection = RunDTrackStartup(mode, options, consoles);
  // An empty selection means the user cancelled the startup, which still counts as a normal exit.
  if (!selection) {
    WriteConsoleText(std::cout, "DTrack startup cancelled by user\n");
    return 0;
  }
  // The target is resolved only after a startup that was not cancelled, so a cancel never touches
  // a server.
  RunPublishingSession(options, *selection, ResolveTarget(options));
  return 0;
}

}  // namespace

int RunDTrackPublisherProgram(int argc, char** argv) {
  return publisher_infrastructure::RunPublisherProgram(
      argc, argv, {"DTrack startup options valid.\n", "DTrack publisher failed: "}, ParseDTrackPublisherOptions,
      DTrackPublisherUsage, RunAfterOptions);
}

}  // namespace nuvesta::distributed::dtrack_publisher
