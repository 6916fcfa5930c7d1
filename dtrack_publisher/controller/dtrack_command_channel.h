#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How long a channel cut short may spend, from the moment it notices, on sending its remaining commands and
// reading what answers to them arrive.
inline constexpr std::chrono::milliseconds kDTrackCutShortBudget{300};
// In ExchangeInOrder, once a reply is late: how long the controller may take over a reply, from the late command's
// send for the first and from the reply before it for each one after. A controller that has gone is given up after
// this long; one that answers slowly (a measurement's stop may take over a second) gets the time it needs.
inline constexpr std::chrono::milliseconds kDTrackLateReplyWait{1800};

// How one command of ExchangeInOrder ended.
struct DTrackOrderedReply {
  std::optional<std::string> reply;
  // No reply because the controller took too long: this command's reply, or its connect, timed out, or it came
  // after one that did (then it went out without waiting, or not at all when the connection could not take it).
  bool unanswered = false;
  // Whether the command went out; false for an unanswered one whose connect timed out, or that the connection
  // could not take.
  bool sent = true;
};

// The TCP command channel to a DTrack controller: each command goes out as text and a NUL, and its reply is
// read up to the NUL within kDTrackCommandTimeout and kDTrackMaxReplyBytes. The controller answers every command,
// in order. In Exchange, a reply that fails in any way closes the connection, so that a late answer can never be
// taken for the next command's; the next command connects again. ExchangeInOrder instead keeps the connection
// past a late reply and matches the replies still to come to its commands in order.
class DTrackCommandChannel {
 public:
  // Connects at once; IsOpen tells whether that worked.
  DTrackCommandChannel(std::string host, std::uint16_t port);

  bool IsOpen() const { return connection_.has_value(); }
  // Why the last connect gave no connection, for a person: "the TCP connection to <host> port <port> was
  // refused", "<host> did not answer on TCP port <port> within 1000 ms", ...; empty after a connect that worked.
  std::string ConnectFailure() const;

  // The reply, or empty when the command holds a NUL, the host cannot be reached, or the reply is not complete
  // in time or within the cap.
  std::optional<std::string> Exchange(std::string_view command);
  // Exchanges the commands one after the other, in order, until a reply is late (kDTrackCommandTimeout): the
  // commands after it then go out at once on the same connection, without waiting, so that a controller that still
  // reads its channel gets every one of them, and the replies still to come are matched to the commands in order,
  // each within kDTrackLateReplyWait. One entry per command.
  std::vector<DTrackOrderedReply> ExchangeInOrder(const std::vector<std::string>& commands);
  // The last Exchange gave nothing because its connect or its reply took the whole kDTrackCommandTimeout: the
  // controller is silent or out of reach, not merely refusing.
  bool LastExchangeTimedOut() const { return lastExchangeTimedOut_; }

  // Once the flag is raised (a second stop signal during the controller's restore), a wait for a reply ends
  // within 50 ms, and every command from then on, the one whose wait ended included, is sent on one connection
  // without waiting for its reply (Exchange gives nothing): all of it, and reading the replies, within the budget.
  void CutShortWhen(const std::atomic<bool>* flag, std::chrono::milliseconds budget = kDTrackCutShortBudget) {
    cutShort_ = flag;
    cutShortBudget_ = budget;
  }
  // The commands sent or due since the cut, or since a reply was late in ExchangeInOrder, that the controller did
  // not answer with "dtrack2 ok": their replies are read in order for what remains of the budget.
  std::vector<std::string> UnconfirmedCommands();

 private:
  // How a reply that did not come in time leaves the connection.
  enum class LateReply { CloseConnection, KeepAwaiting };

  void Connect(std::chrono::milliseconds timeout);
  bool IsCutShort();
  std::optional<std::string> Exchange(std::string_view command, LateReply lateReply);
  // True when the command went out.
  bool SendUnawaited(std::string_view command);
  void AwaitLateReplies(std::vector<DTrackOrderedReply>& replies, std::size_t firstLate,
                        std::chrono::steady_clock::time_point firstLateSent);
  // pipelined: commands were sent without waiting, so bytes after the reply are the next replies' beginning.
  std::optional<std::string> ReadReply(std::chrono::steady_clock::time_point deadline, bool pipelined);

  std::string host_;
  std::uint16_t port_;
  std::optional<platform::TcpConnection> connection_;
  bool lastExchangeTimedOut_ = false;
  platform::ConnectAttempt lastConnect_ = platform::ConnectAttempt::Failed;
  const std::atomic<bool>* cutShort_ = nullptr;
  std::chrono::milliseconds cutShortBudget_ = kDTrackCutShortBudget;
  std::optional<std::chrono::steady_clock::time_point> cutShortDeadline_;
  std::deque<std::string> awaitingReply_;  // sent without waiting (or late), replies not read yet, in order
  std::string nextReplies_;                // bytes after a reply read of these: the next replies' beginning
  std::vector<std::string> unsent_;        // due after the others, but the connection could not take them
};

}  // namespace nuvesta::distributed::dtrack_publisher
