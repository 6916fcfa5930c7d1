#pragma once

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "publisher_infrastructure/stop_signal.h"
#include "publisher_infrastructure/target_selection.h"

// The skeleton both publisher programs share: main's option handling, stop signal and first failure, and the
// lifetime of the publishing session. Each program supplies its options, its session and its own lines.
namespace nuvesta::distributed::publisher_infrastructure {

// Writes the start-up marker that names the resolved target, when the start-up handshake is on.
void WriteSelectionResolvedMarker(bool enabled, const SelectedTarget& target);

// The texts of main that name the program.
struct PublisherProgramTexts {
  // Written by --validate-options, with its line feed.
  std::string optionsValidLine;
  // Begins the line of the first failure on standard error.
  std::string failurePrefix;
};

// Lets the web layer write warnings and worse only.
void SetProgramLogLevel();

// Sets the log level and reads the options (parse(argc, argv); a refusal is its text on standard error and exit
// code 1). --help writes usage() and --validate-options its line, each with exit code 0. Otherwise it installs the
// stop signal handlers and returns run(options): a failure thrown is written after texts.failurePrefix, with exit
// code 1, unless a stop signal cut it short (exit code 0).
template <typename Options, typename Usage, typename Run>
int RunPublisherProgram(int argc, char** argv, const PublisherProgramTexts& texts, Options (*parse)(int, char**),
                        Usage usage, Run run) {
  SetProgramLogLevel();
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& error) {
    WriteConsoleText(std::cerr, std::string(error.what()) + "\n");
    return 1;
  }
  if (options.help) {
    WriteConsoleText(std::cout, usage());
    return 0;
  }
  if (options.validateOptions) {
    WriteConsoleText(std::cout, texts.optionsValidLine);
    return 0;
  }
  InstallStopSignalHandlers();
  try {
    return run(options);
  } catch (const std::exception& error) {
    return ExitCodeAfterFailure(error, texts.failurePrefix);
  }
}

// What the publish loop says of the program before the program's own lines.
struct PublishLoopTexts {
  // "Vive publisher", "DTrack publisher".
  std::string programName;
  // The --host option, for the notice of a server on all interfaces.
  std::string host;
  bool startupHandshake = false;
};

// Starts the session (start(true) for a hybrid start into a remote target, start(false) for the program's own
// server), writes the start-up marker and the lines that say where it hosts and publishes, then describe(status)
// (the program's own lines), and runs until a stop signal or the session's first failure. The session stops as it
// leaves, also on a failure, before the caller writes the failure line.
template <typename Start, typename Describe>
void RunPublishLoop(const SelectedTarget& target, const PublishLoopTexts& texts, Start start, Describe describe) {
  const bool remote = target.mode == TargetMode::Remote;
  const auto session = start(remote);
  const auto status = session->GetStatus();
  if (remote) {
    WriteSelectionResolvedMarker(texts.startupHandshake, target);
    WriteConsoleText(std::cout, "Hosting " + texts.programName + " capabilities at " + status.capabilityHostUrl +
                                    " and streaming into existing server at " + status.targetServerUrl + "\n");
  } else {
    WriteSelectionResolvedMarker(texts.startupHandshake,
                                 SelectedTarget{TargetMode::SelfHost, status.capabilityHostUrl, target.selectionIndex});
    WriteConsoleText(std::cout, "Starting " + texts.programName + " server at " + status.capabilityHostUrl + "\n");
  }
  WriteConsoleText(std::cout, AllInterfacesNotice(texts.host));
  WriteConsoleText(std::cout, describe(status));
  WaitForStopOrFailure(*session);
  session->Stop();
}

}  // namespace nuvesta::distributed::publisher_infrastructure
