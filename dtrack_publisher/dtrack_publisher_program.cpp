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
#include "publisher_infrastructure/startup_target_resolution.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "publisher_infrastructure/stop_signal.h"
#include "publisher_infrastructure/target_selection.h"
#include "web/logger.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using publisher_infrastructure::SelectedTarget;
using publisher_infrastructure::TargetMode;
using publisher_infrastructure::WriteConsoleText;

SelectedTarget ResolveTarget(const DTrackPublisherOptions& options) {
  const publisher_infrastructure::StartupTargetOptions targetOptions{
      options.host, options.port, options.serverUrl, options.selfHost, options.startupHandshake, false};
  return publisher_infrastructure::ResolveStartupTarget(targetOptions, {"DTrack publisher", "Spawn local server"});
}

// The session stops as the handle leaves this function, also on a failure: the restore lines come before the
// failure line that the caller writes.
void RunPublishingSession(const DTrackPublisherOptions& options, const DTrackStartupSelection& selection,
                          const SelectedTarget& target) {
  const DTrackPublisherSessionOptions sessionOptions = BuildSessionOptions(options, selection, target);
  const bool remote = target.mode == TargetMode::Remote;
  const std::unique_ptr<DTrackPublisherSession> session = remote
                                                              ? DTrackPublisherSession::StartHybridRemote(sessionOptions)
                                                              : DTrackPublisherSession::StartOwnedServer(sessionOptions);
  const DTrackPublisherSessionStatus status = session->GetStatus();
  if (remote) {
    WriteSelectionResolvedMarker(options.startupHandshake, target);
    WriteConsoleText(std::cout, "Hosting DTrack publisher capabilities at " + status.capabilityHostUrl +
                                    " and streaming into existing server at " + status.targetServerUrl + "\n");
  } else {
    WriteSelectionResolvedMarker(options.startupHandshake,
                                 SelectedTarget{TargetMode::SelfHost, status.capabilityHostUrl, target.selectionIndex});
    WriteConsoleText(std::cout, "Starting DTrack publisher server at " + status.capabilityHostUrl + "\n");
  }
  WriteConsoleText(std::cout, publisher_infrastructure::AllInterfacesNotice(options.host));
  WriteConsoleText(std::cout, "Detected DTrack input " + status.inputDescription + "\n");
  WriteConsoleText(std::cout, std::string("Publishing dynamic DTrack source '") + kDTrackSourceId + "' to " +
                                  status.targetServerUrl + ". Press Ctrl+C to stop.\n");
  publisher_infrastructure::WaitForStopOrFailure(*session);
  session->Stop();
}

// Exit code 0 after a normal stop or a cancelled start-up.
int RunAfterOptions(const DTrackPublisherOptions& options) {
  const bool consoles = platform::StandardInputAndOutputAreTerminals();
  const DTrackStartupMode mode = SelectDTrackStartupMode(options, consoles, consoles);
  const std::optional<DTrackStartupSelection> selection = RunDTrackStartup(mode, options, consoles);
  if (!selection) {
    WriteConsoleText(std::cout, "DTrack startup cancelled by user\n");
    return 0;
  }
  RunPublishingSession(options, *selection, ResolveTarget(options));
  return 0;
}

}  // namespace

void WriteSelectionResolvedMarker(bool enabled, const SelectedTarget& target) {
  if (enabled) {
    publisher_infrastructure::WriteStartupMarker(publisher_infrastructure::MakeSelectionResolvedMessage(target));
  }
}

int RunDTrackPublisherProgram(int argc, char** argv) {
  web::SetLogLevel(web::LogLevel::Warn);
  DTrackPublisherOptions options;
  try {
    options = ParseDTrackPublisherOptions(argc, argv);
  } catch (const std::exception& error) {
    WriteConsoleText(std::cerr, std::string(error.what()) + "\n");
    return 1;
  }
  if (options.help) {
    WriteConsoleText(std::cout, DTrackPublisherUsage());
    return 0;
  }
  if (options.validateOptions) {
    WriteConsoleText(std::cout, "DTrack startup options valid.\n");
    return 0;
  }
  publisher_infrastructure::InstallStopSignalHandlers();
  try {
    return RunAfterOptions(options);
  } catch (const std::exception& error) {
    return publisher_infrastructure::ExitCodeAfterFailure(error, "DTrack publisher failed: ");
  }
}

}  // namespace nuvesta::distributed::dtrack_publisher
