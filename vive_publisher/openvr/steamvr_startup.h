#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace nuvesta::distributed::vive_publisher {

// Where SteamVR keeps its start-up programs under the OpenVR runtime folder, and the name of its server process.
struct SteamVrPlatformNames {
  std::vector<std::string> bootstrapLeaves;
  std::string serverProcessName;
};

// This platform's names. On Linux SteamVR's start-up scripts bin/vrmonitor.sh and bin/vrstartup.sh and its
// server vrserver.
const SteamVrPlatformNames& DefaultSteamVrPlatformNames();

// How start-up waits: its steady clock, a sleep for a duration, and the check that ends a wait early when a
// stop signal came. Tests give a manual clock that their sleep advances.
struct StartupWaits {
  const platform::ISteadyClock* clock = &platform::SystemSteadyClock();
  std::function<void(std::chrono::nanoseconds)> sleep = DefaultSleep;
  std::function<bool()> stopRequested = DefaultStopCheck;

  static void DefaultSleep(std::chrono::nanoseconds duration);
  static bool DefaultStopCheck();
};

// Makes sure SteamVR's server runs: true when it already ran or appeared within 20 s of launching SteamVR's
// start-up program; false after a line on standard error saying why not.
bool BootstrapSteamVr(const StartupWaits& waits = {},
                      const SteamVrPlatformNames& names = DefaultSteamVrPlatformNames());

// The OpenVR runtime folder, as the runtime library reports it.
std::optional<std::string> GetOpenVrRuntimePath();

std::vector<std::string> SteamVrBootstrapCandidates(const std::string& runtimePath,
                                                    const SteamVrPlatformNames& names = DefaultSteamVrPlatformNames());
std::string JoinPath(const std::string& base, const std::string& leaf);
// The first candidate that is a regular file (links followed); candidates receives every candidate.
std::optional<std::string> FindFirstExistingFile(const std::string& runtimePath, std::vector<std::string>& candidates,
                                                 const SteamVrPlatformNames& names = DefaultSteamVrPlatformNames());

}  // namespace nuvesta::distributed::vive_publisher
