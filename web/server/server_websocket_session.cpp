#include "web/server/server_websocket_session.h"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/limits.h"
#include "web/receive_buffer.h"
#include "web/server/server_router.h"
#include "web/server/server_websocket_impl.h"

namespace nuvesta::distributed::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kTryAgainLater = 1013;

http::request<http::empty_body> ToUpgradeMessage(const HttpServerRequest& request) {
  http::request<http::empty_body> message(http::verb::get, request.Target(), 11);
  for (const auto& [name, value] : request.Headers()) {
    message.insert(name, value);
  }
  return message;
}

// The header of a final, unmasked frame that carries a whole message, as a server sends it.
class FrameHeader {
 public:
  FrameHeader(WebSocketMessageType type, std::size_t payloadBytes) {
    constexpr unsigned char kFinal = 0x80;
    bytes_[0] = kFinal | (type == WebSocketMessageType::Text ? 0x1 : 0x2);
    if (payloadBytes < 126) {
      bytes_[1] = static_cast<unsigned char>(payloadBytes);
      size_ = 2;
    } else if (payloadBytes <= 0xFFFF) {
      bytes_[1] = 126;
      size_ = 4;
    } else {
      bytes_[1] = 127;
      size_ = 10;
    }
    // The extended length, most significant byte first.
    for (std::size_t index = size_; index > 2; --index) {
      bytes_[index - 1] = static_cast<unsigned char>(payloadBytes & 0xFF);
      payloadBytes >>= 8;
    }
  }

  std::string_view Bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), size_}; }

 private:
  std::array<unsigned char, 10> bytes_{};
  std::size_t size_ = 0;
};

// The session's TCP stream, with the session's messages gathered: the session frames its messages itself, copies
// the small ones (a pose envelope) into one buffer and sends them in one system call; a large message (an image)
// leaves from its own bytes behind what was gathered, so it is never copied. A send that the socket takes whole is
// done at once, without a completion; the rest of one it cannot take leaves asynchronously. Beast writes only the
// control frames (pongs, pings, the close frame) through async_write_some; one that comes while the socket is busy
// waits for it. Bytes leave in the order they were written. Used on the session's strand only.
class GatheringStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using SentHandler = std::function<void(beast::error_code)>;

  explicit GatheringStream(tcp::socket socket) : next_(std::move(socket)) {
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
        [this](auto handler, const Buffers& bytes) { WriteControl(bytes, std::move(handler)); }, token, buffers);
  }

  bool HasGathered() const { return !gathered_.empty(); }

  // Copies a small frame into the buffer. False when the frame is large or the buffer has no room: send it with
  // SendFrame.
  bool Gather(std::string_view header, std::string_view payload) {
    if (payload.size() > kMaxGatheredFrameBytes ||
        gathered_.size() + header.size() + payload.size() > kMaxGatheredBytes) {
      return false;
    }
    gathered_.append(header).append(payload);
    return true;
  }

  // Sends what was gathered, then the frame from the payload's own bytes. True when all has left at once;
  // otherwise the payload must stay alive until the handler runs, once all has left or with the error that
  // stopped it.
  bool SendFrame(std::string_view header, std::string_view payload, const SentHandler& handler) {
    gathered_.append(header);
    return SendNowOrLater(net::buffer(payload.data(), payload.size()), handler);
  }

  // Sends what was gathered: true when it has left at once, otherwise the handler runs once it has left, or with
  // the error that stopped it.
  bool Flush(const SentHandler& handler) { return SendNowOrLater(net::const_buffer(), handler); }

 private:
  static constexpr std::size_t kMaxGatheredFrameBytes = 16 * 1024;
  static constexpr std::size_t kMaxGatheredBytes = 256 * 1024;

  bool SendNowOrLater(net::const_buffer extra, const SentHandler& handler) {
    if (socketBusy_) {
      afterSend_.push_back([this, extra, handler](beast::error_code error) {
        if (error) {
          handler(error);
        } else if (SendNowOrLater(extra, handler)) {
          handler({});
        }
      });
      return false;
    }
    const std::array<net::const_buffer, 2> buffers{net::buffer(gathered_), extra};
    beast::error_code error;
    const std::size_t written = next_.socket().write_some(buffers, error);
    if (!error && written == gathered_.size() + extra.size()) {
      gathered_.clear();
      return true;
    }
    if (error && error != net::error::would_block) {
      net::post(get_executor(), [handler, error] { handler(error); });
      return false;
    }
    Send(extra, error ? 0 : written, handler);
    return false;
  }

  template <typename Buffers, typename Handler>
  void WriteControl(const Buffers& buffers, Handler handler) {
    if (!socketBusy_) {
      Send(buffers, 0, [handler = std::move(handler), size = beast::buffer_bytes(buffers)](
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

  // Writes what was gathered, then the caller's buffers, less the first bytes that have already left. Writes
  // waiting for the socket go next, ahead of what the handler queues, so a control frame is never held back by a
  // stream of messages.
  template <typename Buffers, typename Handler>
  void Send(const Buffers& buffers, std::size_t alreadyWritten, Handler handler) {
    socketBusy_ = true;
    sending_ = std::move(gathered_);
    gathered_.clear();
    beast::buffers_suffix rest(beast::buffers_cat(net::buffer(sending_), buffers));
    rest.consume(alreadyWritten);
    net::async_write(next_, rest,
                     [this, handler = std::move(handler)](beast::error_code error, std::size_t) mutable {
                       socketBusy_ = false;
                       sending_.clear();
                       std::vector<SentHandler> waiting;
                       waiting.swap(afterSend_);
                       for (const auto& resume : waiting) {
                         resume(error);
                       }
                       handler(error);
                     });
  }

  next_layer_type next_;
  std::string gathered_;
  std::string sending_;
  std::vector<SentHandler> afterSend_;
  bool socketBusy_ = false;
};

// The WebSocket stream tears its gathering stream down as it would the TCP stream beneath.
template <typename Handler>
void async_teardown(beast::role_type role, GatheringStream& stream, Handler&& handler) {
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
      : stream_(std::move(socket)),
        parked_(stream_.get_executor()),
        closeTimer_(stream_.get_executor()),
        messageTimer_(stream_.get_executor()),
        sendTimer_(stream_.get_executor()),
        upgradeRequest_(std::move(upgradeRequest)),
        upgradeMessage_(ToUpgradeMessage(*upgradeRequest_)),
        controller_(std::move(controller)),
        context_(std::move(context)),
        slot_(std::move(slot)),
        hold_(context_->receiveBudget) {}

  void Start() {
    // The writer's wake, for whichever thread queues a message.
    auto state = std::make_unique<ServerWebSocketConnection::Impl>(
        controller_, std::make_shared<SerialTaskQueue>(context_->handlers),
        OnStrandThroughGate(&WebSocketSession::OnWake), context_->sendBudget);
    state_ = state.get();
    connection_ = std::make_shared<ServerWebSocketConnection>(std::move(state));
    resumeRead_ = OnStrandThroughGate(&WebSocketSession::ReadIfRoom);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

 private:
  // A function for other threads that runs member on this session's strand, while the server's network runs and
  // the session lives.
  std::function<void()> OnStrandThroughGate(void (WebSocketSession::*member)()) {
    return [session = weak_from_this(), gate = context_->gate, member] {
      gate->RunIfOpen([&] {
        if (auto self = session.lock()) {
          net::post(self->stream_.get_executor(), [self, member] { ((*self).*member)(); });
        }
      });
    };
  }

  void Accept() {
    // The session lives inside the I/O context, waiting on this timer, until it finishes.
    parked_.expires_at(net::steady_timer::time_point::max());
    parked_.async_wait([self = shared_from_this()](beast::error_code) {});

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
    context_->webSockets.Add(connection_, state_);
    state_->Open(connection_, upgradeRequest_);
    Read();
  }

  // Reads a message piece by piece into a buffer that grows only once the receive budget covers it.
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
    stream_.async_read_some(readBuffer_, ReadRoom(readBuffer_),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->OnReadSome(error);
                            });
  }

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
      Read();
      return;
    }
    if (!stream_.is_message_done()) {
      if (!messageBegun_) {
        BeginMessage();
      }
      Read();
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
    state_->Deliver(connection_, std::move(message), type,
                    CountOffWhenHandled(unhandled_, bytes, hold_.Hand(), resumeRead_));
    ReadIfRoom();
  }

  void OnWake() {
    if (finished_) {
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

  // Writes at once when the last send was long enough ago; otherwise at the end of the interval, so that messages
  // coming faster than it leave together. Whoever queued them, an HTTP publisher waiting for its answer included:
  // every write to a reader that waits for data costs a wake of its thread, and at thousands of messages a second
  // to many readers those wakes, one per message and reader, would be most of the network thread's work.
  void WriteWhenDue() {
    const auto due = lastSendAt_ + limits::kWebSocketMinSendInterval;
    if (net::steady_timer::clock_type::now() >= due) {
      WriteNext();
      return;
    }
    sendDelayed_ = true;
    sendTimer_.expires_at(std::chrono::ceil<limits::WebSocketSendStep>(due));
    sendTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
      self->sendDelayed_ = false;
      if (!error && !self->finished_) {
        self->WriteNext();
      }
    });
  }

  // Writes what has queued: small messages are framed into one buffer that leaves in one system call, and a large
  // one leaves from its own bytes behind them. The bytes stay counted in the send queue until they have left. A
  // batch the socket cannot take at once ends the turn: what queues meanwhile waits for it.
  void WriteNext() {
    using Impl = ServerWebSocketConnection::Impl;
    for (;;) {
      Impl::WriteStep step = state_->TakeWriteStep();
      if (auto* message = std::get_if<Impl::Message>(&step)) {
        if (!WriteMessage(*message)) {
          return;
        }
      } else if (auto* close = std::get_if<Impl::Close>(&step)) {
        WriteClose(*close);
        return;
      } else {
        break;
      }
    }
    GatheringStream& socket = stream_.next_layer();
    if (socket.HasGathered()) {
      lastSendAt_ = net::steady_timer::clock_type::now();
      SentOrPending(socket.Flush(OnSentHandler()));
    }
  }

  // Gathers the message, or sends it with what was gathered: false when the socket could not take it at once.
  bool WriteMessage(ServerWebSocketConnection::Impl::Message& message) {
    const std::shared_ptr<const std::string> payload = std::move(message.payload);
    const std::size_t bytes = payload->size();
    if (!stream_.is_open()) {
      // A close handshake is under way: no message may follow its close frame.
      state_->FinishWrite(bytes);
      return true;
    }
    unsentBytes_ += bytes;
    const FrameHeader header(message.type, bytes);
    GatheringStream& socket = stream_.next_layer();
    if (socket.Gather(header.Bytes(), *payload)) {
      return true;
    }
    // The payload is kept alive by the handler until the send is done.
    lastSendAt_ = net::steady_timer::clock_type::now();
    return SentOrPending(socket.SendFrame(header.Bytes(), *payload,
                                          [sent = OnSentHandler(), payload](beast::error_code error) { sent(error); }));
  }

  GatheringStream::SentHandler OnSentHandler() {
    return [self = shared_from_this()](beast::error_code error) { self->OnSent(error); };
  }

  // After a send: counts its bytes off when it has left, or waits for OnSent. False while it is pending.
  bool SentOrPending(bool sent) {
    if (sent) {
      CountOffSent();
    } else {
      writing_ = true;
    }
    return sent;
  }

  void WriteClose(const ServerWebSocketConnection::Impl::Close& close) {
    writing_ = true;
    websocket::close_reason reason(close.code);
    reason.reason = close.reason;
    stream_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->Finish(); });
  }

  void OnSent(const beast::error_code& error) {
    if (error) {
      Finish();
      return;
    }
    writing_ = false;
    CountOffSent();
    WriteNext();
  }

  void CountOffSent() {
    state_->FinishWrite(unsentBytes_);
    unsentBytes_ = 0;
  }

  // Bounds the close handshake, queued messages included, whatever the peer does.
  void StartCloseTimer() {
    closeTimerStarted_ = true;
    closeTimer_.expires_after(limits::kWebSocketHandshakeTimeout);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) self->Finish();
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

  websocket::stream<GatheringStream> stream_;
  net::steady_timer parked_;
  net::steady_timer closeTimer_;
  net::steady_timer messageTimer_;
  net::steady_timer sendTimer_;
  const HttpServerRequestPtr upgradeRequest_;
  const http::request<http::empty_body> upgradeMessage_;
  const std::shared_ptr<IWebSocketController> controller_;
  const std::shared_ptr<ServerContext> context_;
  ConnectionSlot slot_;
  BudgetHold hold_;
  ServerWebSocketConnectionPtr connection_;
  ServerWebSocketConnection::Impl* state_ = nullptr;  // owned by connection_
  beast::basic_flat_buffer<SystemPageAllocator<char>> readBuffer_;
  const std::shared_ptr<UnhandledMessages> unhandled_ = std::make_shared<UnhandledMessages>();
  std::function<void()> resumeRead_;
  bool writing_ = false;
  bool sendDelayed_ = false;  // the send timer will write
  net::steady_timer::time_point lastSendAt_;
  std::size_t unsentBytes_ = 0;  // bytes of the messages in the batch under way
  bool closeTimerStarted_ = false;
  bool finished_ = false;
  bool messageBegun_ = false;
  bool refused_ = false;
};

}  // namespace

void StartWebSocketSession(net::io_context& io, int nativeSocket, bool ipv6, HttpServerRequestPtr upgradeRequest,
                           std::shared_ptr<IWebSocketController> controller, std::shared_ptr<ServerContext> context,
                           ConnectionSlot slot) {
  tcp::socket socket(net::make_strand(io));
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
