#include "web/client/client_websocket.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "web/client/client_support.h"
#include "web/client/client_tls.h"
#include "web/limits.h"
#include "web/receive_buffer.h"

namespace nuvesta::distributed::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

// Close codes as the WebSocket protocol numbers them. Refuse only reports its codes to onClose and
// sends no close frame, and IsSendableCloseCode keeps 1005 and 1006 from being sent.
constexpr std::uint16_t kNoStatusReceived = 1005;
constexpr std::uint16_t kAbnormalClosure = 1006;
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kMessageTooBig = 1009;
constexpr std::uint16_t kTryAgainLater = 1013;

// What the messages that all WebSocket clients of the process are receiving may hold.
std::shared_ptr<MemoryBudget> ProcessReceiveBudget() {
  // A function-local static, created once on first use and shared by every client whose options
  // give no budget of their own.
  static const auto budget =
      std::make_shared<MemoryBudget>(limits::kClientReceiveBudgetBytes, limits::kUnbudgetedBytesPerConnection);
  return budget;
}
// A close frame's payload is at most 125 bytes, and two of them hold the code.
constexpr std::size_t kMaxCloseReasonBytes = 123;

// 1004 to 1006, 1014 to 2999 and anything from 5000 up are refused, so Close(1006, "") throws.
bool IsSendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// The peer answered the upgrade, but not with a WebSocket handshake.
bool IsRefusedUpgrade(const error_code& error) {
  namespace http = beast::http;
  // Any error of Beast's websocket category during the handshake means an answer was read and
  // rejected as an upgrade.
  if (error.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return true;
  }
  // An HTTP parse error, including header_limit from the cap below, counts as a bad answer.
  // end_of_stream and partial_message mean the connection ended before the answer was whole, so
  // they stay NetworkFailure.
  return error.category() == http::make_error_code(http::error::end_of_stream).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// The stream under a client's WebSocket. Beast reads the answer to the upgrade request into a buffer with no bound of
// its own, where a chunked answer's chunk lines and trailer fields stay whole until their end has come: so until the
// connection is open, what is read from the stream is capped at kMaxClientHeaderBytes, and a read past the cap fails
// (header_limit), and the upgrade with it. Used on the session's loop thread only.
template <class Inner>
class UpgradeCappedStream {
 public:
  using next_layer_type = Inner;
  using executor_type = typename Inner::executor_type;

  // Forwards the stream's own constructor arguments: the io_context, and for TLS also the SSL
  // context.
  template <class... Arguments>
  explicit UpgradeCappedStream(Arguments&&... arguments) : next_(std::forward<Arguments>(arguments)...) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  // From the opening on, reads go to the inner stream as they are: messages have bounds of their own.
  void LiftCap() { capped_ = false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (!capped_) {
      return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          // The cap is spent, so the read fails without touching the stream. The handler is posted
          // rather than called, so it never runs inside the call that started the read.
          if (left_ == 0) {
            asio::post(next_.get_executor(), [handler = std::move(handler)]() mutable {
              std::move(handler)(make_error_code(beast::http::error::header_limit), std::size_t{0});
            });
            return;
          }
          // With left_ = 100 and a 4096-byte buffer, at most 100 bytes are read. left_ then drops
          // by what actually arrived, so all reads before opening together stay within the cap.
          next_.async_read_some(beast::buffers_prefix(left_, into),
                                [this, handler = std::move(handler)](error_code error, std::size_t received) mutable {
                                  left_ -= received;
                                  std::move(handler)(error, received);
                                });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Inner next_;
  bool capped_ = true;
  // Counts down across every read of the upgrade, not per read.
  std::size_t left_ = kMaxClientHeaderBytes;
};

// A closing handshake ends the inner stream as it would end without the cap.
template <class Inner, class Handler>
void async_teardown(beast::role_type role, UpgradeCappedStream<Inner>& stream, Handler&& handler) {
  using websocket::async_teardown;
  // Found by argument-dependent lookup when Beast closes the stream, so teardown reaches the TCP
  // or TLS stream under the cap.
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The connection as the loop thread sees it. Completion handlers hold the session, so a completion
// that arrives after a stop touches nothing freed.
class Session {
 public:
  // Hides which stream type a session uses, so WebSocketClient holds either kind through one
  // pointer.
  virtual ~Session() = default;
  virtual void Connect(const WebSocketConnectOptions& options, WebSocketCallbacks callbacks) = 0;
  virtual void Send(std::string message, WebSocketMessageType type) = 0;
  virtual void Close(std::uint16_t code, const std::string& reason) = 0;
  virtual void Abort() = 0;

  // Set by Stop on the caller's thread: from then on no callback starts.
  std::atomic<bool> stopped{false};
};

template <class NextLayer>
class WebSocketSession final : public Session, public std::enable_shared_from_this<WebSocketSession<NextLayer>> {
 public:
  static constexpr bool kSecure = std::is_same_v<NextLayer, TlsStream>;

  using Stream = websocket::stream<UpgradeCappedStream<NextLayer>>;

  // tls_ is declared before ws_, so it exists when MakeStream reads it. asio's ssl::context takes
  // ownership of the OpenSSL context it is built from.
  WebSocketSession(asio::io_context& context, ClientEndpoint endpoint)
      : endpoint_(std::move(endpoint)),
        tls_(kSecure ? std::make_unique<asio::ssl::context>(NewVerifyingTlsClientContext()) : nullptr),
        ws_(MakeStream(context, tls_.get())),
        resolver_(context),
        timer_(context),
        messageTimer_(context) {}

  void Connect(const WebSocketConnectOptions& options, WebSocketCallbacks callbacks) override;
  void Send(std::string message, WebSocketMessageType type) override;
  void Close(std::uint16_t code, const std::string& reason) override;
  void Abort() override;

 private:
  enum class State { Idle, Connecting, Open, Closing, Closed };

  struct Outgoing {
    std::string data;
    bool text;
  };

  static Stream MakeStream(asio::io_context& context, asio::ssl::context* tls) {
    if constexpr (kSecure) {
      return Stream(context, *tls);
    } else {
      return Stream(context);
    }
  }

  // The TCP or TLS stream under the cap.
  NextLayer& Transport() { return ws_.next_layer().next_layer(); }

  tcp::socket& Socket() {
    if constexpr (kSecure) {
      return Transport().next_layer();
    } else {
      return Transport();
    }
  }

  // Errors are ignored because the socket may not be connected yet or may already be closed.
  void CloseSocket() {
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  void ConnectTcp(const std::vector<tcp::endpoint>& addresses);
  void OnTcpConnected();
  void Upgrade();
  void OnOpened();
  void FailConnect(RequestResult result);
  void ReadNext();
  void OnReadSome(const error_code& error);
  void BeginMessage();
  void OnMessage();
  void End(const error_code& error);
  // Ends the connection over what the peer sent, without waiting for a closing handshake that a peer sending
  // too much or too slowly may never answer.
  void Refuse(std::uint16_t code, const std::string& reason);
  void Finish(const WebSocketCloseStatus& status);
  void WriteNext();
  void StartClose();

  const ClientEndpoint endpoint_;
  std::unique_ptr<asio::ssl::context> tls_;
  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::steady_timer messageTimer_;
  ReceiveBuffer readBuffer_;
  // Empty until Connect, which is why Abort checks it before releasing.
  std::optional<BudgetHold> hold_;
  // True while a read is outstanding; Finish then leaves the buffer for OnReadSome to empty.
  bool reading_ = false;
  // True from a message's first partial read until it completes, while messageTimer_ runs.
  bool messageBegun_ = false;
  std::deque<Outgoing> outgoing_;
  // True while a write is outstanding; Send and Close then leave the next step to that write's
  // completion.
  bool writing_ = false;
  websocket::close_reason closeReason_;
  State state_ = State::Idle;
  WebSocketConnectOptions options_;
  WebSocketCallbacks callbacks_;
};

template <class NextLayer>
void WebSocketSession<NextLayer>::Connect(const WebSocketConnectOptions& options, WebSocketCallbacks callbacks) {
  options_ = options;
  callbacks_ = std::move(callbacks);
  // Clients with no budget of their own share the process-wide one.
  if (!options_.receiveBudget) {
    options_.receiveBudget = ProcessReceiveBudget();
  }
  hold_.emplace(options_.receiveBudget);
  state_ = State::Connecting;
  auto self = this->shared_from_this();
  // One timer covers resolve, connect, TLS handshake and upgrade. When cancelled, its handler gets
  // an error and does nothing; when it fires, FailConnect ends a session that is still connecting.
  timer_.expires_at(DeadlineAfter(options_.timeout));
  timer_.async_wait([self](const error_code& error) {
    if (!error) {
      self->FailConnect(RequestResult::Timeout);
    }
  });
  // The host check and server name must be on the connection before its handshake starts; a
  // refused setting fails the connect at once.
  if constexpr (kSecure) {
    try {
      RequirePeerHost(Transport().native_handle(), endpoint_.host);
    } catch (const std::exception&) {
      FailConnect(RequestResult::EncryptionFailure);
      return;
    }
  }
  resolver_.async_resolve(endpoint_.host, std::to_string(endpoint_.port),
                          [self](const error_code& error, const tcp::resolver::results_type& addresses) {
                            // After a timeout, a failure or Abort the state is no longer
                            // Connecting, so this late result is dropped.
                            if (self->state_ != State::Connecting) {
                              return;
                            }
                            if (error) {
                              self->FailConnect(RequestResult::BadServerAddress);
                              return;
                            }
                            // Filtering keeps the resolver's order, and async_connect tries the
                            // addresses in that order until one connects.
                            const std::vector<tcp::endpoint> allowed =
                                AllowedEndpoints<tcp::endpoint>(addresses, self->options_.addressRule);
                            if (allowed.empty()) {
                              self->FailConnect(RequestResult::RefusedAddress);
                              return;
                            }
                            self->ConnectTcp(allowed);
                          });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::ConnectTcp(const std::vector<tcp::endpoint>& addresses) {
  asio::async_connect(Socket(), addresses, [self = this->shared_from_this()](const error_code& error, const tcp::endpoint&) {
    if (self->state_ != State::Connecting) {
      return;
    }
    if (error) {
      self->FailConnect(RequestResult::NetworkFailure);
      return;
    }
    // Small messages go out at once instead of waiting for the peer's delayed acknowledgement.
    error_code ignored;
    self->Socket().set_option(tcp::no_delay(true), ignored);
    self->OnTcpConnected();
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::OnTcpConnected() {
  if constexpr (kSecure) {
    Transport().async_handshake(asio::ssl::stream_base::client,
                                [self = this->shared_from_this()](const error_code& error) {
                                  if (self->state_ != State::Connecting) {
                                    return;
                                  }
                                  if (error) {
                                    self->FailConnect(ClassifyTlsHandshakeFailure(self->Transport().native_handle()));
                                    return;
                                  }
                                  self->Upgrade();
                                });
  } else {
    Upgrade();
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::Upgrade() {
  if (!options_.headers.empty()) {
    // set replaces a field of the same name, so a name given twice keeps its later value.
    ws_.set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) {
        request.set(name, value);
      }
    }));
  }
  // The Host field is the host as written in the URL, with the port unless it is the default.
  ws_.async_handshake(endpoint_.hostHeader, options_.target, [self = this->shared_from_this()](const error_code& error) {
    if (self->state_ != State::Connecting) {
      return;
    }
    if (error) {
      self->FailConnect(IsRefusedUpgrade(error) ? RequestResult::BadResponse : RequestResult::NetworkFailure);
      return;
    }
    self->OnOpened();
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::OnOpened() {
  // From here the connect timer is cancelled and reads are uncapped. handshake_timeout now bounds
  // the closing handshake. An idleTimeout of zero or less turns the idle check off, and
  // keep_alive_pings makes Beast ping an idle peer before ending the connection.
  state_ = State::Open;
  timer_.cancel();
  ws_.next_layer().LiftCap();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options_.timeout;
  timeouts.idle_timeout = options_.idleTimeout > std::chrono::milliseconds(0)
                              ? std::chrono::duration_cast<websocket::stream_base::duration>(options_.idleTimeout)
                              : websocket::stream_base::none();
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  // A larger message fails the read with message_too_big, which End reports as 1009.
  ws_.read_message_max(options_.maxMessageBytes);
  // Reading starts first, so that a callback that throws does not stop the connection.
  ReadNext();
  if (!stopped && callbacks_.onConnect) {
    callbacks_.onConnect(RequestResult::Ok);
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::FailConnect(RequestResult result) {
  // Only a connecting session can fail, so the timer firing after opening, or a second failure,
  // changes nothing, and onConnect runs at most once.
  if (state_ != State::Connecting) {
    return;
  }
  state_ = State::Closed;
  timer_.cancel();
  resolver_.cancel();
  CloseSocket();
  if (!stopped && callbacks_.onConnect) {
    callbacks_.onConnect(result);
  }
}

// Reads a message piece by piece into a buffer that grows only once the receive budget covers it.
template <class NextLayer>
void WebSocketSession<NextLayer>::ReadNext() {
  // When MakeReadRoom reports no room within the budget, the connection ends with 1013 instead of
  // the buffer growing.
  if (!MakeReadRoom(readBuffer_, *hold_)) {
    Refuse(kTryAgainLater, "refused a message beyond the receive budget of " +
                               std::to_string(options_.receiveBudget->Bytes()) + " bytes");
    return;
  }
  reading_ = true;
  ws_.async_read_some(readBuffer_, ReadRoom(readBuffer_),
                      [self = this->shared_from_this()](const error_code& error, std::size_t) {
                        self->OnReadSome(error);
                      });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::OnReadSome(const error_code& error) {
  reading_ = false;
  // Finish ran while this read was outstanding and left the buffer to be emptied here.
  if (state_ == State::Closed) {
    EmptyReadBuffer(readBuffer_, *options_.receiveBudget);
    return;
  }
  if (error) {
    // During a closing handshake the close operation takes the reading over and reports the end.
    if (error != asio::error::operation_aborted || state_ != State::Closing) {
      End(error);
    }
    return;
  }
  // The message is still partial: its completion timer starts on the first piece, and reading goes
  // on.
  if (!ws_.is_message_done()) {
    if (!messageBegun_) {
      BeginMessage();
    }
    ReadNext();
    return;
  }
  // The timer is cancelled only when one was started, for a message that took more than one read.
  if (std::exchange(messageBegun_, false)) {
    messageTimer_.cancel();
  }
  OnMessage();
}

// From its first bytes on, a message must be complete within the completion time-out; one that arrives whole in
// its first read needs no timer.
template <class NextLayer>
void WebSocketSession<NextLayer>::BeginMessage() {
  messageBegun_ = true;
  messageTimer_.expires_after(options_.messageCompletionTimeout);
  messageTimer_.async_wait([self = this->shared_from_this()](const error_code& error) {
    // The flag check covers a timer that had already expired when the message completed, so its
    // handler runs with no error.
    if (!error && self->messageBegun_) {
      self->Refuse(kPolicyViolation, "refused a message not completed within " +
                                         std::to_string(self->options_.messageCompletionTimeout.count()) + " ms");
    }
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::OnMessage() {
  // got_text describes the message just completed.
  const auto type = ws_.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
  // The message is copied out and its budget released, and the next read starts before the
  // callback, as in OnOpened.
  std::string message = beast::buffers_to_string(readBuffer_.data());
  EmptyReadBuffer(readBuffer_, *options_.receiveBudget);
  hold_->Release();
  ReadNext();
  if (!stopped && callbacks_.onMessage) {
    callbacks_.onMessage(std::move(message), type);
  }
}

// error::closed: a close frame arrived, its code and reason are the stream's.
template <class NextLayer>
void WebSocketSession<NextLayer>::End(const error_code& error) {
  WebSocketCloseStatus status;
  if (error == websocket::error::closed) {
    // A close frame without a code is reported as 1005.
    status.code = ws_.reason().code == websocket::close_code::none ? kNoStatusReceived : ws_.reason().code;
    status.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
  } else if (error == websocket::error::message_too_big) {
    status.code = kMessageTooBig;
    status.reason = "refused a message over the limit of " + std::to_string(options_.maxMessageBytes) + " bytes";
  } else {
    status.code = kAbnormalClosure;
    // Any other error ends the session as 1006, with the system's text as the reason.
    status.reason = error.message();
  }
  Finish(status);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::Refuse(std::uint16_t code, const std::string& reason) {
  Finish({code, reason});
}

template <class NextLayer>
void WebSocketSession<NextLayer>::Finish(const WebSocketCloseStatus& status) {
  // The first ending wins: a later End or Refuse for the same connection does nothing.
  if (state_ == State::Closed) {
    return;
  }
  state_ = State::Closed;
  messageTimer_.cancel();
  hold_->Release();
  // Messages still queued are dropped without being sent.
  outgoing_.clear();
  CloseSocket();
  // A read under way may still write into the buffer; it is emptied once that read has ended.
  if (!reading_) {
    EmptyReadBuffer(readBuffer_, *options_.receiveBudget);
  }
  if (!stopped && callbacks_.onClose) {
    callbacks_.onClose(status);
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::Send(std::string message, WebSocketMessageType type) {
  // Before opening, while closing and after the end, a message is silently dropped.
  if (state_ != State::Open) {
    return;
  }
  outgoing_.push_back({std::move(message), type == WebSocketMessageType::Text});
  if (!writing_) {
    WriteNext();
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::WriteNext() {
  // A Close that came during writes waited for the queue to drain, so every message queued before
  // it goes out ahead of the close frame.
  if (outgoing_.empty()) {
    writing_ = false;
    if (state_ == State::Closing) {
      StartClose();
    }
    return;
  }
  writing_ = true;
  // Each message sets the frame type for its own write.
  ws_.text(outgoing_.front().text);
  ws_.async_write(asio::buffer(outgoing_.front().data), [self = this->shared_from_this()](const error_code& error,
                                                                                           std::size_t) {
    if (error) {
      // The read loop reports how the connection ended.
      self->writing_ = false;
      self->outgoing_.clear();
      return;
    }
    // The front message is popped only once written, since the write reads its data in place;
    // push_back on a deque keeps references to existing elements valid, so Sends during the write
    // do not move it.
    self->outgoing_.pop_front();
    self->WriteNext();
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::Close(std::uint16_t code, const std::string& reason) {
  if (state_ != State::Open) {
    return;
  }
  state_ = State::Closing;
  // Close has already checked the code and the 123-byte reason length on the caller's thread.
  closeReason_ = websocket::close_reason(code);
  closeReason_.reason = reason;
  if (!writing_) {
    StartClose();
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::StartClose() {
  ws_.async_close(closeReason_, [self = this->shared_from_this()](const error_code& error) {
    // A completed close is treated as error::closed, so End reports the code and reason the stream
    // holds from the peer's close frame.
    self->End(error ? error : make_error_code(websocket::error::closed));
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::Abort() {
  // No callback runs from here on. callbacks_ is cleared so whatever the callbacks captured is let
  // go, while pending handlers still hold the session until they finish.
  state_ = State::Closed;
  timer_.cancel();
  messageTimer_.cancel();
  resolver_.cancel();
  CloseSocket();
  outgoing_.clear();
  if (hold_) {
    hold_->Release();
  }
  callbacks_ = {};
}

// Picks the stream type from the scheme: wss gets TLS under the cap, ws a plain socket.
std::shared_ptr<Session> MakeSession(asio::io_context& context, ClientEndpoint endpoint) {
  if (endpoint.secure) {
    return std::make_shared<WebSocketSession<TlsStream>>(context, std::move(endpoint));
  }
  return std::make_shared<WebSocketSession<tcp::socket>>(context, std::move(endpoint));
}

}  // namespace

// session is shared with every posted lambda. connectRequested guards against a second Connect
// from any thread.
struct WebSocketClient::Impl {
  std::shared_ptr<Session> session;
  std::atomic<bool> connectRequested{false};
};

// A bad URL or TLS setup failure throws here, before anything reaches the loop.
WebSocketClient::WebSocketClient(EventLoop loop, std::string_view url)
    : loop_(std::move(loop)),
      impl_(new Impl{MakeSession(loop_.Context(), ParseClientEndpoint(url, "ws", "wss")), {}}) {}

WebSocketClient::~WebSocketClient() { Stop(); }

void WebSocketClient::Connect(WebSocketConnectOptions options, WebSocketCallbacks callbacks) {
  // Checked on the caller's thread, so an invalid target or header throws to the caller and does
  // not use up the one connect.
  RequireValidRequestTarget(options.target);
  for (const auto& [name, value] : options.headers) {
    RequireValidHeader(name, value);
  }
  // Set once for good: a second call throws even when the first connect failed.
  if (impl_->connectRequested.exchange(true)) {
    throw std::logic_error("a WebSocket client connects only once");
  }
  loop_.RunInLoop([session = impl_->session, options = std::move(options), callbacks = std::move(callbacks)] {
    session->Connect(options, callbacks);
  });
}

void WebSocketClient::Send(std::string message, WebSocketMessageType type) {
  // Posted like every call; a message sent before the connection opens reaches an unopened session
  // and is dropped.
  loop_.RunInLoop([session = impl_->session, message = std::move(message), type]() mutable {
    session->Send(std::move(message), type);
  });
}

void WebSocketClient::Close(std::uint16_t code, std::string reason) {
  // Both checks throw on the caller's thread, before anything is posted.
  if (!IsSendableCloseCode(code)) {
    throw std::invalid_argument("WebSocket close code " + std::to_string(code) + " may not be sent");
  }
  if (reason.size() > kMaxCloseReasonBytes) {
    throw std::invalid_argument("WebSocket close reason must not exceed 123 bytes");
  }
  loop_.RunInLoop([session = impl_->session, code, reason = std::move(reason)] { session->Close(code, reason); });
}

void WebSocketClient::Stop() {
  // Set at once on the caller's thread, so callbacks that have not started yet stay silent even
  // before Abort runs.
  impl_->session->stopped = true;
  // Queued even on the loop thread: a callback that stops its own client is still running.
  loop_.QueueInLoop([session = impl_->session] { session->Abort(); });
}

}  // namespace nuvesta::distributed::web
