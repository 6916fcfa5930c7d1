#include "platform/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/stand_in_process.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::platform {
namespace {

using test_support::CopySleepAs;
using test_support::PidFileKiller;
using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::TemporaryDirectory;
using test_support::WaitUntil;
using test_support::WriteScript;

std::string UniqueName(const std::string& stem) { return stem + std::to_string(::getpid()); }

TEST(ProcessTest, IsProcessRunningFindsAProgramByItsFileNameIgnoringCaseAndBeyondFifteenCharacters) {
  const TemporaryDirectory folder("nuvesta-process");
  struct Case {
    std::string executableName;
    std::string askedName;
  };
  const Case cases[] = {
      {UniqueName("VrSrv"), UniqueName("vRsRV")},
      {UniqueName("nuvesta-stand-in-server-with-a-long-name-"), UniqueName("NUVESTA-stand-in-server-with-a-long-name-")},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.executableName);
    EXPECT_FALSE(IsProcessRunning(testCase.askedName));
    const auto standIn =
        Subprocess::StartProgram(CopySleepAs(folder.Path(), testCase.executableName).string(), {.arguments = {"30"}});
    EXPECT_TRUE(WaitUntil([&] { return IsProcessRunning(testCase.askedName); }));
    EXPECT_FALSE(IsProcessRunning(testCase.askedName + "x"));
    if (testCase.askedName.size() > 15) {
      EXPECT_FALSE(IsProcessRunning(testCase.askedName.substr(0, 15)));  // the cut command name is not the name
    }
  }
}

int ListeningSocketOnLoopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // without close-on-exec, as a careless owner leaves it
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

bool CanBind(std::uint16_t port) {
  const int socketHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socketHandle);
  return bound;
}

std::set<std::string> OpenDescriptors(pid_t pid) {
  std::set<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor the starting program closes between the listing and this read is simply gone.
    std::error_code vanished;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), vanished);
    if (!vanished) {
      descriptors.insert(entry.path().filename().string() + "->" + target.string());
    }
  }
  return descriptors;
}

pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  // The fields after the command name, which ends with the last ')': state, then the parent's pid.
  std::istringstream fields(statLine.substr(statLine.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

TEST(ProcessTest, LaunchedProgramHoldsNoneOfOurDescriptorsAndIsNotOurChild) {
  const TemporaryDirectory folder("nuvesta-launch");
  const std::filesystem::path sleeper = CopySleepAs(folder.Path(), UniqueName("launched"));
  const std::filesystem::path program = folder.Path() / "bin" / "start.sh";
  // Proves the working folder too: the pid file is written relative to it.
  WriteScript(program, "echo $$ > ../pid.tmp && mv ../pid.tmp ../pid\nexec '" + sleeper.string() + "' 30\n");
  const PidFileKiller launched(folder.Path() / "pid");

  std::uint16_t port = 0;
  const int listener = ListeningSocketOnLoopback(port);
  ASSERT_GE(listener, 0);
  int outputPipe[2];
  ASSERT_EQ(::pipe(outputPipe), 0);

  std::string error;
  ASSERT_TRUE(LaunchDetachedProcess(program.string(), error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return launched.Pid() > 0 && IsProcessRunning(sleeper.filename().string()); }));
  const pid_t pid = launched.Pid();

  // Waited for: the program's own loader opens files for a moment while it starts.
  const std::set<std::string> standardOnly = {"0->/dev/null", "1->/dev/null", "2->/dev/null"};
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid) == standardOnly; })) << testing::PrintToString(OpenDescriptors(pid));
  EXPECT_NE(ParentOf(pid), ::getpid());
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ::close(listener);
  ::close(outputPipe[1]);
  EXPECT_TRUE(CanBind(port));
  char byte = 0;
  EXPECT_EQ(::read(outputPipe[0], &byte, 1), 0);  // the end of the pipe: no writer lives on in the program
  ::close(outputPipe[0]);
  EXPECT_EQ(::kill(pid, 0), 0);  // the program still runs
}

TEST(ProcessTest, LaunchFailuresComeBackAsText) {
  const TemporaryDirectory folder("nuvesta-launch-failure");
  const std::filesystem::path notExecutable = folder.Path() / "plain.sh";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {notExecutable, "exec failed with error 13 (Permission denied)"},
      {folder.Path() / "missing", "exec failed with error 2 (No such file or directory)"},
      {folder.Path() / "missing" / "program", "chdir failed with error 2 (No such file or directory)"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.path);
    std::string error;
    EXPECT_FALSE(LaunchDetachedProcess(testCase.path.string(), error));
    EXPECT_EQ(error, testCase.error);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::platform
