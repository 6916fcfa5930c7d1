#include "dtrack_publisher/controller/dtrack_command_channel.h"

#include <algorithm>
#include <utility>

#include "platform/ipv4_address.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

// How often a wait for a reply looks whether the channel was cut short.
constexpr std::chrono::milliseconds kCutShortCheck{50};

}  // namespace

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
  Connect(kDTrackCommandTimeout);
}

void DTrackCommandChannel::Connect(std::chrono::milliseconds timeout) {
  const std::optional<platform::Ipv4Endpoint> peer =
      platform::ResolveIpv4(host_, port_, platform::SocketKind::Stream);
  if (!peer) {
    lastConnect_ = platform::ConnectAttempt::Unresolved;
  } else if (timeout > std::chrono::milliseconds::zero()) {
    connection_ = platform::TcpConnection::Connect(*peer, timeout, &lastConnect_);
    nextReplies_.clear();
  }
}

std::string DTrackCommandChannel::ConnectFailure() const {
  const std::string port = std::to_string(port_);
  switch (lastConnect_) {
    case platform::ConnectAttempt::Accepted:
      return {};
    case platform::ConnectAttempt::Refused:
      return "the TCP connection to " + host_ + " port " + port + " was refused";
    case platform::ConnectAttempt::NoAnswer:
      return host_ + " did not answer on TCP port " + port + " within " +
             std::to_string(kDTrackCommandTimeout.count()) + " ms";
    case platform::ConnectAttempt::Unresolved:
      return host_ + " does not resolve to an IPv4 address";
    case platform::ConnectAttempt::Failed:
      break;
  }
  return "could not connect to " + host_ + " on TCP port " + port;
}

bool DTrackCommandChannel::IsCutShort() {
  if (!cutShortDeadline_ && cutShort_ != nullptr && cutShort_->load()) {
    cutShortDeadline_ = std::chrono::steady_clock::now() + cutShortBudget_;
  }
  return cutShortDeadline_.has_value();
}

std::optional<std::string> DTrackCommandChannel::Exchange(std::string_view command) {
  return Exchange(command, LateReply::CloseConnection);
}

std::optional<std::string> DTrackCommandChannel::Exchange(std::string_view command, LateReply lateReply) {
  lastExchangeTimedOut_ = false;
  if (command.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (IsCutShort()) {
    SendUnawaited(command);
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto timedOut = [&] { return std::chrono::steady_clock::now() - start >= kDTrackCommandTimeout; };
  if (!connection_) {
    Connect(kDTrackCommandTimeout);
    if (!connection_) {
      lastExchangeTimedOut_ = timedOut();
      return std::nullopt;
    }
  }
  std::string message(command);
  message.push_back('\0');
  std::optional<std::string> reply;
  const bool sent = connection_->SendAll(message);
  if (sent) {
    reply = ReadReply(std::chrono::steady_clock::now() + kDTrackCommandTimeout, false);
  }
  if (!reply && sent && lateReply == LateReply::KeepAwaiting && !IsCutShort() && timedOut()) {
    awaitingReply_.emplace_back(command);  // its reply may still come, ahead of those of the commands after it
    lastExchangeTimedOut_ = true;
    return reply;
  }
  if (!reply) {
    connection_.reset();
    if (IsCutShort()) {
      SendUnawaited(command);  // on a fresh connection, so that no late reply is taken for another command's
    } else {
      lastExchangeTimedOut_ = timedOut();
    }
  }
  return reply;
}

std::vector<DTrackOrderedReply> DTrackCommandChannel::ExchangeInOrder(const std::vector<std::string>& commands) {
  std::vector<DTrackOrderedReply> replies(commands.size());
  std::optional<std::size_t> firstLate;
  std::chrono::steady_clock::time_point firstLateSent;
  for (std::size_t index = 0; index < commands.size(); ++index) {
    if (firstLate) {
      replies[index].sent = SendUnawaited(commands[index]);
      replies[index].unanswered = true;
      continue;
    }
    const auto sent = std::chrono::steady_clock::now();
    const std::size_t awaitedBefore = awaitingReply_.size();
    replies[index].reply = Exchange(commands[index], LateReply::KeepAwaiting);
    if (lastExchangeTimedOut_) {
      firstLate = index;
      firstLateSent = sent;
      replies[index].unanswered = true;
      replies[index].sent = awaitingReply_.size() > awaitedBefore;  // else its connect, or its send, took the time-out
    }
  }
  if (firstLate) {
    AwaitLateReplies(replies, *firstLate, firstLateSent);
  }
  return replies;
}

void DTrackCommandChannel::AwaitLateReplies(std::vector<DTrackOrderedReply>& replies, std::size_t firstLate,
                                            std::chrono::steady_clock::time_point firstLateSent) {
  // awaitingReply_ holds the late commands that went out, in order, from replies[firstLate] on.
  auto deadline = firstLateSent + kDTrackLateReplyWait;
  for (std::size_t index = firstLate; !awaitingReply_.empty(); ++index) {
    std::optional<std::string> reply = connection_ ? ReadReply(deadline, true) : std::nullopt;
    if (!reply) {
      if (!IsCutShort()) {
        // Given up: a reply that comes after all must not be read as another command's.
        connection_.reset();
        unsent_.insert(unsent_.begin(), awaitingReply_.begin(), awaitingReply_.end());
        awaitingReply_.clear();
      }
      return;  // when cut short, UnconfirmedCommands reads on within the cut's budget
    }
    replies[index] = DTrackOrderedReply{std::move(reply), false};
    awaitingReply_.pop_front();
    deadline = std::chrono::steady_clock::now() + kDTrackLateReplyWait;
  }
  nextReplies_.clear();  // every command has its reply: anything after them is not the controller's to send
}

bool DTrackCommandChannel::SendUnawaited(std::string_view command) {
  // Replies come in the order of the commands on one connection: after a failed send, nothing more goes out. Only
  // a cut connects anew, within its budget; after a late reply, the connection that has it is the only one.
  if (!connection_ && unsent_.empty() && awaitingReply_.empty() && cutShortDeadline_) {
    Connect(std::chrono::duration_cast<std::chrono::milliseconds>(*cutShortDeadline_ -
                                                                  std::chrono::steady_clock::now()));
  }
  std::string message(command);
  message.push_back('\0');
  if (connection_ && unsent_.empty() && connection_->SendAll(message)) {
    awaitingReply_.emplace_back(command);
    return true;
  }
  connection_.reset();
  unsent_.emplace_back(command);
  return false;
}

std::vector<std::string> DTrackCommandChannel::UnconfirmedCommands() {
  std::vector<std::string> unconfirmed;
  while (!awaitingReply_.empty()) {
    const std::optional<std::string> reply =
        connection_ && cutShortDeadline_ ? ReadReply(*cutShortDeadline_, true) : std::nullopt;
    if (!reply) {
      break;
    }
    if (*reply != "dtrack2 ok") {
      unconfirmed.push_back(awaitingReply_.front());
    }
    awaitingReply_.pop_front();
  }
  unconfirmed.insert(unconfirmed.end(), awaitingReply_.begin(), awaitingReply_.end());
  unconfirmed.insert(unconfirmed.end(), unsent_.begin(), unsent_.end());
  awaitingReply_.clear();
  unsent_.clear();
  return unconfirmed;
}

std::optional<std::string> DTrackCommandChannel::ReadReply(std::chrono::steady_clock::time_point deadline,
                                                           bool pipelined) {
  DTrackReplyAssembler assembler;
  const bool cutShortAlready = cutShortDeadline_.has_value();
  while (true) {
    std::string bytes;
    if (pipelined && !nextReplies_.empty()) {
      bytes.swap(nextReplies_);
    } else {
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (remaining <= std::chrono::milliseconds::zero() || (!cutShortAlready && IsCutShort())) {
        nextReplies_ = assembler.Reply();  // what came of the reply so far, for a wait that goes on reading it
        return std::nullopt;
      }
      const platform::ReadinessResult readiness = connection_->WaitReadable(std::min(remaining, kCutShortCheck));
      if (readiness == platform::ReadinessResult::TimedOut) {
        continue;
      }
      if (readiness == platform::ReadinessResult::Failed) {
        return std::nullopt;
      }
      bytes = connection_->ReceiveSome(kDTrackMaxReplyBytes);
      if (bytes.empty()) {
        return std::nullopt;  // closed by the controller
      }
    }
    switch (assembler.Append(bytes)) {
      case DTrackReplyAssembler::Progress::Complete:
        // Commands sent without waiting have their replies arrive together; one at a time, anything after the
        // reply is not the controller's to send.
        if (pipelined) {
          nextReplies_ = bytes.substr(bytes.find('\0') + 1);
        }
        return assembler.Reply();
      case DTrackReplyAssembler::Progress::Overflow:
        return std::nullopt;
      case DTrackReplyAssembler::Progress::Incomplete:
        break;
    }
  }
}

}  // namespace nuvesta::distributed::dtrack_publisher
