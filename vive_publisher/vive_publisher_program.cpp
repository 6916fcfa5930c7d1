/*
 * Ties the command line to a run. RunPublisherProgram parses the options and handles help and
 * validation, then calls the run lambda. The lambda resolves which server to use and either runs
 * the smoke self-test or a publishing session until stopped. The two texts passed along are the
 * success line for --validate-options and the prefix of the failure line.
 */
#include "vive_publisher/vive_publisher_program.h"

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/program/publisher_program.h"
#include "publisher_infrastructure/startup_target_resolution.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "vive_publisher/tracking/stream_mapping.h"
#include "vive_publisher/vive_publisher_options.h"
#include "vive_publisher/vive_publisher_session.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using publisher_infrastructure::SelectedTarget;
using publisher_infrastructure::TargetMode;
using publisher_infrastructure::WriteSelectionResolvedMarker;
using publisher_infrastructure::WriteConsoleText;

// Copies the options that matter for choosing a target. The two strings are display texts for the
// program and for the choice of starting its own server.
SelectedTarget ResolveTarget(const VivePublisherOptions& options) {
  const publisher_infrastructure::StartupTargetOptions targetOptions{
      options.host, options.port, options.serverUrl, options.selfHost, options.startupHandshake, options.smoke};
  return publisher_infrastructure::ResolveStartupTarget(targetOptions, {"Vive publisher", "Spawn local server"});
}

// RunPublishLoop decides whether the target is remote. It then calls start, which picks a hybrid
// or owned-server session, and prints the line that describe builds from the running session's
// status.
void RunPublishingSession(const VivePublisherOptions& options, const SelectedTarget& target) {
  const VivePublisherSessionOptions sessionOptions = BuildSessionOptions(options, target);
  auto start = [&sessionOptions](bool remote) {
    return remote ? VivePublisherSession::StartHybridRemote(sessionOptions)
                  : VivePublisherSession::StartOwnedServer(sessionOptions);
  };
  auto describe = [&options](const VivePublisherSessionStatus& status) {
    return "Detected tracking runtime " + status.runtimeDescription + "\n" +
           "Publishing Vive source streams starting at " + kHeadPoseStreamName + " to " + status.targetServerUrl +
           " using backend=" + BackendModeName(options.backend) + " referenceSpace=floor. Press Ctrl+C to stop.\n";
  };
  publisher_infrastructure::RunPublishLoop(target, {"Vive publisher", options.host, options.startupHandshake},
                                           start, describe);
}

// In remote mode the handshake marker carries the resolved target as is. In self-host mode it
// carries the local URL built from --host and --port. The success line is printed only if the
// smoke run returned without throwing.
void RunSmokeCheck(const VivePublisherOptions& options, const SelectedTarget& target) {
  const VivePublisherSessionOptions sessionOptions = BuildSessionOptions(options, target);
  if (target.mode == TargetMode::Remote) {
    WriteSelectionResolvedMarker(options.startupHandshake, target);
    VivePublisherSession::RunSmokeHybridRemote(sessionOptions);
  } else {
    // The server is not started yet: report the URL it will have.
    WriteSelectionResolvedMarker(
        options.startupHandshake,
        SelectedTarget{TargetMode::SelfHost, publisher_infrastructure::BuildLocalTargetUrl(options.host, options.port),
                       target.selectionIndex});
    VivePublisherSession::RunSmokeOwnedServer(sessionOptions);
  }
  WriteConsoleText(std::cout, "Smoke startup check succeeded.\n");
}

}  // namespace

// The lambda returns 0 only when the smoke check or publishing session returns normally. An
// exception leaves it for RunPublisherProgram to report and turn into the exit code.
int RunVivePublisherProgram(int argc, char** argv) {
  auto run = [](const VivePublisherOptions& options) {
    const SelectedTarget target = ResolveTarget(options);
    if (options.smoke) {
      RunSmokeCheck(options, target);
    } else {
      RunPublishingSession(options, target);
    }
    return 0;
  };
  return publisher_infrastructure::RunPublisherProgram(
      argc, argv, {"Vive startup options valid.\n", "Vive publisher failed: "}, ParseVivePublisherOptions,
      VivePublisherUsage, run);
}

}  // namespace nuvesta::distributed::vive_publisher
