#include "platform/socket_handle.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/posix_socket_helpers.h"

namespace nuvesta::distributed::platform {

std::string SocketErrorText(const std::string& operation, int error) {
  return operation + " (error " + std::to_string(error) + ": " + std::system_category().message(error) + ")";
}

void ThrowSocketError(const std::string& operation) {
  const int error = errno;
  throw std::runtime_error(SocketErrorText(operation, error));
}

SocketHandle::~SocketHandle() { Close(); }

SocketHandle::SocketHandle(SocketHandle&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

void SocketHandle::Close() {
  if (descriptor_ >= 0) {
    ::close(std::exchange(descriptor_, -1));
  }
}

ReadinessResult WaitReadable(const SocketHandle& socket, std::chrono::milliseconds timeout) {
  pollfd entry{socket.Get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, ToPollTimeout(timeout));
  if (ready < 0) {
    return errno == EINTR ? ReadinessResult::TimedOut : ReadinessResult::Failed;
  }
  if (ready == 0) {
    return ReadinessResult::TimedOut;
  }
  // A closed peer shows as POLLIN (a read then returns 0) or POLLHUP; both are worth a read.
  return (entry.revents & (POLLIN | POLLHUP)) != 0 ? ReadinessResult::Ready : ReadinessResult::Failed;
}

void SetIntegerSocketOption(const SocketHandle& socket, int level, int option, int value,
                            const std::string& operation) {
  if (::setsockopt(socket.Get(), level, option, &value, sizeof value) != 0) {
    ThrowSocketError(operation);
  }
}

}  // namespace nuvesta::distributed::platform
