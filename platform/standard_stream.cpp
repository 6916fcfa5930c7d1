#include "platform/standard_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace nuvesta::distributed::platform {

std::optional<std::size_t> WriteWithin(StandardStream stream, std::string_view bytes,
                                       std::chrono::milliseconds wait) {
  const int descriptor = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  pollfd writable{descriptor, POLLOUT, 0};
  const int ready = ::poll(&writable, 1, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT_MAX)));
  if (ready < 0) {
    return errno == EINTR ? std::optional<std::size_t>(0) : std::nullopt;
  }
  if (ready == 0) {
    return 0;
  }
  if ((writable.revents & (POLLERR | POLLNVAL)) != 0) {
    return std::nullopt;
  }
  // A pipe that polls writable has room for PIPE_BUF bytes, so a write of no more than that does not block.
  const ssize_t written = ::write(descriptor, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
  if (written < 0) {
    return errno == EINTR || errno == EAGAIN ? std::optional<std::size_t>(0) : std::nullopt;
  }
  return static_cast<std::size_t>(written);
}

}  // namespace nuvesta::distributed::platform
