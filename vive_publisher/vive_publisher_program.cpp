#include "vive_publisher/vive_publisher_program.h"

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/startup_target_resolution.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "publisher_infrastructure/stop_signal.h"
#include "publisher_infrastructure/target_selection.h"
#include "vive_publisher/tracking/stream_mapping.h"
#include "vive_publisher/vive_publisher_options.h"
#include "vive_publisher/vive_publisher_session.h"
#include "web/logger.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using publisher_infrastructure::SelectedTarget;
using publisher_infrastructure::TargetMode;
using publisher_infrastructure::WriteConsoleText;

void ReportSelection(const VivePublisherOptions& options, TargetMode mode, const std::string& targetUrl,
                     std::int32_t selectionIndex) {
  if (options.startupHandshake) {
    publisher_infrastructure::WriteStartupMarker(
        publisher_infrastructure::MakeSelectionResolvedMessage(SelectedTarget{mode, targetUrl, selectionIndex}));
  }
}

SelectedTarget ResolveTarget(const VivePublisherOptions& options) {
  const publisher_infrastructure::StartupTargetOptions targetOptions{
      options.host, options.port, options.serverUrl, options.selfHost, options.startupHandshake, options.smoke};
  return publisher_infrastructure::ResolveStartupTarget(targetOptions, {"Vive publisher", "Spawn local server"});
}

void RunPublishingSession(const VivePublisherOptions& options, const SelectedTarget& target) {
  const VivePublisherSessionOptions sessionOptions = BuildSessionOptions(options, target);
  const bool remote = target.mode == TargetMode::Remote;
  const std::unique_ptr<VivePublisherSession> session = remote ? VivePublisherSession::StartHybridRemote(sessionOptions)
                                                               : VivePublisherSession::StartOwnedServer(sessionOptions);
  const VivePublisherSessionStatus status = session->GetStatus();
  if (remote) {
    ReportSelection(options, TargetMode::Remote, target.targetUrl, target.selectionIndex);
    WriteConsoleText(std::cout, "Hosting Vive publisher capabilities at " + status.capabilityHostUrl +
                                    " and streaming into existing server at " + status.targetServerUrl + "\n");
  } else {
    ReportSelection(options, TargetMode::SelfHost, status.capabilityHostUrl, target.selectionIndex);
    WriteConsoleText(std::cout, "Starting Vive publisher server at " + status.capabilityHostUrl + "\n");
  }
  WriteConsoleText(std::cout, publisher_infrastructure::AllInterfacesNotice(options.host));
  WriteConsoleText(std::cout, "Detected tracking runtime " + status.runtimeDescription + "\n");
  WriteConsoleText(std::cout, std::string("Publishing Vive source streams starting at ") + kHeadPoseStreamName +
                                  " to " + status.targetServerUrl + " using backend=" +
                                  BackendModeName(options.backend) + " referenceSpace=floor. Press Ctrl+C to stop.\n");
  publisher_infrastructure::WaitForStopOrFailure(*session);
  session->Stop();
}

void RunSmokeCheck(const VivePublisherOptions& options, const SelectedTarget& target) {
  const VivePublisherSessionOptions sessionOptions = BuildSessionOptions(options, target);
  if (target.mode == TargetMode::Remote) {
    ReportSelection(options, TargetMode::Remote, target.targetUrl, target.selectionIndex);
    VivePublisherSession::RunSmokeHybridRemote(sessionOptions);
  } else {
    // The server is not started yet: report the URL it will have.
    ReportSelection(options, TargetMode::SelfHost,
                    publisher_infrastructure::BuildLocalTargetUrl(options.host, options.port), target.selectionIndex);
    VivePublisherSession::RunSmokeOwnedServer(sessionOptions);
  }
  WriteConsoleText(std::cout, "Smoke startup check succeeded.\n");
}

}  // namespace

int RunVivePublisherProgram(int argc, char** argv) {
  web::SetLogLevel(web::LogLevel::Warn);
  VivePublisherOptions options;
  try {
    options = ParseVivePublisherOptions(argc, argv);
  } catch (const std::exception& error) {
    WriteConsoleText(std::cerr, std::string(error.what()) + "\n");
    return 1;
  }
  if (options.help) {
    WriteConsoleText(std::cout, VivePublisherUsage());
    return 0;
  }
  if (options.validateOptions) {
    WriteConsoleText(std::cout, "Vive startup options valid.\n");
    return 0;
  }
  publisher_infrastructure::InstallStopSignalHandlers();
  try {
    const SelectedTarget target = ResolveTarget(options);
    if (options.smoke) {
      RunSmokeCheck(options, target);
    } else {
      RunPublishingSession(options, target);
    }
  } catch (const std::exception& error) {
    return publisher_infrastructure::ExitCodeAfterFailure(error, "Vive publisher failed: ");
  }
  return 0;
}

}  // namespace nuvesta::distributed::vive_publisher
