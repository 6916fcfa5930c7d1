#include "web/server/server_websocket_session.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/limits.h"
#include "web/receive_buffer.h"
#include "web/server/connection_executor.h"
#include "web/server/server_router.h"
#include "web/server/server_websocket_impl.h"

namespace nuvesta::distributed::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kTryAgainLater = 1013;

// The base64 of 16 bytes: 22 characters of its alphabet and the padding "==".
bool IsBase64Of16Bytes(std::string_view key) {
  const auto inAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  return key.size() == 24 && key.ends_with("==") && std::all_of(key.begin(), key.end() - 2, inAlphabet);
}

// The upgrade request as Beast reads it. Beast refuses a missing key, and one too long for its buffer, but takes any
// other, where RFC 6455 (4.2.1) asks for the base64 of 16 bytes: such a key reaches Beast too long, so that it
// refuses the handshake as it refuses every other faulty one (400, "Sec-WebSocket-Key field is invalid").
http::request<http::empty_body> ToUpgradeMessage(const HttpServerRequest& request) {
  constexpr std::size_t kLongerThanAnyKey = 25;
  http::request<http::empty_body> message(http::verb::get, request.Target(), 11);
  for (const auto& [name, value] : request.Headers()) {
    message.insert(name, value);
  }
  const auto key = message.find(http::field::sec_websocket_key);
  if (key != message.end() && !IsBase64Of16Bytes(key->value())) {
    message.set(http::field::sec_websocket_key, std::string(kLongerThanAnyKey, '-'));
  }
  return message;
}

// Two of Beast's own writes are mended on their way out (null: the write goes as it is). Its upgrade answer names the
// library and its version in a Server field that it adds after every decorator, where the server's HTTP answers name
// none: the field is dropped. And it takes a close code from 5000 up from a peer, though no endpoint may send one, and
// echoes it: that echo leaves as 1002 (protocol error), as Beast answers every other code that a peer may not send.
template <typename Buffers>
std::shared_ptr<const std::string> MendedWrite(const Buffers& buffers) {
  constexpr unsigned char kFinalClose = 0x88;
  constexpr unsigned kFirstCodeNoOneMaySend = 5000;
  std::string bytes(beast::buffer_bytes(buffers), '\0');
  net::buffer_copy(net::buffer(bytes), buffers);
  if (bytes.starts_with("HTTP/")) {
    const std::size_t field = bytes.find("\r\nServer: ");
    if (field == std::string::npos || field > bytes.find("\r\n\r\n")) {
      return nullptr;
    }
    bytes.erase(field, bytes.find("\r\n", field + 2) - field);
    return std::make_shared<const std::string>(std::move(bytes));
  }
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != kFinalClose ||
      static_cast<unsigned char>(bytes[2]) * 256u + static_cast<unsigned char>(bytes[3]) < kFirstCodeNoOneMaySend) {
    return nullptr;
  }
  return std::make_shared<const std::string>(std::string{static_cast<char>(kFinalClose), 2,
                                                         static_cast<char>(kProtocolError >> 8),
                                                         static_cast<char>(kProtocolError & 0xFF)});
}

// The session's TCP stream. The session's messages leave from their own shared bytes, header and payload, without a
// copy: all that has queued in one gathered write (sendmsg over their buffers) as far as the socket takes it at once,
// the rest in gathered writes of later turns of the server's turn queue, each once the socket takes more. Beast
// writes only the control frames (pongs, pings, the close frame) through async_write_some; one that comes while the
// socket is busy waits for it. Bytes leave in the order they were written. Used on the session's executor only.
class FrameStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using SentHandler = std::function<void(beast::error_code)>;

  FrameStream(tcp::socket socket, std::shared_ptr<TurnQueue> turns)
      : next_(std::move(socket)), turns_(std::move(turns)) {
    beast::error_code ignored;
    next_.socket().non_blocking(true, ignored);
  }

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bytes) {
          if (auto mended = MendedWrite(bytes)) {
            const std::size_t size = beast::buffer_bytes(bytes);
            const net::const_buffer replaced(mended->data(), mended->size());
            WriteControl(replaced, [mended, size, handler = std::move(handler)](beast::error_code error,
                                                                             std::size_t) mutable {
              handler(error, error ? 0 : size);
            });
            return;
          }
          WriteControl(bytes, std::move(handler));
        },
        token, buffers);
  }

  // Writes the frames, in order, as far as the socket takes them now: true when all has left. Otherwise call
  // SendRest, and keep the frames alive and unchanged until its handler has run.
  bool SendAtOnce(const std::vector<ServerWebSocketFramePtr>& frames) {
    buffers_.clear();
    for (const ServerWebSocketFramePtr& frame : frames) {
      buffers_.emplace_back(frame->Header().data(), frame->Header().size());
      buffers_.emplace_back(frame->Payload().data(), frame->Payload().size());
    }
    written_ = 0;
    error_ = {};
    return !socketBusy_ && WriteSome();
  }

  // Sends what SendAtOnce left; the handler runs once all has left, or with the error that stopped it. The handler
  // keeps the stream alive until then.
  void SendRest(const SentHandler& handler) {
    if (socketBusy_) {
      afterSend_.push_back([this, handler](beast::error_code error) {
        if (error) {
          handler(error);
        } else if (WriteSome()) {
          handler({});
        } else {
          SendRest(handler);
        }
      });
      return;
    }
    if (error_) {
      net::post(get_executor(), [handler, error = error_] { handler(error); });
      return;
    }
    socketBusy_ = true;
    WriteWhenWritable(handler);
  }

 private:
  // The most buffers one system call takes (IOV_MAX).
  static constexpr std::size_t kMaxBuffersPerWrite = 1024;

  // Writes on from written_ until all has left (true), the socket takes no more, or it fails (error_).
  bool WriteSome() {
    std::array<iovec, kMaxBuffersPerWrite> vectors;
    std::size_t first = 0;
    std::size_t skip = written_;
    // Skips the buffers that have left already.
    while (first < buffers_.size() && skip >= buffers_[first].size()) {
      skip -= buffers_[first].size();
      ++first;
    }
    while (first < buffers_.size()) {
      std::size_t count = 0;
      std::size_t bytes = 0;
      for (std::size_t index = first; index < buffers_.size() && count < vectors.size(); ++index, ++count) {
        const auto* data = static_cast<const char*>(buffers_[index].data());
        const std::size_t offset = index == first ? skip : 0;
        vectors[count] = iovec{const_cast<char*>(data + offset), buffers_[index].size() - offset};
        bytes += vectors[count].iov_len;
      }
      msghdr message{};
      message.msg_iov = vectors.data();
      message.msg_iovlen = count;
      const ssize_t sent = ::sendmsg(next_.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          error_ = beast::error_code(errno, net::error::get_system_category());
        }
        return false;
      }
      written_ += static_cast<std::size_t>(sent);
      if (static_cast<std::size_t>(sent) < bytes) {
        return false;
      }
      first += count;
      skip = 0;
    }
    return true;
  }

  // Once the socket takes more, writes on in a turn of the turn queue: the writes of many sockets that become
  // writable together are spread over turns, with the server's other work between them.
  void WriteWhenWritable(const SentHandler& handler) {
    next_.socket().async_wait(tcp::socket::wait_write, [this, handler](beast::error_code error) {
      if (error) {
        EndSend(error, handler);
        return;
      }
      // The handler keeps the stream alive until the step has run.
      turns_->Add([this, handler] { net::dispatch(get_executor(), [this, handler] { WriteInTurn(handler); }); });
    });
  }

  void WriteInTurn(const SentHandler& handler) {
    if (WriteSome()) {
      EndSend({}, handler);
    } else if (error_) {
      EndSend(error_, handler);
    } else {
      WriteWhenWritable(handler);
    }
  }

  template <typename Buffers, typename Handler>
  void WriteControl(const Buffers& buffers, Handler handler) {
    if (!socketBusy_) {
      Send(buffers, [handler = std::move(handler), size = beast::buffer_bytes(buffers)](
                        beast::error_code error) mutable { handler(error, error ? 0 : size); });
      return;
    }
    auto waiting = std::make_shared<Handler>(std::move(handler));
    afterSend_.push_back([this, buffers, waiting](beast::error_code error) {
      if (error) {
        (*waiting)(error, 0);
      } else {
        WriteControl(buffers, std::move(*waiting));
      }
    });
  }

  // Writes the buffers asynchronously. Writes waiting for the socket go next, ahead of what the handler queues, so a
  // control frame is never held back by a stream of messages.
  template <typename Buffers, typename Handler>
  void Send(const Buffers& buffers, Handler handler) {
    socketBusy_ = true;
    net::async_write(next_, buffers,
                     [this, handler = std::move(handler)](beast::error_code error, std::size_t) mutable {
                       EndSend(error, handler);
                     });
  }

  // The socket is free again: the writes waiting for it go first, then the handler of the write that ended.
  template <typename Handler>
  void EndSend(const beast::error_code& error, Handler& handler) {
    socketBusy_ = false;
    std::vector<SentHandler> waiting;
    waiting.swap(afterSend_);
    for (const auto& resume : waiting) {
      resume(error);
    }
    handler(error);
  }

  next_layer_type next_;
  const std::shared_ptr<TurnQueue> turns_;
  // The frames of the write under way, header and payload each; written_ bytes of them have left.
  std::vector<net::const_buffer> buffers_;
  std::size_t written_ = 0;
  beast::error_code error_;
  std::vector<SentHandler> afterSend_;
  bool socketBusy_ = false;
};

// The WebSocket stream tears its frame stream down as it would the TCP stream beneath.
template <typename Handler>
void async_teardown(beast::role_type role, FrameStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Received messages that the controller has not handled yet. Shared with the handler threads, which count a
// message off once handled and resume a read that waits for room.
struct UnhandledMessages {
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> readWaiting{false};

  bool HasRoom() const {
    return messages.load() < limits::kMaxUnhandledWebSocketMessages &&
           bytes.load() < limits::kMaxUnhandledWebSocketBytes;
  }
};

// A refused handshake (400, or 426 for another protocol version) answers like every other error: a JSON error
// body, with the post-handling advice applied (CORS headers).
void AnswerRefusedHandshake(const ServerContext& context, const HttpServerRequest& request,
                            websocket::response_type& answer) {
  const int status = static_cast<int>(answer.result_int());
  const bool otherVersion = answer.result() == http::status::upgrade_required;
  HttpServerResponse response =
      MakeErrorResponse(status, otherVersion ? "UpgradeRequired" : "BadRequest",
                        answer.body() + ".");
  context.router.AdviseOwnAnswer(request, response);
  answer.result(static_cast<unsigned>(response.Status()));
  for (const auto& [name, value] : response.Headers()) {
    answer.set(name, value);
  }
  answer.body() = response.Body();
  answer.prepare_payload();
}

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, HttpServerRequestPtr upgradeRequest,
                   std::shared_ptr<IWebSocketController> controller, std::shared_ptr<ServerContext> context,
                   ConnectionSlot slot)
      : stream_(std::move(socket), context->turns),
        parked_(stream_.get_executor()),
        closeTimer_(stream_.get_executor()),
        messageTimer_(stream_.get_executor()),
        sendTimer_(stream_.get_executor()),
        upgradeRequest_(std::move(upgradeRequest)),
        upgradeMessage_(ToUpgradeMessage(*upgradeRequest_)),
        messagesNeverBlock_(context->router.UpgradeNeverBlocks(*upgradeRequest_)),
        controller_(std::move(controller)),
        context_(std::move(context)),
        slot_(std::move(slot)),
        hold_(context_->receiveBudget) {}

  void Start() {
    // The writer's wake, for whichever thread queues a message.
    auto state = std::make_unique<ServerWebSocketConnection::Impl>(
        controller_, std::make_shared<SerialTaskQueue>(context_->handlers),
        OnSessionFromAnyThread(&WebSocketSession::OnWake), context_->sendBudget, context_->runHeldSteps);
    state_ = state.get();
    connection_ = std::make_shared<ServerWebSocketConnection>(std::move(state));
    resumeRead_ = OnSessionFromAnyThread(&WebSocketSession::ReadIfRoom);
    readInTurn_ = InTurn(&WebSocketSession::Read);
    writeDelayedInTurn_ = InTurn(&WebSocketSession::WriteDelayed);
    finishInTurn_ = InTurn(&WebSocketSession::Finish);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

 private:
  // A function for other threads that runs member on this session's executor in a turn of the turn queue (which
  // runs nothing once the server's network has stopped), while the session lives: the wakes of thousands of sockets
  // at once (the readers of a stream closed together) are spread over turns. A wake handed over with others
  // (HeldNetworkSteps) runs in a turn already and, with one network thread, runs member there at once: the wakes of
  // one envelope's readers then cost one turn of the network thread together rather than one turn each.
  std::function<void()> OnSessionFromAnyThread(void (WebSocketSession::*member)()) {
    return [inTurn = InTurn(member), turns = context_->turns] {
      if (HeldNetworkSteps::TakeTurnInPlace()) {
        (*inTurn)();
      } else {
        turns->Add(inTurn);
      }
    };
  }

  // A step of the turn queue that runs member on this session's executor (at once, with one network thread) while
  // the session lives.
  TurnQueue::Step InTurn(void (WebSocketSession::*member)()) {
    return std::make_shared<const std::function<void()>>([session = weak_from_this(), member] {
      if (auto self = session.lock()) {
        net::dispatch(self->stream_.get_executor(), [self, member] { ((*self).*member)(); });
      }
    });
  }

  // The controller takes the connection before the upgrade is answered: a stream's reader is subscribed by the time
  // its client sees the 101, and gets an envelope published right after it.
  void Accept() {
    // The session lives inside the I/O context, waiting on this timer, until it finishes.
    parked_.expires_at(net::steady_timer::time_point::max());
    parked_.async_wait([self = shared_from_this()](beast::error_code) {});
    context_->webSockets.Add(connection_, state_);
    state_->Open(connection_, upgradeRequest_, OnSessionFromAnyThread(&WebSocketSession::AnswerUpgrade));
  }

  void AnswerUpgrade() {
    if (finished_) {
      return;
    }
    beast::get_lowest_layer(stream_).expires_never();
    // Keep-alive pings: browsers answer them but never send any, so a reader of a quiet stream stays connected.
    stream_.set_option(
        websocket::stream_base::timeout{limits::kWebSocketHandshakeTimeout, context_->capacity.webSocketIdleTimeout,
                                        true});
    stream_.read_message_max(limits::kMaxWebSocketMessageBytes);
    stream_.set_option(websocket::stream_base::decorator(
        [request = upgradeRequest_, context = context_](websocket::response_type& answer) {
          if (answer.result() != http::status::switching_protocols) {
            AnswerRefusedHandshake(*context, *request, answer);
          }
        }));
    stream_.async_accept(upgradeMessage_,
                         [self = shared_from_this()](beast::error_code error) { self->OnAccepted(error); });
  }

  void OnAccepted(const beast::error_code& error) {
    if (error) {
      Finish();
      return;
    }
    upgraded_ = true;
    Read();
    OnWake();  // sends what the controller queued while the upgrade was answered
  }

  // Reads a message piece by piece into a buffer that grows only once the receive budget covers it. A piece is at
  // most limits::kMaxBytesPerRead, and the pieces after a message's first, like what is read to be dropped, are read
  // in turns of the turn queue: a peer that keeps sending gets one piece a turn, as the others do.
  void Read() {
    if (finished_) {
      return;
    }
    if (!refused_ && !MakeReadRoom(readBuffer_, hold_)) {
      RefuseMessage(kTryAgainLater, "server busy");
    }
    if (refused_) {
      EmptyReadBuffer(readBuffer_, *context_->receiveBudget);  // what arrives until the peer answers the close is dropped
      MakeReadRoom(readBuffer_, hold_);
    }
    stream_.async_read_some(readBuffer_, std::min(ReadRoom(readBuffer_), limits::kMaxBytesPerRead),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->OnReadSome(error);
                            });
  }

  void ReadInLaterTurn() { context_->turns->Add(readInTurn_); }

  // Reads on while the controller's backlog has room; past it the next read waits for the handlers, so a fast
  // sender meets TCP back-pressure instead of filling the server's memory.
  void ReadIfRoom() {
    if (unhandled_->HasRoom()) {
      Read();
      return;
    }
    unhandled_->readWaiting = true;
    // A handler that finished between the check and the flag saw no waiting read: look again.
    if (unhandled_->HasRoom() && unhandled_->readWaiting.exchange(false)) {
      Read();
    }
  }

  // Called by a handler thread once the controller has handled a message; the message's share of the receive
  // budget goes back then too.
  static std::function<void()> CountOffWhenHandled(std::shared_ptr<UnhandledMessages> unhandled, std::size_t bytes,
                                                   std::shared_ptr<BudgetHold> hold,
                                                   std::function<void()> resumeRead) {
    return [unhandled = std::move(unhandled), bytes, hold = std::move(hold), resumeRead = std::move(resumeRead)] {
      hold->Release();
      unhandled->bytes -= bytes;
      --unhandled->messages;
      if (unhandled->readWaiting.exchange(false)) {
        resumeRead();
      }
    };
  }

  void OnReadSome(const beast::error_code& error) {
    if (error) {
      Finish();
      return;
    }
    if (refused_) {
      ReadInLaterTurn();
      return;
    }
    if (!stream_.is_message_done()) {
      if (!messageBegun_) {
        BeginMessage();
      }
      ReadInLaterTurn();
      return;
    }
    if (std::exchange(messageBegun_, false)) {
      messageTimer_.cancel();
    }
    OnMessage();
  }

  // From its first bytes on, a message must be complete within the completion time-out. A message that arrives
  // whole in its first read, as a pose envelope does, needs no timer: arming and cancelling one would cost two
  // more completions on the network thread for every envelope.
  void BeginMessage() {
    messageBegun_ = true;
    messageTimer_.expires_after(context_->capacity.messageCompletionTimeout);
    messageTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error && self->messageBegun_ && !self->refused_) {
        self->RefuseMessage(kPolicyViolation, "message not completed in time");
      }
    });
  }

  // Closes the connection over a message that it may not finish. The bytes the message holds no longer count; the
  // next read completion drops them (a read may be under way into the buffer now).
  void RefuseMessage(std::uint16_t code, const std::string& reason) {
    refused_ = true;
    messageTimer_.cancel();
    hold_.Release();
    state_->Shutdown(code, reason);
  }

  void OnMessage() {
    std::string message = beast::buffers_to_string(readBuffer_.data());
    EmptyReadBuffer(readBuffer_, *context_->receiveBudget);
    const WebSocketMessageType type = stream_.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
    const std::size_t bytes = message.size();
    ++unhandled_->messages;
    unhandled_->bytes += bytes;
    // A small message of a controller that never blocks (an envelope published on a stream socket) is handled here,
    // as a small request of a route that never blocks is: two thread switches fewer per message.
    state_->Deliver(connection_, std::move(message), type,
                    CountOffWhenHandled(unhandled_, bytes, hold_.Hand(), resumeRead_),
                    messagesNeverBlock_ && bytes <= limits::kMaxBodyBytesHandledOnNetworkThread);
    ReadIfRoom();
  }

  void OnWake() {
    if (finished_ || !upgraded_) {
      return;
    }
    if (!closeTimerStarted_ && state_->ShutdownRequested()) {
      StartCloseTimer();
    }
    if (writing_ || sendDelayed_) {
      return;
    }
    WriteWhenDue();
  }

  // Writes at once when the last send was long enough ago; otherwise at the end of the interval (which stretches
  // while the server sends fast, see WebSocketSendPace), so that messages coming faster than it leave together.
  // Whoever queued them, an HTTP publisher waiting for its answer included: every write to a reader that waits for
  // data costs a wake of its thread, and at thousands of messages a second to many readers those wakes, one per
  // message and reader, would be most of the network thread's work. The sockets of a busy stream come due together,
  // so a due write waits for a turn of the turn queue.
  void WriteWhenDue() {
    const auto due = lastSendAt_ + context_->sendPace.Interval();
    if (net::steady_timer::clock_type::now() >= due) {
      WriteNext();
      return;
    }
    sendDelayed_ = true;
    sendTimer_.expires_at(std::chrono::ceil<limits::WebSocketSendStep>(due));
    sendTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (error) {
        self->sendDelayed_ = false;
        return;
      }
      self->context_->turns->Add(self->writeDelayedInTurn_);
    });
  }

  void WriteDelayed() {
    sendDelayed_ = false;
    if (!finished_) {
      WriteNext();
    }
  }

  // Writes all that has queued in one gathered write, from the messages' shared bytes; with nothing queued, the close
  // frame once it is asked for. The bytes stay counted in the send queue until they have left. What queues while a
  // write is under way waits for the next turn.
  void WriteNext() {
    if (const std::optional<ServerWebSocketConnection::Impl::Close> close = state_->TakeWriteStep(batch_)) {
      WriteClose(*close);
      return;
    }
    if (batch_.empty()) {
      return;  // the writer sleeps until the next wake
    }
    for (const ServerWebSocketFramePtr& frame : batch_) {
      batchBytes_ += frame->Payload().size();
    }
    if (!stream_.is_open()) {
      // A close handshake is under way: no message may follow its close frame.
      OnBatchSent();
      return;
    }
    lastSendAt_ = net::steady_timer::clock_type::now();
    context_->sendPace.Count(batch_.size(), lastSendAt_);
    FrameStream& socket = stream_.next_layer();
    if (socket.SendAtOnce(batch_)) {
      OnBatchSent();
      return;
    }
    writing_ = true;
    socket.SendRest([self = shared_from_this()](beast::error_code error) { self->OnSent(error); });
  }

  void OnSent(const beast::error_code& error) {
    if (error) {
      Finish();
      return;
    }
    writing_ = false;
    OnBatchSent();
  }

  // Lets the batch go and counts its bytes off; a turn for what has queued meanwhile comes when it is due.
  void OnBatchSent() {
    const std::size_t frames = batch_.size();
    // A batch that a reader far behind had piled up gives its room back.
    if (batch_.capacity() > kKeptBatchCapacity) {
      std::vector<ServerWebSocketFramePtr>().swap(batch_);
    } else {
      batch_.clear();
    }
    const bool idle = state_->FinishWrite(frames, std::exchange(batchBytes_, 0));
    if (!idle && !finished_) {
      WriteWhenDue();
    }
  }

  void WriteClose(const ServerWebSocketConnection::Impl::Close& close) {
    writing_ = true;
    websocket::close_reason reason(close.code);
    reason.reason = close.reason;
    stream_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->Finish(); });
  }

  // Bounds the close handshake, queued messages included, whatever the peer does. The sockets closed together (the
  // readers of a stream, overloaded together) reach their time together, so each one ends in a turn of the turn queue.
  void StartCloseTimer() {
    closeTimerStarted_ = true;
    closeTimer_.expires_after(limits::kWebSocketHandshakeTimeout);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) {
        self->context_->turns->Add(self->finishInTurn_);
      }
    });
  }

  void Finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    beast::get_lowest_layer(stream_).close();
    closeTimer_.cancel();
    messageTimer_.cancel();
    sendTimer_.cancel();
    hold_.Release();  // the buffer goes with the session, once a read under way has ended
    parked_.cancel();
    state_->End(connection_);
    context_->webSockets.Remove(connection_.get());
  }

  // Messages kept between turns: a batch of a reader that keeps up.
  static constexpr std::size_t kKeptBatchCapacity = 256;

  websocket::stream<FrameStream> stream_;
  net::steady_timer parked_;
  net::steady_timer closeTimer_;
  net::steady_timer messageTimer_;
  net::steady_timer sendTimer_;
  const HttpServerRequestPtr upgradeRequest_;
  const http::request<http::empty_body> upgradeMessage_;
  const bool messagesNeverBlock_;
  const std::shared_ptr<IWebSocketController> controller_;
  const std::shared_ptr<ServerContext> context_;
  ConnectionSlot slot_;
  BudgetHold hold_;
  ServerWebSocketConnectionPtr connection_;
  ServerWebSocketConnection::Impl* state_ = nullptr;  // owned by connection_
  ReceiveBuffer readBuffer_;
  const std::shared_ptr<UnhandledMessages> unhandled_ = std::make_shared<UnhandledMessages>();
  std::function<void()> resumeRead_;
  // This session's steps of the turn queue, made once.
  TurnQueue::Step readInTurn_;
  TurnQueue::Step writeDelayedInTurn_;
  TurnQueue::Step finishInTurn_;
  bool writing_ = false;
  bool sendDelayed_ = false;  // the send timer will write
  net::steady_timer::time_point lastSendAt_;
  std::vector<ServerWebSocketFramePtr> batch_;  // the messages of the write under way
  std::size_t batchBytes_ = 0;                  // their payload bytes
  bool closeTimerStarted_ = false;
  bool upgraded_ = false;  // the 101 has gone out: messages may follow
  bool finished_ = false;
  bool messageBegun_ = false;
  bool refused_ = false;
};

}  // namespace

void StartWebSocketSession(net::io_context& io, int nativeSocket, bool ipv6, HttpServerRequestPtr upgradeRequest,
                           std::shared_ptr<IWebSocketController> controller, std::shared_ptr<ServerContext> context,
                           ConnectionSlot slot) {
  tcp::socket socket(ConnectionExecutor(io, *context));
  beast::error_code error;
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), nativeSocket, error);
  if (error) {
    ::close(nativeSocket);
    ReportServerFailure("cannot take over an upgraded connection: " + error.message());
    return;
  }
  std::make_shared<WebSocketSession>(std::move(socket), std::move(upgradeRequest), std::move(controller),
                                     std::move(context), std::move(slot))
      ->Start();
}

}  // namespace nuvesta::distributed::web
