/*
 * Starts SteamVR's server when it is not already running, so that OpenVR can come up in the
 * background. BootstrapSteamVr first looks for the server process, then asks the OpenVR runtime
 * library for its folder through GetOpenVrRuntimePath. It joins each bootstrap leaf onto that
 * folder, launches the first candidate that is a regular file as a detached process, and then
 * polls for the server in WaitForServer. Every failure writes one prefixed line to standard error
 * and returns false. The clock, sleep and stop check come from StartupWaits, so a caller can
 * replace all three.
 */
#include "vive_publisher/openvr/steamvr_startup.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "publisher_infrastructure/stop_signal.h"
#include "vive_publisher/openvr/openvr_runtime.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

// The first call uses a 4096-byte buffer; if the runtime reports that it needs more, one second
// call is made with the size it reported.
constexpr std::uint32_t kFirstRuntimePathBuffer = 4096;
// Largest size accepted for that second call (0x8000 is 32768 bytes); a larger reported size
// counts as an unresolved path.
constexpr std::uint32_t kLongestRuntimePath = 0x8000;
// Polling every 250 ms for at most 20 s gives about 80 checks before the wait times out.
constexpr std::chrono::milliseconds kServerPollInterval{250};
constexpr std::chrono::seconds kServerWait{20};

// strnlen is bounded by the buffer size, so a buffer filled without a terminating NUL yields all
// of its bytes and reading never runs past the end.
std::string TextUpToFirstNul(const std::vector<char>& buffer) {
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

void WriteLine(const std::string& line) { std::cerr << "[vive/openvr] " << line << std::endl; }

bool ServerDetected(const SteamVrPlatformNames& names) {
  if (!platform::IsProcessRunning(names.serverProcessName)) {
    return false;
  }
  WriteLine("SteamVR " + names.serverProcessName + " detected; waiting for OpenVR background readiness");
  return true;
}

// The deadline is fixed before the first poll. Each round checks the server, then the stop signal,
// then sleeps, then compares the time. After the deadline the server is checked once more, so a
// server that appeared during the last sleep still counts as success.
bool WaitForServer(const std::string& executable, const StartupWaits& waits, const SteamVrPlatformNames& names) {
  const auto deadline = waits.clock->Now() + kServerWait;
  while (true) {
    if (ServerDetected(names)) {
      return true;
    }
    if (waits.stopRequested()) {
      WriteLine("a stop signal ended the wait for SteamVR " + names.serverProcessName + " after launching " +
                executable);
      return false;
    }
    waits.sleep(kServerPollInterval);
    // Example: with a manual clock that each sleep advances by 250 ms, the 80th sleep reaches the
    // deadline and the final check decides the result.
    if (waits.clock->Now() >= deadline) {
      if (ServerDetected(names)) {
        return true;
      }
      WriteLine("timed out waiting for SteamVR " + names.serverProcessName + " after launching " + executable);
      return false;
    }
  }
}

}  // namespace

// The static local is built once, so the returned reference stays valid for the whole program.
// Leaves are tried in order, so vrmonitor wins over vrstartup when both exist.
const SteamVrPlatformNames& DefaultSteamVrPlatformNames() {
#if defined(_WIN32)
  static const SteamVrPlatformNames names{{"bin/win64/vrmonitor.exe", "bin/win64/vrstartup.exe"}, "vrserver.exe"};
#else
  static const SteamVrPlatformNames names{{"bin/vrmonitor.sh", "bin/vrstartup.sh"}, "vrserver"};
#endif
  return names;
}

void StartupWaits::DefaultSleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

bool StartupWaits::DefaultStopCheck() { return publisher_infrastructure::IsStopRequested(); }

bool BootstrapSteamVr(const StartupWaits& waits, const SteamVrPlatformNames& names) {
  // An already running server needs no launch and no wait.
  if (platform::IsProcessRunning(names.serverProcessName)) {
    WriteLine("SteamVR " + names.serverProcessName + " is already running; waiting for OpenVR background readiness");
    return true;
  }
  const std::optional<std::string> runtimePath = GetOpenVrRuntimePath();
  if (!runtimePath) {
    WriteLine("OpenVR background initialization needs SteamVR, but the OpenVR runtime path could not be resolved");
    return false;
  }
  // FindFirstExistingFile fills this even when it finds nothing, so the failure line can list
  // every path it tried.
  std::vector<std::string> candidates;
  const std::optional<std::string> executable = FindFirstExistingFile(*runtimePath, candidates, names);
  if (!executable) {
    std::string line = "OpenVR runtime path is " + *runtimePath + ", but no SteamVR bootstrap executable was found";
    for (const std::string& candidate : candidates) {
      line += " candidate=" + candidate;
    }
    WriteLine(line);
    return false;
  }
  WriteLine("OpenVR background initialization needs SteamVR; launching " + *executable);
  std::string launchError;
  // On failure launchError holds the platform's message, which is copied into the log line.
  if (!platform::LaunchDetachedProcess(*executable, launchError)) {
    WriteLine("failed to launch SteamVR bootstrap: " + launchError);
    return false;
  }
  return WaitForServer(*executable, waits, names);
}

std::optional<std::string> GetOpenVrRuntimePath() {
  // The buffer starts NUL-filled, so text the runtime writes without a terminator still ends
  // inside it.
  std::vector<char> buffer(kFirstRuntimePathBuffer, '\0');
  std::uint32_t requiredSize = 0;
  if (openvr::VR_GetRuntimePath(buffer.data(), kFirstRuntimePathBuffer, &requiredSize)) {
    return TextUpToFirstNul(buffer);
  }
  // A zero size means the runtime gave no usable size. Sizes above the limit are refused instead
  // of allocated.
  if (requiredSize == 0 || requiredSize > kLongestRuntimePath) {
    return std::nullopt;
  }
  buffer.assign(requiredSize, '\0');
  if (!openvr::VR_GetRuntimePath(buffer.data(), requiredSize, &requiredSize)) {
    return std::nullopt;
  }
  return TextUpToFirstNul(buffer);
}

std::vector<std::string> SteamVrBootstrapCandidates(const std::string& runtimePath,
                                                    const SteamVrPlatformNames& names) {
  std::vector<std::string> candidates;
  // An empty runtime path gives no candidates; otherwise JoinPath would return bare leaves, which
  // would then resolve against the working directory.
  if (runtimePath.empty()) {
    return candidates;
  }
  for (const std::string& leaf : names.bootstrapLeaves) {
    candidates.push_back(JoinPath(runtimePath, leaf));
  }
  return candidates;
}

std::string JoinPath(const std::string& base, const std::string& leaf) {
  if (base.empty()) {
    return leaf;
  }
  if (base.back() == '/' || base.back() == '\\') {
    return base + leaf;
  }
  return base + "/" + leaf;
}

std::optional<std::string> FindFirstExistingFile(const std::string& runtimePath, std::vector<std::string>& candidates,
                                                 const SteamVrPlatformNames& names) {
  candidates = SteamVrBootstrapCandidates(runtimePath, names);
  for (const std::string& candidate : candidates) {
    // The error_code overload does not throw; a missing or unreadable path gives a status that is
    // not a regular file, and the next candidate is tried.
    std::error_code error;
    if (std::filesystem::is_regular_file(std::filesystem::status(candidate, error))) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace nuvesta::distributed::vive_publisher
