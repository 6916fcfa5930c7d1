#pragma once

#include <chrono>
#include <string>

namespace nuvesta::distributed::platform {

// The operation's text followed by " (error ", the error number in decimal, ": ", the system's text for it and ")",
// for example "bind() failed (error 98: Address already in use)".
std::string SocketErrorText(const std::string& operation, int error);
// Throws std::runtime_error with the SocketErrorText of the current errno. Call it right after the failed call,
// before anything else can change errno.
[[noreturn]] void ThrowSocketError(const std::string& operation);

// Owns one socket descriptor and closes it when destroyed; empty when it holds -1.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(int descriptor) : descriptor_(descriptor) {}
  ~SocketHandle();

  SocketHandle(SocketHandle&& other) noexcept;
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  bool IsValid() const { return descriptor_ >= 0; }
  int Get() const { return descriptor_; }
  void Close();

 private:
  int descriptor_ = -1;
};

enum class ReadinessResult { Ready, TimedOut, Failed };

// Waits until the socket has something to read (data, or the peer's close). A negative time-out counts as zero;
// an interrupted wait reports TimedOut.
ReadinessResult WaitReadable(const SocketHandle& socket, std::chrono::milliseconds timeout);

// Sets an integer socket option; Linux refuses shorter forms of most options (SO_REUSEADDR with one byte
// fails with EINVAL). Throws through ThrowSocketError with the given operation text.
void SetIntegerSocketOption(const SocketHandle& socket, int level, int option, int value, const std::string& operation);

}  // namespace nuvesta::distributed::platform
