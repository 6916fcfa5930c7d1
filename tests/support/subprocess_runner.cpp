#include "tests/support/subprocess_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nuvesta::distributed::test_support {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowSystemError(const std::string& operation) {
  throw std::runtime_error(operation + " failed: " + std::strerror(errno));
}

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

Pipe MakePipe() {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    ThrowSystemError("pipe2");
  }
  return {ends[0], ends[1]};
}

void CloseDescriptor(int& descriptor) {
  if (descriptor >= 0) {
    close(descriptor);
    descriptor = -1;
  }
}

// Writes everything; a child that has closed its input must not kill the test with SIGPIPE, so the
// signal is blocked on this thread and a pending one is consumed.
void WriteAll(int descriptor, std::string_view text) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  while (!text.empty()) {
    const ssize_t written = write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      const timespec noWait{};
      sigtimedwait(&pipeSignal, nullptr, &noWait);
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// What the child does between fork and its body or exec: only descriptor and signal set-up.
void ConnectChildStreams(Pipe& input, Pipe& output, Pipe& error) {
  dup2(input.readEnd, STDIN_FILENO);
  dup2(output.writeEnd, STDOUT_FILENO);
  dup2(error.writeEnd, STDERR_FILENO);
  // A function child never execs: the parent's ends must go, or its input never reaches an end.
  for (Pipe* pipe : {&input, &output, &error}) {
    CloseDescriptor(pipe->readEnd);
    CloseDescriptor(pipe->writeEnd);
  }
  // An ignored or blocked signal would stay so across exec and hide what the child itself sets up.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides) {
      overridden = overridden || key == name;
    }
    if (!overridden) {
      entries.push_back(text);
    }
  }
  for (const auto& [key, value] : overrides) {
    entries.push_back(key + "=" + value);
  }
  return entries;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

class Subprocess::Impl {
 public:
  Impl(const SubprocessOptions& options, const std::function<void(Pipe&, Pipe&, Pipe&)>& child)
      : input_(MakePipe()), output_(MakePipe()), error_(MakePipe()) {
    pid_ = fork();
    if (pid_ < 0) {
      ThrowSystemError("fork");
    }
    if (pid_ == 0) {
      child(input_, output_, error_);
      _exit(127);
    }
    CloseDescriptor(input_.readEnd);
    CloseDescriptor(output_.writeEnd);
    CloseDescriptor(error_.writeEnd);
    reader_ = std::thread([this] { ReadOutput(); });
    WriteStandardInput(options.standardInput);
    if (!options.keepStandardInputOpen) {
      CloseStandardInput();
    }
  }

  ~Impl() {
    if (!exitStatus_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    stopReading_ = true;
    reader_.join();
    CloseDescriptor(input_.writeEnd);
    CloseDescriptor(output_.readEnd);
    CloseDescriptor(error_.readEnd);
  }

  pid_t Pid() const { return pid_; }

  void WriteStandardInput(std::string_view text) {
    if (input_.writeEnd < 0) {
      throw std::logic_error("standard input of the child is closed");
    }
    WriteAll(input_.writeEnd, text);
  }

  void CloseStandardInput() { CloseDescriptor(input_.writeEnd); }

  void SendSignal(int signalNumber) {
    if (!exitStatus_ && kill(pid_, signalNumber) != 0) {
      ThrowSystemError("kill");
    }
  }

  bool WaitForText(bool fromError, std::string_view text, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      const std::string& collected = fromError ? standardError_ : standardOutput_;
      return collected.find(text) != std::string::npos;
    });
  }

  std::string Collected(bool fromError) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fromError ? standardError_ : standardOutput_;
  }

  std::optional<SubprocessResult> WaitForExit(std::chrono::milliseconds deadline) {
    const Clock::time_point end = Clock::now() + deadline;
    while (!exitStatus_) {
      int status = 0;
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        exitStatus_ = status;
        break;
      }
      if (ended < 0 && errno != EINTR) {
        ThrowSystemError("waitpid");
      }
      if (Clock::now() >= end) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A grandchild may hold the pipes open: wait for their ends only until the deadline.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, end, [&] { return outputEnded_; });
    SubprocessResult result;
    result.exited = WIFEXITED(*exitStatus_);
    result.exitCode = result.exited ? WEXITSTATUS(*exitStatus_) : -1;
    result.terminatingSignal = WIFSIGNALED(*exitStatus_) ? WTERMSIG(*exitStatus_) : 0;
    result.standardOutput = standardOutput_;
    result.standardError = standardError_;
    return result;
  }

 private:
  void ReadOutput() {
    std::array<pollfd, 2> descriptors{{{output_.readEnd, POLLIN, 0}, {error_.readEnd, POLLIN, 0}}};
    std::array<std::string*, 2> targets{&standardOutput_, &standardError_};
    int open = 2;
    while (open > 0 && !stopReading_) {
      if (poll(descriptors.data(), descriptors.size(), 50) <= 0) {
        continue;
      }
      for (std::size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i].fd < 0 || descriptors[i].revents == 0) {
          continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t count = read(descriptors[i].fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
          continue;
        }
        if (count <= 0) {
          descriptors[i].fd = -1;
          --open;
          continue;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        targets[i]->append(buffer.data(), static_cast<std::size_t>(count));
        changed_.notify_all();
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    outputEnded_ = true;
    changed_.notify_all();
  }

  Pipe input_;
  Pipe output_;
  Pipe error_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::atomic<bool> stopReading_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string standardOutput_;
  std::string standardError_;
  bool outputEnded_ = false;
  std::thread reader_;
};

Subprocess::Subprocess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subprocess::~Subprocess() = default;

std::unique_ptr<Subprocess> Subprocess::StartProgram(const std::string& program, const SubprocessOptions& options) {
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = EnvironmentWith(options.environment);
  // Everything exec needs is built before fork: the child only rewires descriptors.
  std::vector<char*> argv = PointersTo(arguments);
  std::vector<char*> envp = PointersTo(environment);
  auto child = [&](Pipe& input, Pipe& output, Pipe& error) {
    ConnectChildStreams(input, output, error);
    execve(program.c_str(), argv.data(), envp.data());
    // A table look-up: strerror may take locale locks that another thread of the test held at fork.
    const char* reason = strerrordesc_np(errno);
    (void)!write(STDERR_FILENO, reason, std::strlen(reason));
  };
  return std::unique_ptr<Subprocess>(new Subprocess(std::make_unique<Impl>(options, child)));
}

std::unique_ptr<Subprocess> Subprocess::StartFunction(std::function<int()> body, const SubprocessOptions& options) {
  auto child = [&](Pipe& input, Pipe& output, Pipe& error) {
    ConnectChildStreams(input, output, error);
    for (const auto& [key, value] : options.environment) {
      setenv(key.c_str(), value.c_str(), 1);
    }
    int code = 125;
    try {
      code = body();
    } catch (const std::exception& failure) {
      std::cerr << "uncaught exception: " << failure.what() << "\n";
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
  };
  return std::unique_ptr<Subprocess>(new Subprocess(std::make_unique<Impl>(options, child)));
}

pid_t Subprocess::Pid() const { return impl_->Pid(); }
void Subprocess::WriteStandardInput(std::string_view text) { impl_->WriteStandardInput(text); }
void Subprocess::CloseStandardInput() { impl_->CloseStandardInput(); }
void Subprocess::SendSignal(int signalNumber) { impl_->SendSignal(signalNumber); }

bool Subprocess::WaitForStandardOutput(std::string_view text, std::chrono::milliseconds deadline) {
  return impl_->WaitForText(false, text, deadline);
}

bool Subprocess::WaitForStandardError(std::string_view text, std::chrono::milliseconds deadline) {
  return impl_->WaitForText(true, text, deadline);
}

std::string Subprocess::StandardOutput() const { return impl_->Collected(false); }
std::string Subprocess::StandardError() const { return impl_->Collected(true); }

std::optional<SubprocessResult> Subprocess::WaitForExit(std::chrono::milliseconds deadline) {
  return impl_->WaitForExit(deadline);
}

namespace {

SubprocessResult RunToEnd(Subprocess& process, std::chrono::milliseconds deadline) {
  std::optional<SubprocessResult> result = process.WaitForExit(deadline);
  if (!result) {
    throw std::runtime_error("child process still running after " + std::to_string(deadline.count()) +
                             " ms; output so far: " + process.StandardOutput() + process.StandardError());
  }
  return *result;
}

}  // namespace

bool IsWaitingForInput(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(syscall >> number)) {
    return false;
  }
#ifdef SYS_poll
  if (number == SYS_poll) {
    return true;
  }
#endif
  return number == SYS_read || number == SYS_ppoll;
}

SubprocessResult RunProgram(const std::string& program, const SubprocessOptions& options,
                            std::chrono::milliseconds deadline) {
  return RunToEnd(*Subprocess::StartProgram(program, options), deadline);
}

SubprocessResult RunFunction(std::function<int()> body, const SubprocessOptions& options,
                             std::chrono::milliseconds deadline) {
  return RunToEnd(*Subprocess::StartFunction(std::move(body), options), deadline);
}

}  // namespace nuvesta::distributed::test_support
