#include "platform/console_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace nuvesta::distributed::platform {
namespace {

// A pipe that nobody reads: the stop writes one byte into it, and from then on it stays readable for every wait.
// Namespace-scope atomics are constant-initialised, so the signal handler never meets a guarded initialisation.
std::atomic<int> stopReadEnd{-1};
std::atomic<int> stopWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the stop descriptor is read in a signal handler");

enum class InputWait { Readable, Stopped, Failed };

InputWait WaitForInputOrStop() {
  while (true) {
    std::array<pollfd, 2> waits{{{STDIN_FILENO, POLLIN, 0}, {stopReadEnd.load(), POLLIN, 0}}};
    if (poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return InputWait::Failed;
    }
    if (waits[1].revents != 0) {
      return InputWait::Stopped;
    }
    if ((waits[0].revents & POLLNVAL) != 0) {
      return InputWait::Failed;
    }
    if (waits[0].revents != 0) {
      return InputWait::Readable;
    }
  }
}

class StopAwareInputBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    const ssize_t count = ReadUnlessStopped();
    if (count <= 0) {
      return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Reads only once the wait says input is there, so read() itself does not block; should another reader of
  // the same input take it first, the stop signal still ends that read with EINTR and the wait sees the stop.
  ssize_t ReadUnlessStopped() {
    while (WaitForInputOrStop() == InputWait::Readable) {
      const ssize_t count = read(STDIN_FILENO, buffer_.data(), buffer_.size());
      if (count >= 0 || (errno != EINTR && errno != EAGAIN)) {
        return count;
      }
    }
    return 0;
  }

  std::array<char, 4096> buffer_{};
};

}  // namespace

void MakeStandardInputStopAware() {
  if (stopWriteEnd.load() >= 0) {
    return;
  }
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    throw std::runtime_error(std::string("pipe2 for the stop of standard input failed: ") + std::strerror(error));
  }
  stopReadEnd.store(ends[0]);
  stopWriteEnd.store(ends[1]);
  static StopAwareInputBuffer buffer;
  std::cin.rdbuf(&buffer);
}

void EndStandardInputForStop() {
  const int descriptor = stopWriteEnd.load();
  if (descriptor < 0) {
    return;
  }
  const int savedError = errno;
  const char stop = 1;
  (void)!write(descriptor, &stop, 1);
  errno = savedError;
}

}  // namespace nuvesta::distributed::platform
