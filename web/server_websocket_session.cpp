#include "web/server_websocket_session.h"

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
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "web/limits.h"
#include "web/server_websocket_impl.h"

namespace nuvesta::distributed::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A read buffer that grew for a large message is given back rather than kept for the connection's life.
constexpr std::size_t kKeptReadBufferBytes = 1024 * 1024;

constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kTryAgainLater = 1013;

http::request<http::empty_body> ToUpgradeMessage(const HttpServerRequest& request) {
  http::request<http::empty_body> message(http::verb::get, request.Target(), 11);
  for (const auto& [name, value] : request.Headers()) {
    message.insert(name, value);
  }
  return message;
}

// The session's TCP stream with its writes gathered: while gathering is on, a small write (a pose frame with its
// header) is copied into a buffer and completes at once; the buffer leaves in one system call, ahead of the next write
// that goes to the socket or on Flush. A large write goes straight from its own buffers, behind what was gathered, so
// an image is never copied. The WebSocket stream above writes one frame at a time (messages, pongs, pings and the
// close frame alike); a write that comes while the socket is busy with a flush is gathered too, and once the buffer
// is past its bound it completes only when the socket is free again, so a peer that never reads holds the buffer to
// its bound. Bytes leave in the order they were written. Used on the session's strand only.
class GatheringStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit GatheringStream(tcp::socket socket) : next_(std::move(socket)) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bytes) { Write(bytes, std::move(handler)); }, token, buffers);
  }

  void SetGathering(bool on) { gathering_ = on; }
  bool HasGathered() const { return !gathered_.empty(); }

  // Sends what was gathered; the handler runs once it has left, or with the error that stopped it.
  void Flush(std::function<void(beast::error_code)> handler) {
    if (socketBusy_) {
      afterSend_.push_back(std::move(handler));
      return;
    }
    Send(net::const_buffer(), [handler = std::move(handler)](beast::error_code error, std::size_t) { handler(error); });
  }

 private:
  static constexpr std::size_t kMaxGatheredFrameBytes = 16 * 1024;
  static constexpr std::size_t kMaxGatheredBytes = 256 * 1024;

  template <typename Buffers, typename Handler>
  void Write(const Buffers& buffers, Handler handler) {
    const std::size_t size = beast::buffer_bytes(buffers);
    const bool gathers = gathering_ && size <= kMaxGatheredFrameBytes && gathered_.size() + size <= kMaxGatheredBytes;
    if (!socketBusy_ && !gathers) {
      Send(buffers, std::move(handler));
      return;
    }
    Append(buffers);
    if (socketBusy_ && gathered_.size() > kMaxGatheredBytes) {
      auto waiting = std::make_shared<Handler>(std::move(handler));
      afterSend_.push_back([waiting, size](beast::error_code error) { (*waiting)(error, size); });
      return;
    }
    net::post(get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code(), size));
  }

  template <typename Buffers>
  void Append(const Buffers& buffers) {
    for (const net::const_buffer buffer : beast::buffers_range_ref(buffers)) {
      gathered_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
  }

  // What was gathered, then the caller's buffers, in one write.
  template <typename Buffers, typename Handler>
  void Send(const Buffers& buffers, Handler handler) {
    socketBusy_ = true;
    sending_.swap(gathered_);
    const std::size_t size = beast::buffer_bytes(buffers);
    net::async_write(next_, beast::buffers_cat(net::buffer(sending_), buffers),
                     [this, size, handler = std::move(handler)](beast::error_code error, std::size_t) mutable {
                       socketBusy_ = false;
                       sending_.clear();
                       std::vector<std::function<void(beast::error_code)>> waiting;
                       waiting.swap(afterSend_);
                       handler(error, size);
                       for (const auto& resume : waiting) {
                         resume(error);
                       }
                     });
  }

  next_layer_type next_;
  std::string gathered_;
  std::string sending_;
  std::vector<std::function<void(beast::error_code)>> afterSend_;
  bool gathering_ = false;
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

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, HttpServerRequestPtr upgradeRequest,
                   std::shared_ptr<IWebSocketController> controller, std::shared_ptr<ServerContext> context,
                   ConnectionSlot slot)
      : stream_(std::move(socket)),
        parked_(stream_.get_executor()),
        closeTimer_(stream_.get_executor()),
        messageTimer_(stream_.get_executor()),
        upgradeRequest_(std::move(upgradeRequest)),
        upgradeMessage_(ToUpgradeMessage(*upgradeRequest_)),
        controller_(std::move(controller)),
        context_(std::move(context)),
        slot_(std::move(slot)),
        hold_(context_->receiveBudget) {}

  void Start() {
    auto state = std::make_unique<ServerWebSocketConnection::Impl>(
        controller_, std::make_shared<SerialTaskQueue>(context_->handlers),
        OnStrandThroughGate(&WebSocketSession::OnWake));
    state_ = state.get();
    connection_ = std::make_shared<ServerWebSocketConnection>(std::move(state));
    resumeRead_ = OnStrandThroughGate(&WebSocketSession::ReadIfRoom);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

 private:
  // A function for other threads that runs member on this session's strand, while the server's network runs.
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
    stream_.set_option(
        websocket::stream_base::timeout{limits::kWebSocketHandshakeTimeout, limits::kWebSocketIdleTimeout, true});
    stream_.read_message_max(limits::kMaxWebSocketMessageBytes);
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

  // Reads a message piece by piece, so that what it holds is counted against the receive budget as it grows.
  void Read() {
    if (finished_) {
      return;
    }
    stream_.async_read_some(readBuffer_, 0, [self = shared_from_this()](beast::error_code error, std::size_t) {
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
      readBuffer_.clear();  // what arrives until the peer answers the close is dropped
      readBuffer_.shrink_to_fit();
      Read();
      return;
    }
    if (!hold_.Cover(readBuffer_.size())) {
      RefuseMessage(kTryAgainLater, "server busy");
      readBuffer_.clear();
      readBuffer_.shrink_to_fit();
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
    readBuffer_.clear();
    if (readBuffer_.capacity() > kKeptReadBufferBytes) {
      readBuffer_.shrink_to_fit();
    }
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
    if (!writing_) {
      WriteNext();
    }
  }

  // Writes what has queued as one batch: the messages are gathered into few system calls, and the batch's bytes
  // stay counted in the send queue until they have left.
  void WriteNext() {
    ServerWebSocketConnection::Impl::WriteStep step = state_->TakeWriteStep();
    GatheringStream& gathering = stream_.next_layer();
    gathering.SetGathering(std::holds_alternative<ServerWebSocketConnection::Impl::Message>(step));
    if (std::holds_alternative<std::monostate>(step) && gathering.HasGathered()) {
      gathering.Flush([self = shared_from_this()](beast::error_code error) { self->OnFlushed(error); });
      return;
    }
    writing_ = !std::holds_alternative<std::monostate>(step);
    if (auto* message = std::get_if<ServerWebSocketConnection::Impl::Message>(&step)) {
      stream_.text(message->type == WebSocketMessageType::Text);
      const std::shared_ptr<const std::string> payload = std::move(message->payload);
      stream_.async_write(net::buffer(*payload),
                          [self = shared_from_this(), payload](beast::error_code error, std::size_t) {
                            self->OnWritten(error, payload->size());
                          });
    } else if (auto* close = std::get_if<ServerWebSocketConnection::Impl::Close>(&step)) {
      websocket::close_reason reason(close->code);
      reason.reason = close->reason;
      stream_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->Finish(); });
    }
  }

  void OnWritten(const beast::error_code& error, std::size_t bytes) {
    if (error) {
      Finish();
      return;
    }
    unsentBytes_ += bytes;
    if (!stream_.next_layer().HasGathered()) {
      CountOffSent();
    }
    WriteNext();
  }

  void OnFlushed(const beast::error_code& error) {
    if (error) {
      Finish();
      return;
    }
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
    hold_.Release();
    parked_.cancel();
    state_->End(connection_);
    context_->webSockets.Remove(connection_.get());
  }

  websocket::stream<GatheringStream> stream_;
  net::steady_timer parked_;
  net::steady_timer closeTimer_;
  net::steady_timer messageTimer_;
  const HttpServerRequestPtr upgradeRequest_;
  const http::request<http::empty_body> upgradeMessage_;
  const std::shared_ptr<IWebSocketController> controller_;
  const std::shared_ptr<ServerContext> context_;
  ConnectionSlot slot_;
  BudgetHold hold_;
  ServerWebSocketConnectionPtr connection_;
  ServerWebSocketConnection::Impl* state_ = nullptr;  // owned by connection_
  beast::flat_buffer readBuffer_;
  const std::shared_ptr<UnhandledMessages> unhandled_ = std::make_shared<UnhandledMessages>();
  std::function<void()> resumeRead_;
  bool writing_ = false;
  std::size_t unsentBytes_ = 0;  // written messages whose bytes are still gathered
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
