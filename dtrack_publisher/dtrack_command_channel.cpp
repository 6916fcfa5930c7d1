#include "dtrack_publisher/dtrack_command_channel.h"

#include <utility>

#include "platform/ipv4_address.h"

namespace nuvesta::distributed::dtrack_publisher {

DTrackReplyAssembler::Progress DTrackReplyAssembler::Append(std::string_view bytes) {
  if (progress_ != Progress::Incomplete) {
    return progress_;
  }
  const std::size_t terminator = bytes.find('\0');
  const std::string_view text = bytes.substr(0, terminator);
  // The NUL counts towards the cap as well.
  const std::size_t room = maxBytes_ - reply_.size();
  const bool fits = terminator == std::string_view::npos ? text.size() < room : text.size() + 1 <= room;
  if (!fits) {
    reply_.clear();
    progress_ = Progress::Overflow;
    return progress_;
  }
  reply_.append(text);
  if (terminator != std::string_view::npos) {
    progress_ = Progress::Complete;
  }
  return progress_;
}

DTrackCommandChannel::DTrackCommandChannel(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {
  Connect();
}

void DTrackCommandChannel::Connect() {
  const std::optional<platform::Ipv4Endpoint> peer =
      platform::ResolveIpv4(host_, port_, platform::SocketKind::Stream);
  if (peer) {
    connection_ = platform::TcpConnection::Connect(*peer, kDTrackCommandTimeout);
  }
}

std::optional<std::string> DTrackCommandChannel::Exchange(std::string_view command) {
  if (command.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!connection_) {
    Connect();
    if (!connection_) {
      return std::nullopt;
    }
  }
  std::string message(command);
  message.push_back('\0');
  std::optional<std::string> reply;
  if (connection_->SendAll(message)) {
    reply = ReadReply();
  }
  if (!reply) {
    connection_.reset();
  }
  return reply;
}

std::optional<std::string> DTrackCommandChannel::ReadReply() {
  const auto deadline = std::chrono::steady_clock::now() + kDTrackCommandTimeout;
  DTrackReplyAssembler assembler;
  while (true) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds::zero() ||
        connection_->WaitReadable(remaining) != platform::ReadinessResult::Ready) {
      return std::nullopt;
    }
    const std::string bytes = connection_->ReceiveSome(kDTrackMaxReplyBytes);
    if (bytes.empty()) {
      return std::nullopt;  // closed by the controller
    }
    switch (assembler.Append(bytes)) {
      case DTrackReplyAssembler::Progress::Complete:
        return assembler.Reply();
      case DTrackReplyAssembler::Progress::Overflow:
        return std::nullopt;
      case DTrackReplyAssembler::Progress::Incomplete:
        break;
    }
  }
}

}  // namespace nuvesta::distributed::dtrack_publisher
