/*
 * Accepts TCP connections and runs one HttpSession for each on its own strand, after the
 * connection table decides to admit it, refuse it with 503 or drop it. A session reads one request
 * at a time under header and body limits, a read time-out while idle and a completion time-out
 * once bytes arrive, counting the bytes it holds against a shared receive budget. It then hands
 * the request to the router on the handler pool and parks on a timer until the answer comes back
 * through the gate to Write on its strand. After the write, a keep-alive connection reads its next
 * request and any other lingers and closes. A request the router upgrades gives its raw socket
 * handle to a WebSocket session.
 */
#include "web/server_http_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "web/limits.h"
#include "web/server_websocket_session.h"

namespace nuvesta::distributed::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// An accept that fails (for example when the process is out of descriptors) is tried again after this pause
// rather than at once, which would spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Any verb other than these seven, such as trace, becomes Other.
HttpMethod ToHttpMethod(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return HttpMethod::Get;
    case http::verb::post:
      return HttpMethod::Post;
    case http::verb::put:
      return HttpMethod::Put;
    case http::verb::delete_:
      return HttpMethod::Delete;
    case http::verb::head:
      return HttpMethod::Head;
    case http::verb::options:
      return HttpMethod::Options;
    case http::verb::patch:
      return HttpMethod::Patch;
    default:
      return HttpMethod::Other;
  }
}

// Header fields are copied in the order received, duplicates included, and the body is moved out
// of message. No method name is passed, so the request reports the name of its HttpMethod.
HttpServerRequestPtr ToServerRequest(http::request<http::string_body>&& message) {
  HttpHeaderList headers;
  for (const auto& field : message) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return std::make_shared<const HttpServerRequest>(ToHttpMethod(message.method()), std::string(message.target()),
                                                   std::move(headers), std::move(message.body()));
}

// Informational codes, 204 and 304 carry no body, so Write sends none for them even when the
// response has one.
bool MayHaveBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A request the server refuses to read further, or nothing for a connection that just ended.
std::optional<http::status> RefusalFor(const beast::error_code& error) {
  // The parser's limit errors map to 413 and 431.
  if (error == http::error::body_limit) return http::status::payload_too_large;
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  // The client closed the connection, in the middle of a message or between messages: there is
  // nobody left to answer, so the session just closes.
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  // Any other error in the HTTP parser's category is a malformed request, answered 400. Errors of
  // other categories, such as socket errors or an aborted read, close without an answer.
  if (error.category() == http::make_error_code(http::error::bad_method).category()) return http::status::bad_request;
  return std::nullopt;
}

// Only numeric addresses are accepted, and brackets are stripped, so "[::1]" becomes ::1. A name
// such as "localhost" throws, since nothing is resolved.
net::ip::address ParseListenerHost(const std::string& host) {
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  beast::error_code error;
  const net::ip::address address = net::ip::make_address(literal, error);
  if (error) {
    throw std::invalid_argument("listener host '" + host + "' is not an IP address");
  }
  return address;
}

// What could be read of a request that is refused before it was complete, for the answer's advice.
HttpServerRequest PartialRequest(const std::optional<http::request_parser<http::string_body>>& parser) {
  // Before the header is complete there is nothing to report, so the advice sees an Other request
  // for "/". The body is always left empty.
  if (!parser || !parser->is_header_done()) {
    return HttpServerRequest(HttpMethod::Other, "/", {}, {});
  }
  const http::request<http::string_body>& message = parser->get();
  HttpHeaderList headers;
  for (const auto& field : message) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return HttpServerRequest(ToHttpMethod(message.method()), std::string(message.target()), std::move(headers), {});
}

// One HTTP connection. Every member runs on the strand of the socket's executor. The session is
// kept alive by the shared pointers that its pending handlers capture.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // hold_ reads context_, and parked_ and deadline_ read stream_, so these members must stay
  // declared after the ones they use.
  HttpSession(net::io_context& io, tcp::socket socket, std::shared_ptr<ServerContext> context, ConnectionSlot slot)
      : io_(io),
        stream_(std::move(socket)),
        parked_(stream_.get_executor()),
        deadline_(stream_.get_executor()),
        context_(std::move(context)),
        slot_(std::move(slot)),
        hold_(context_->receiveBudget) {}

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }

  // Answers a connection beyond the server's limit with 503 and closes it, reading nothing.
  void StartRefusing() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->Refuse(http::status::service_unavailable, "ServerBusy",
                   "The server has too many connections open; try again later.");
    });
  }

 private:
  // Waits for the next request; one that arrived with the last (pipelined) begins at once.
  void ReadRequest() {
    // Each request gets a fresh parser, because one parser reads one message; the limits must be
    // set before any bytes reach it.
    parser_.emplace();
    parser_->header_limit(limits::kMaxRequestHeaderBytes);
    parser_->body_limit(limits::kMaxRequestBodyBytes);
    // The answer has been sent, so the last request's bytes no longer count against the budget
    // while the connection is idle.
    hold_.Release();
    // The write time-out left over from the last answer must not end the idle wait; deadline_
    // times the wait instead.
    stream_.expires_never();
    // Bytes left in buffer_ after the last message are a pipelined request that has already begun.
    if (buffer_.size() != 0) {
      BeginRequest();
      return;
    }
    WaitIdle();
    ArmDeadline(limits::kHttpReadTimeout);
    // Waiting for readability instead of reading lets the first byte mark the request's start,
    // which switches the deadline from the read time-out to the completion time-out. Any error, a
    // cancel from Close included, closes the connection.
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
      self->LeaveIdle();
      if (error) {
        self->Close();
      } else {
        self->BeginRequest();
      }
    });
  }

  // A connection waiting for its next request may be closed to make room for a new connection.
  void WaitIdle() {
    // The table may call back from another thread. The callback holds only a weak pointer and
    // posts to the strand, where CloseIfIdle checks again, because the session may have left idle
    // by then.
    idleTicket_ = context_->connections->Idle([session = weak_from_this()] {
      if (auto self = session.lock()) {
        net::post(self->stream_.get_executor(), [self] { self->CloseIfIdle(); });
      }
    });
  }

  void LeaveIdle() {
    // A ticket of 0 means the session is not registered, and the exchange makes a second call do
    // nothing.
    if (idleTicket_ != 0) {
      context_->connections->Busy(std::exchange(idleTicket_, 0));
    }
  }

  void CloseIfIdle() {
    if (idleTicket_ != 0) {
      Close();
    }
  }

  // While idle the deadline is the read time-out, which ends the connection; once a request has begun, it is the
  // completion time-out, which ends the read under way and refuses the request.
  void ArmDeadline(std::chrono::steady_clock::duration timeout) {
    // Setting a new expiry cancels the previous wait, whose handler then sees an error and
    // returns.
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (error) {
        return;
      }
      if (!self->requestBegun_) {
        self->Close();
        return;
      }
      // The cancel makes the pending read complete with an error; OnReadSome sees the flag and
      // answers 408.
      self->completionMissed_ = true;
      self->stream_.cancel();
    });
  }

  void Close() {
    deadline_.cancel();
    hold_.Release();
    LeaveIdle();
    stream_.close();
  }

  void ReadSome() {
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->OnReadSome(error);
    });
  }

  // The flag is checked before the error, because the cancelled read reports an abort that
  // RefusalFor would treat as a closed connection.
  void OnReadSome(const beast::error_code& error) {
    LeaveIdle();
    if (completionMissed_) {
      Refuse(http::status::request_timeout, "RequestTimeout",
             "The request was not complete within " + std::to_string(CompletionTimeout().count()) + " ms.");
      return;
    }
    if (error) {
      if (const std::optional<http::status> refusal = RefusalFor(error)) {
        Refuse(*refusal);
      } else {
        Close();
      }
      return;
    }
    // If the budget cannot cover the bytes held so far, the request is refused with 503 instead of
    // being read further.
    if (!hold_.Cover(HeldBytes())) {
      Refuse(http::status::service_unavailable, "ServerBusy",
             "The server is receiving too much at once; try again later.");
      return;
    }
    if (!parser_->is_done()) {
      ReadSome();
      return;
    }
    OnRequestRead();
  }

  // From its first bytes on, a request must be complete within the completion time-out.
  void BeginRequest() {
    requestBegun_ = true;
    ArmDeadline(CompletionTimeout());
    ReadSome();
  }

  std::chrono::milliseconds CompletionTimeout() const { return context_->capacity.messageCompletionTimeout; }

  // This counts the bytes still undecoded in buffer_ and the body decoded so far.
  std::size_t HeldBytes() const { return buffer_.size() + parser_->get().body().size(); }

  void OnRequestRead() {
    requestBegun_ = false;
    deadline_.cancel();
    // The version, the keep-alive setting and the HEAD flag are saved before the message is moved
    // into request_, because Write needs them.
    http::request<http::string_body> message = parser_->release();
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    headRequest_ = message.method() == http::verb::head;
    const bool isUpgrade = beast::websocket::is_upgrade(message);
    request_ = ToServerRequest(std::move(message));
    HandOver(isUpgrade);
  }

  // A callback for other threads that runs member with its argument on this session's strand, while the
  // server's network runs.
  template <typename Argument>
  std::function<void(Argument)> OnStrandThroughGate(void (HttpSession::*member)(Argument)) {
    // The weak pointer makes an answer for a session that has since ended do nothing.
    return [session = weak_from_this(), gate = context_->gate, member](Argument argument) {
      gate->RunIfOpen([&] {
        if (auto self = session.lock()) {
          net::post(self->stream_.get_executor(), [self, member, argument = std::move(argument)]() mutable {
            ((*self).*member)(std::move(argument));
          });
        }
      });
    };
  }

  // Routing and handlers run on the handler pool; their answer comes back through the gate. Meanwhile the
  // session waits on a timer, which keeps it inside the I/O context rather than in the handlers' hands. The
  // request's bytes stay counted against the receive budget until the answer comes.
  void HandOver(bool isUpgrade) {
    // This wait never expires. The session pointer captured in its handler keeps the session alive
    // until Write or Upgrade cancels the wait.
    parked_.expires_at(net::steady_timer::time_point::max());
    parked_.async_wait([self = shared_from_this()](beast::error_code) {});

    HttpResponseCallback respond = OnStrandThroughGate(&HttpSession::Write);
    ServerRouter::UpgradeCallback upgrade = OnStrandThroughGate(&HttpSession::Upgrade);
    context_->handlers->Post(
        [context = context_, request = request_, isUpgrade, respond = std::move(respond),
         upgrade = std::move(upgrade)] { context->router.Dispatch(request, isUpgrade, respond, upgrade); });
  }

  void Write(HttpServerResponse response) {
    // Cancelling the wait makes its handler drop the reference that kept the session alive while
    // parked.
    parked_.cancel();
    hold_.Release();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.Status()));
    for (const auto& [name, value] : response.Headers()) {
      message->insert(name, value);
    }
    if (MayHaveBody(response.Status())) {
      message->body() = response.Body();
    }
    message->keep_alive(keepAlive_);
    // prepare_payload sets Content-Length from the body and sets Connection from keep_alive.
    message->prepare_payload();
    if (headRequest_) {
      message->body().clear();  // the header still tells the length a GET would have had
    }
    // If the write does not finish within the write time-out, the stream fails it and OnWritten
    // closes the connection.
    stream_.expires_after(limits::kHttpWriteTimeout);
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code error, std::size_t) {
      self->OnWritten(error);
    });
  }

  void OnWritten(const beast::error_code& error) {
    if (error) {
      Close();
    } else if (keepAlive_) {
      ReadRequest();
    } else {
      Linger();
    }
  }

  // The code is the reason phrase with its spaces removed: 400 gives the code "BadRequest" and the
  // message "Bad Request.".
  void Refuse(http::status status) {
    const std::string reason(http::obsolete_reason(status));
    std::string code = reason;
    std::erase(code, ' ');
    Refuse(status, code, reason + ".");
  }

  // The connection's own refusals carry the same headers as every routed answer.
  void Refuse(http::status status, const std::string& code, const std::string& message) {
    // Clearing the request state and cancelling the deadline stop a pending deadline from acting
    // again. Because keepAlive_ is false, the connection lingers after the write instead of
    // reading the rest of a refused request. Because headRequest_ is false, the error body is sent
    // even for a HEAD request.
    requestBegun_ = false;
    deadline_.cancel();
    keepAlive_ = false;
    headRequest_ = false;
    HttpServerResponse response = MakeErrorResponse(static_cast<int>(status), code, message);
    context_->router.AdviseOwnAnswer(PartialRequest(parser_), response);
    Write(std::move(response));
  }

  // Stops sending, then reads and drops what the client still sends until it closes or the linger time
  // passes, so that a client still writing a refused body gets to read the refusal.
  void Linger() {
    beast::error_code ignored;
    // Shutting down the send side signals the end of the answer while the socket can still read.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The linger time-out bounds the discard loop: when it passes, the read fails and the session
    // closes.
    stream_.expires_after(limits::kRefusalLingerTimeout);
    Discard();
  }

  void Discard() {
    // The buffer is prepared but never committed, so each read reuses at most one chunk and never
    // grows it.
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kDiscardChunkBytes),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) {
                                self->Close();
                              } else {
                                self->Discard();
                              }
                            });
  }

  void Upgrade(std::shared_ptr<IWebSocketController> controller) {
    parked_.cancel();
    hold_.Release();
    // If local_endpoint fails, the handle is -1, the function returns, and the socket closes when
    // it is destroyed. The address family is kept so that the WebSocket side can assign the handle
    // with the same protocol.
    tcp::socket socket = stream_.release_socket();
    beast::error_code error;
    const bool ipv6 = socket.local_endpoint(error).address().is_v6();
    const int handle = error ? -1 : socket.release(error);
    if (error) {
      return;  // the peer is gone; the socket closes with this session
    }
    StartWebSocketSession(io_, handle, ipv6, request_, std::move(controller), context_, std::move(slot_));
  }

  static constexpr std::size_t kDiscardChunkBytes = 16 * 1024;

  net::io_context& io_;
  beast::tcp_stream stream_;
  net::steady_timer parked_;
  net::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const std::shared_ptr<ServerContext> context_;
  ConnectionSlot slot_;
  BudgetHold hold_;
  HttpServerRequestPtr request_;
  std::uint64_t idleTicket_ = 0;
  bool requestBegun_ = false;
  bool completionMissed_ = false;
  bool keepAlive_ = false;
  bool headRequest_ = false;
  // Here 11 means HTTP/1.1, the version a refusal uses when no request was read, as with
  // StartRefusing.
  unsigned version_ = 11;
};

}  // namespace

// The acceptor runs on its own strand, and each accepted socket gets a new strand of its own.
class HttpListener::Impl : public std::enable_shared_from_this<HttpListener::Impl> {
 public:
  Impl(net::io_context& io, const std::string& host, std::uint16_t port, std::shared_ptr<ServerContext> context)
      : io_(io), acceptor_(net::make_strand(io)), retryTimer_(acceptor_.get_executor()), context_(std::move(context)) {
    // A host that is not an address throws std::invalid_argument, and any failure to open, bind or
    // listen throws std::runtime_error. With port 0, address_ holds the port the system chose.
    const tcp::endpoint endpoint(ParseListenerHost(host), port);
    const std::string where = host + ":" + std::to_string(port);
    beast::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error) {
      throw std::runtime_error("cannot listen on " + where + ": " + error.message());
    }
    const tcp::endpoint bound = acceptor_.local_endpoint();
    address_ = {bound.address().to_string(), bound.port()};
  }

  ListenerAddress Address() const { return address_; }

  void StartAccepting() {
    // Posting starts the first accept on the acceptor's strand.
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

  void Close() {
    // Closing makes a pending accept fail; OnAccept then sees the closed acceptor and stops the
    // loop.
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->retryTimer_.cancel();
    });
  }

 private:
  void Accept() {
    acceptor_.async_accept(net::make_strand(io_),
                           [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                             self->OnAccept(error, std::move(socket));
                           });
  }

  void OnAccept(const beast::error_code& error, tcp::socket socket) {
    // The acceptor is checked first, so that no accept or retry starts after Close.
    if (!acceptor_.is_open()) {
      return;
    }
    if (error) {
      retryTimer_.expires_after(kAcceptRetryDelay);
      retryTimer_.async_wait([self = shared_from_this()](beast::error_code waitError) {
        if (!waitError) self->Accept();
      });
      return;
    }
    // The next accept starts only after this socket is admitted, so accepts never overlap on the
    // acceptor.
    Admit(std::move(socket));
    Accept();
  }

  void Admit(tcp::socket socket) {
    const ConnectionTable::Admission admission = context_->connections->Admit();
    if (admission == ConnectionTable::Admission::Dropped) {
      return;  // the socket closes here
    }
    // The hook runs only on sockets that will be served or refused, never on dropped ones.
    ApplySocketOptions(socket);
    auto session = std::make_shared<HttpSession>(io_, std::move(socket), context_,
                                                 ConnectionSlot(context_->connections, admission));
    if (admission == ConnectionTable::Admission::Admitted) {
      session->Start();
    } else {
      session->StartRefusing();
    }
  }

  void ApplySocketOptions(tcp::socket& socket) {
    if (!context_->socketOptionHook) {
      return;
    }
    RunReportingFailure([&] { context_->socketOptionHook(socket.native_handle()); });
  }

  net::io_context& io_;
  tcp::acceptor acceptor_;
  net::steady_timer retryTimer_;
  const std::shared_ptr<ServerContext> context_;
  ListenerAddress address_;
};

// Impl is shared with its pending handlers, so it lives until they finish even after this listener
// is destroyed.
HttpListener::HttpListener(net::io_context& io, const std::string& host, std::uint16_t port,
                           std::shared_ptr<ServerContext> context)
    : impl_(std::make_shared<Impl>(io, host, port, std::move(context))) {}

HttpListener::~HttpListener() = default;

ListenerAddress HttpListener::Address() const { return impl_->Address(); }

void HttpListener::StartAccepting() { impl_->StartAccepting(); }

void HttpListener::Close() { impl_->Close(); }

}  // namespace nuvesta::distributed::web
