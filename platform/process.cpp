#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace nuvesta::distributed::platform {
namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsProcessFolderName(const char* name) {
  return *name != '\0' && std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; });
}

// The base name of the process's executable; its command name when the link cannot be read (another
// user's process); empty when the process has gone.
std::string ExecutableName(const std::string& processFolder) {
  char target[4096];
  const ssize_t length = ::readlink((processFolder + "/exe").c_str(), target, sizeof target);
  if (length > 0) {
    const std::string_view path(target, static_cast<std::size_t>(length));
    return std::string(path.substr(path.rfind('/') + 1));
  }
  std::ifstream commandFile(processFolder + "/comm");
  std::string commandName;
  std::getline(commandFile, commandName);
  return commandName;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// What the launched side reports when a step fails before its program runs.
struct LaunchFailure {
  int step;
  int error;
};

enum LaunchStep : int { kForkStep = 1, kSessionStep, kReportStep, kWorkingFolderStep, kNullDeviceStep, kExecStep };

const char* LaunchStepName(int step) {
  switch (step) {
    case kForkStep:
      return "fork";
    case kSessionStep:
      return "setsid";
    case kReportStep:
      return "fcntl";
    case kWorkingFolderStep:
      return "chdir";
    case kNullDeviceStep:
      return "opening /dev/null";
    default:
      return "exec";
  }
}

// Only async-signal-safe calls from here on: the forked side of a threaded process.
[[noreturn]] void FailLaunch(int reportPipe, int step) {
  const LaunchFailure failure{step, errno};
  [[maybe_unused]] const ssize_t written = ::write(reportPipe, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void ExecDetached(const char* path, const char* workingFolder, int reportPipe) {
  // Signals blocked or ignored here would stay so in the started program.
  sigset_t noSignals;
  ::sigemptyset(&noSignals);
  ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Above the standard descriptors, so that they can be replaced without losing it.
  const int report = ::fcntl(reportPipe, F_DUPFD_CLOEXEC, 3);
  if (report < 0) {
    FailLaunch(reportPipe, kReportStep);
  }
  if (workingFolder != nullptr && ::chdir(workingFolder) != 0) {
    FailLaunch(report, kWorkingFolderStep);
  }
  const int nullDevice = ::open("/dev/null", O_RDWR);
  if (nullDevice < 0 || ::dup2(nullDevice, 0) < 0 || ::dup2(nullDevice, 1) < 0 || ::dup2(nullDevice, 2) < 0) {
    FailLaunch(report, kNullDeviceStep);
  }
  // Listening sockets, pipes and files of ours must not live on in the program.
  ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  char* const arguments[] = {const_cast<char*>(path), nullptr};
  ::execv(path, arguments);
  FailLaunch(report, kExecStep);
}

std::string DescribeFailure(const LaunchFailure& failure) {
  return std::string(LaunchStepName(failure.step)) + " failed with error " + std::to_string(failure.error) + " (" +
         std::strerror(failure.error) + ")";
}

}  // namespace

bool IsProcessRunning(std::string_view name) {
  const std::unique_ptr<DIR, DirectoryCloser> processes(::opendir("/proc"));
  if (!processes) {
    return false;
  }
  while (const dirent* entry = ::readdir(processes.get())) {
    if (IsProcessFolderName(entry->d_name) &&
        EqualsIgnoringAsciiCase(ExecutableName(std::string("/proc/") + entry->d_name), name)) {
      return true;
    }
  }
  return false;
}

bool LaunchDetachedProcess(const std::string& path, std::string& error) {
  const std::string workingFolder = std::filesystem::path(path).parent_path().string();
  const char* folder = workingFolder.empty() ? nullptr : workingFolder.c_str();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = DescribeFailure({kForkStep, errno});
    return false;
  }
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(report[0]);
    if (::setsid() < 0) {
      FailLaunch(report[1], kSessionStep);
    }
    // The program becomes the child of the session's second fork, so it is never ours to reap.
    const pid_t program = ::fork();
    if (program < 0) {
      FailLaunch(report[1], kForkStep);
    }
    if (program == 0) {
      ExecDetached(path.c_str(), folder, report[1]);
    }
    ::_exit(0);
  }
  const int forkError = errno;
  ::close(report[1]);
  if (intermediate < 0) {
    ::close(report[0]);
    error = DescribeFailure({kForkStep, forkError});
    return false;
  }
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The report's end comes with the exec (close-on-exec) or with a failure's text.
  LaunchFailure failure{};
  std::size_t received = 0;
  while (received < sizeof failure) {
    const ssize_t count = ::read(report[0], reinterpret_cast<char*>(&failure) + received, sizeof failure - received);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    received += static_cast<std::size_t>(count);
  }
  ::close(report[0]);
  if (received == sizeof failure) {
    error = DescribeFailure(failure);
    return false;
  }
  return true;
}

}  // namespace nuvesta::distributed::platform
