#pragma once

#include <functional>
#include <iostream>

#include "publisher_infrastructure/lan_discovery.h"
#include "publisher_infrastructure/startup_target.h"

namespace nuvesta::distributed::publisher_infrastructure {

// What target resolution reads from its surroundings; the defaults are the process's own.
struct StartupSurroundings {
  LanDiscoveryOptions discovery;
  std::function<bool()> standardStreamsAreTerminals;  // empty: the platform's terminal test
  std::istream* input = &std::cin;
  std::ostream* output = &std::cout;
};

// Decides the server that the program's streams go to: the command line's choice when it made one;
// otherwise, on a terminal or under a wrapper, the console's or the wrapper's choice among the servers
// that discovery finds; otherwise the program's own server.
SelectedTarget ResolveStartupTarget(const StartupTargetOptions& options, const StartupLabels& labels,
                                    const StartupSurroundings& surroundings = {});

}  // namespace nuvesta::distributed::publisher_infrastructure
