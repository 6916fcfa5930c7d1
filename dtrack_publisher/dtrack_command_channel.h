#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tcp_connection.h"

namespace nuvesta::distributed::dtrack_publisher {

inline constexpr std::uint16_t kDTrackCommandPort = 50105;
// How long a connect, and the whole of one reply, may take.
inline constexpr std::chrono::milliseconds kDTrackCommandTimeout{1000};
// The longest reply accepted, its NUL included; the controller's answers are a line each.
inline constexpr std::size_t kDTrackMaxReplyBytes = 4096;

// Collects one reply of the command channel from the pieces in which it arrives: the text up to its NUL.
class DTrackReplyAssembler {
 public:
  enum class Progress { Incomplete, Complete, Overflow };

  explicit DTrackReplyAssembler(std::size_t maxBytes = kDTrackMaxReplyBytes) : maxBytes_(maxBytes) {}

  // Overflow once maxBytes have arrived without a NUL; bytes after the NUL are not part of the reply.
  Progress Append(std::string_view bytes);
  // The reply without its NUL, once Complete.
  const std::string& Reply() const { return reply_; }

 private:
  std::size_t maxBytes_;
  std::string reply_;
  Progress progress_ = Progress::Incomplete;
};

// The TCP command channel to a DTrack controller: each command goes out as text and a NUL, and its reply is
// read up to the NUL within kDTrackCommandTimeout and kDTrackMaxReplyBytes. A reply that fails in any way
// closes the connection, so that a late answer can never be taken for the next command's; the next command
// connects again.
class DTrackCommandChannel {
 public:
  // Connects at once; IsOpen tells whether that worked.
  DTrackCommandChannel(std::string host, std::uint16_t port);

  bool IsOpen() const { return connection_.has_value(); }

  // The reply, or empty when the command holds a NUL, the host cannot be reached, or the reply is not complete
  // in time or within the cap.
  std::optional<std::string> Exchange(std::string_view command);

 private:
  void Connect();
  std::optional<std::string> ReadReply();

  std::string host_;
  std::uint16_t port_;
  std::optional<platform::TcpConnection> connection_;
};

}  // namespace nuvesta::distributed::dtrack_publisher
