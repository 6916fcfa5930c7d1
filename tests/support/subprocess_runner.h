#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvesta::distributed::test_support {

struct SubprocessOptions {
  // Arguments after the program's own name.
  std::vector<std::string> arguments{};
  // Written to the child's standard input at start (keep it below a pipe's 64 KiB).
  std::string standardInput{};
  // Otherwise standard input is closed once standardInput is written, so the child reads an end.
  bool keepStandardInputOpen = false;
  // Set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> environment{};
};

struct SubprocessResult {
  // True when the child called exit; false when a signal ended it.
  bool exited = false;
  int exitCode = -1;
  int terminatingSignal = 0;
  std::string standardOutput;
  std::string standardError;
};

// A child process with its standard input, output and error on pipes. Its output is collected on one
// reader thread that the object owns; destruction kills a child that still runs, reaps it and joins
// the reader.
class Subprocess {
 public:
  // Starts an executable (a path; no search on PATH).
  static std::unique_ptr<Subprocess> StartProgram(const std::string& program, const SubprocessOptions& options = {});

  // Forks and runs body in the child; its return value becomes the exit code, an escaping exception
  // is printed to standard error and gives 125. Standard streams are flushed before the child exits.
  // Fork before the test starts threads of its own: the child holds only the forking thread.
  // gtest assertions inside body are not seen by the parent: report through the exit code and output.
  static std::unique_ptr<Subprocess> StartFunction(std::function<int()> body, const SubprocessOptions& options = {});

  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const;
  void WriteStandardInput(std::string_view text);
  void CloseStandardInput();
  void SendSignal(int signalNumber);

  // True as soon as the collected standard output (or error) contains text; false at the deadline.
  bool WaitForStandardOutput(std::string_view text, std::chrono::milliseconds deadline);
  bool WaitForStandardError(std::string_view text, std::chrono::milliseconds deadline);
  std::string StandardOutput() const;
  std::string StandardError() const;

  // The child's end and all its output; empty when it still runs at the deadline (it keeps running).
  std::optional<SubprocessResult> WaitForExit(std::chrono::milliseconds deadline);

  class Impl;

 private:
  explicit Subprocess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the main thread of the process is blocked in read(), poll() or ppoll(), as a child waiting for its
// input is.
bool IsWaitingForInput(pid_t pid);

// Runs to the end; a child still running at the deadline is killed and std::runtime_error thrown.
SubprocessResult RunProgram(const std::string& program, const SubprocessOptions& options,
                            std::chrono::milliseconds deadline);
SubprocessResult RunFunction(std::function<int()> body, const SubprocessOptions& options,
                             std::chrono::milliseconds deadline);

}  // namespace nuvesta::distributed::test_support
