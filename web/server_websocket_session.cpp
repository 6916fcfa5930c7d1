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

http::request<http::empty_body> ToUpgradeMessage(const HttpServerRequest& request) {
  http::request<http::empty_body> message(http::verb::get, request.Target(), 11);
  for (const auto& [name, value] : request.Headers()) {
    message.insert(name, value);
  }
  return message;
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
                   std::shared_ptr<IWebSocketController> controller, std::shared_ptr<ServerContext> context)
      : stream_(std::move(socket)),
        parked_(stream_.get_executor()),
        closeTimer_(stream_.get_executor()),
        upgradeRequest_(std::move(upgradeRequest)),
        upgradeMessage_(ToUpgradeMessage(*upgradeRequest_)),
        controller_(std::move(controller)),
        context_(std::move(context)) {}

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

  void Read() {
    if (finished_) {
      return;
    }
    stream_.async_read(readBuffer_,
                       [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRead(error); });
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

  // Called by a handler thread once the controller has handled a message.
  static std::function<void()> CountOffWhenHandled(std::shared_ptr<UnhandledMessages> unhandled, std::size_t bytes,
                                                   std::function<void()> resumeRead) {
    return [unhandled = std::move(unhandled), bytes, resumeRead = std::move(resumeRead)] {
      unhandled->bytes -= bytes;
      --unhandled->messages;
      if (unhandled->readWaiting.exchange(false)) {
        resumeRead();
      }
    };
  }

  void OnRead(const beast::error_code& error) {
    if (error) {
      Finish();
      return;
    }
    std::string message = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.clear();
    if (readBuffer_.capacity() > kKeptReadBufferBytes) {
      readBuffer_.shrink_to_fit();
    }
    const WebSocketMessageType type = stream_.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
    const std::size_t bytes = message.size();
    ++unhandled_->messages;
    unhandled_->bytes += bytes;
    state_->Deliver(connection_, std::move(message), type, CountOffWhenHandled(unhandled_, bytes, resumeRead_));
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

  void WriteNext() {
    ServerWebSocketConnection::Impl::WriteStep step = state_->TakeWriteStep();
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
    state_->FinishWrite(bytes);
    WriteNext();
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
    parked_.cancel();
    state_->End(connection_);
    context_->webSockets.Remove(connection_.get());
  }

  websocket::stream<beast::tcp_stream> stream_;
  net::steady_timer parked_;
  net::steady_timer closeTimer_;
  const HttpServerRequestPtr upgradeRequest_;
  const http::request<http::empty_body> upgradeMessage_;
  const std::shared_ptr<IWebSocketController> controller_;
  const std::shared_ptr<ServerContext> context_;
  ServerWebSocketConnectionPtr connection_;
  ServerWebSocketConnection::Impl* state_ = nullptr;  // owned by connection_
  beast::flat_buffer readBuffer_;
  const std::shared_ptr<UnhandledMessages> unhandled_ = std::make_shared<UnhandledMessages>();
  std::function<void()> resumeRead_;
  bool writing_ = false;
  bool closeTimerStarted_ = false;
  bool finished_ = false;
};

}  // namespace

void StartWebSocketSession(net::io_context& io, int nativeSocket, bool ipv6, HttpServerRequestPtr upgradeRequest,
                           std::shared_ptr<IWebSocketController> controller, std::shared_ptr<ServerContext> context) {
  tcp::socket socket(net::make_strand(io));
  beast::error_code error;
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), nativeSocket, error);
  if (error) {
    ::close(nativeSocket);
    ReportServerFailure("cannot take over an upgraded connection: " + error.message());
    return;
  }
  std::make_shared<WebSocketSession>(std::move(socket), std::move(upgradeRequest), std::move(controller),
                                     std::move(context))
      ->Start();
}

}  // namespace nuvesta::distributed::web
