/*
 * Runs a test body in a forked child that first moves into a new network namespace, going through
 * a new user namespace when it is not root or the plain unshare fails, then brings up loopback and
 * routes multicast to it. RunInNetworkNamespace hands RunBodyInFreshNamespace to RunFunction. The
 * child reports that it could not make the namespace by exiting with kUnavailableExitCode and
 * writing kUnavailableMarker to standard error, and the parent needs both before it reports the
 * machine as unable. The ip helpers spawn the ip tool in the caller's namespace and throw unless
 * it exits with 0.
 */
#include "tests/support/network_namespace.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tests/support/subprocess_runner.h"

// Passed to posix_spawnp so the ip tool inherits the test's environment, including the PATH used
// to look up the bare name.
extern char** environ;

namespace nuvesta::distributed::test_support {
namespace {

// The exit code of a child that could not make its namespace; the reason follows the marker on standard error.
constexpr int kUnavailableExitCode = 86;
// The parent looks for this text in the child's standard error, and what follows it becomes
// NetworkNamespaceRun::detail.
constexpr std::string_view kUnavailableMarker = "network namespace unavailable: ";

// Reads errno when called, so call it straight after the failing system call, before anything else
// can change errno.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void WriteProcFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  // The check comes after close because the stream buffers the text, and a write the kernel
  // rejects shows up only when the buffer is flushed.
  if (!file) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Without root, a new user namespace gives the capabilities that a network namespace needs; the identity map
// keeps them across the exec of the ip tool.
void EnterUserNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    throw std::runtime_error(ErrnoText("unshare(CLONE_NEWUSER)"));
  }
  // An unprivileged process must deny setgroups before it may write gid_map; each map makes root
  // inside the namespace the caller's own id outside, for example "0 1000 1" for uid 1000.
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void EnterFreshNetworkNamespace() {
  // The plain unshare is tried only as root; for other users, and when that unshare fails, it
  // enters a user namespace and retries, and a second failure throws.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    EnterUserNamespace();
    if (::unshare(CLONE_NEWNET) != 0) {
      throw std::runtime_error(ErrnoText("unshare(CLONE_NEWNET)"));
    }
  }
  RunIpCommand({"link", "set", "lo", "up"});
  // Without a source address the kernel would send from 0.0.0.0: lo's 127.0.0.1 has host scope only.
  RunIpCommand({"route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"});
}

// Runs in the child. Only failures to make the namespace are caught here; whatever the body throws
// leaves this function. A GoogleTest failure recorded in the child becomes exit code 1.
int RunBodyInFreshNamespace(const std::function<void()>& body) {
  try {
    EnterFreshNetworkNamespace();
  } catch (const std::exception& error) {
    std::cerr << kUnavailableMarker << error.what() << std::endl;
    return kUnavailableExitCode;
  }
  body();
  return ::testing::Test::HasFailure() ? 1 : 0;
}

pid_t SpawnIp(std::vector<char*>& argv) {
  // The test may run with a PATH that lacks the sbin directories.
  for (const char* program : {"ip", "/usr/sbin/ip", "/sbin/ip"}) {
    argv[0] = const_cast<char*>(program);
    pid_t child = -1;
    if (::posix_spawnp(&child, program, nullptr, nullptr, argv.data(), environ) == 0) {
      return child;
    }
  }
  throw std::runtime_error("the ip tool could not be started");
}

}  // namespace

NetworkNamespaceRun RunInNetworkNamespace(const std::function<void()>& body, std::chrono::milliseconds deadline) {
  SubprocessResult result;
  try {
    result = RunFunction([&body] { return RunBodyInFreshNamespace(body); }, {}, deadline);
  } catch (const std::exception& error) {
    // An exception from RunFunction counts as an available but incomplete run, so the macro fails
    // the test instead of skipping it.
    return NetworkNamespaceRun{.available = true, .completed = false, .exitCode = -1, .detail = error.what()};
  }
  const std::size_t marker = result.standardError.find(kUnavailableMarker);
  // Requiring the marker as well as the exit code keeps a body that merely exits with the same
  // code from being taken for a missing namespace; this result keeps available false.
  if (result.exited && result.exitCode == kUnavailableExitCode && marker != std::string::npos) {
    return NetworkNamespaceRun{.detail = result.standardError.substr(marker + kUnavailableMarker.size())};
  }
  NetworkNamespaceRun run{
      .available = true, .completed = true, .exitCode = result.exited ? result.exitCode : -1, .detail = ""};
  // A child ended by a signal gets exitCode -1 and the signal number ahead of its output in
  // detail.
  if (!result.exited) {
    run.detail = "the child was ended by signal " + std::to_string(result.terminatingSignal) + "\n";
  }
  run.detail += result.standardOutput + result.standardError;
  return run;
}

void RunIpCommand(const std::vector<std::string>& arguments) {
  // Slot 0 is left for SpawnIp to fill with the program name, and the final nullptr ends the
  // array; the pointers refer into `arguments`, which outlives the spawn.
  std::vector<char*> argv{nullptr};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = SpawnIp(argv);
  int waitStatus = 0;
  // Waits again whenever a signal interrupts the wait.
  while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal fails just as a nonzero exit does; the message repeats the whole
  // command line.
  if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
    std::string command = "ip";
    for (const std::string& argument : arguments) {
      command += " " + argument;
    }
    throw std::runtime_error("'" + command + "' failed");
  }
}

void AddSilentSubnet(const std::string& ownAddressWithPrefix) {
  RunIpCommand({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  RunIpCommand({"addr", "add", ownAddressWithPrefix, "dev", "v0"});
  RunIpCommand({"link", "set", "v0", "up"});
  RunIpCommand({"link", "set", "v1", "up"});
}

bool HeartbeatGroupJoined() {
  // The kernel lists the group byte-reversed in hexadecimal.
  std::ifstream memberships("/proc/net/igmp");
  std::stringstream text;
  text << memberships.rdbuf();
  return text.str().find("0D47FFEF") != std::string::npos;
}

}  // namespace nuvesta::distributed::test_support
