#include "publisher_infrastructure/startup_target_resolution.h"

#include "platform/host.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "publisher_infrastructure/stop_signal.h"
#include "publisher_infrastructure/target_selection.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

bool StandardStreamsAreTerminals(const StartupSurroundings& surroundings) {
  return surroundings.standardStreamsAreTerminals ? surroundings.standardStreamsAreTerminals()
                                                  : platform::StandardInputAndOutputAreTerminals();
}

}  // namespace

SelectedTarget ResolveStartupTarget(const StartupTargetOptions& options, const StartupLabels& labels,
                                    const StartupSurroundings& surroundings) {
  const std::string localUrl = BuildLocalTargetUrl(options.bindHost, options.port);
  if (options.selfHost) {
    return {TargetMode::SelfHost, localUrl, 0};
  }
  if (!options.serverUrl.empty()) {
    return {TargetMode::Remote, options.serverUrl, -1};
  }
  if (options.nonInteractive || !(options.startupHandshake || StandardStreamsAreTerminals(surroundings))) {
    return {TargetMode::SelfHost, localUrl, 0};
  }
  const std::vector<LanTarget> targets = DiscoverLanTargets(surroundings.discovery);
  // Discovery ends early and empty on a stop: no menu or request may follow it.
  if (IsStopRequested()) {
    throw StartupStopped();
  }
  if (options.startupHandshake) {
    return RunWrapperTargetSelection(labels, targets, localUrl, *surroundings.input, *surroundings.output);
  }
  return PromptConsoleTargetSelection(labels, targets, localUrl, *surroundings.input, *surroundings.output);
}

}  // namespace nuvesta::distributed::publisher_infrastructure
