#include "web/server/server_http_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "web/limits.h"
#include "web/parse_window.h"
#include "web/server/connection_executor.h"
#include "web/server/server_websocket_session.h"

namespace nuvesta::distributed::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// An accept that fails (for example when the process is out of descriptors) is tried again after this pause
// rather than at once, which would spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// The most connections the listener takes from its backlog in one turn of the network thread.
constexpr std::size_t kMaxAcceptsPerTurn = 256;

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

bool MayHaveBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A request the server refuses to read further, or nothing for a connection that just ended.
std::optional<http::status> RefusalFor(const beast::error_code& error) {
  if (error == http::error::body_limit) return http::status::payload_too_large;
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error.category() == http::make_error_code(http::error::bad_method).category()) return http::status::bad_request;
  return std::nullopt;
}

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

struct Refusal {
  http::status status;
  std::string code;
  std::string message;
};

// The transfer codings that the request's Transfer-Encoding fields name, in order.
std::vector<std::string_view> TransferCodings(const http::fields& fields) {
  std::vector<std::string_view> codings;
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, std::min(comma, rest.find(';')));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      coding.remove_prefix(std::min(coding.find_first_not_of(" \t"), coding.size()));
      coding.remove_suffix(coding.size() - (coding.find_last_not_of(" \t") + 1));
      if (!coding.empty()) {
        codings.push_back(coding);
      }
    }
  }
  return codings;
}

// Where a request's body ends must follow from its header one way only: a Transfer-Encoding must end with chunked,
// name it once and come without Content-Length, else a server or proxy on the way that reads it otherwise would take
// part of the body for a request of its own. The only coding decoded is chunked.
std::optional<Refusal> TransferEncodingRefusal(const http::fields& fields) {
  if (fields.count(http::field::transfer_encoding) == 0) {
    return std::nullopt;
  }
  if (fields.count(http::field::content_length) != 0) {
    return Refusal{http::status::bad_request, "BadRequest",
                   "A request may not carry both Transfer-Encoding and Content-Length."};
  }
  const std::vector<std::string_view> codings = TransferCodings(fields);
  const auto isChunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  if (codings.empty() || !isChunked(codings.back()) || std::count_if(codings.begin(), codings.end(), isChunked) != 1) {
    return Refusal{http::status::bad_request, "BadRequest",
                   "A request's Transfer-Encoding must end with chunked and name it once."};
  }
  if (codings.size() != 1) {
    return Refusal{http::status::not_implemented, "NotImplemented",
                   "The server decodes no transfer coding but chunked."};
  }
  return std::nullopt;
}

bool IsUnreservedOrSubDelimiter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host name as a URI writes it: unreserved characters, sub-delimiters and percent escapes, possibly none.
bool IsRegisteredName(std::string_view name) {
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '%' && at + 2 < name.size() && IsHexDigit(name[at + 1]) && IsHexDigit(name[at + 2])) {
      at += 2;
    } else if (!IsUnreservedOrSubDelimiter(name[at])) {
      return false;
    }
  }
  return true;
}

// The host of a Host field or of a target's authority, uri-host [ ":" port ] (RFC 9110 7.2): a registered name or an
// IP literal in brackets, with no user information; nothing when the value is no such thing.
std::optional<std::string_view> UriHostOf(std::string_view value) {
  std::string_view host = value.substr(0, value.find(':'));
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = value.substr(0, close + 1);
    const std::string_view literal = value.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](char c) {
          return c == ':' || IsUnreservedOrSubDelimiter(c);
        })) {
      return std::nullopt;
    }
  } else if (!IsRegisteredName(host)) {
    return std::nullopt;
  }
  const std::string_view port = value.substr(host.size());
  const bool portValid = port.empty() || (port.front() == ':' && std::all_of(port.begin() + 1, port.end(), [](char c) {
                                            return c >= '0' && c <= '9';
                                          }));
  return portValid ? std::optional(host) : std::nullopt;
}

// A target in absolute form ("http://host:port/path?query"), as a client sends to a proxy and a server must accept
// too (RFC 9112 3.2.2): the authority, and the path and query as the origin form writes them.
struct AbsoluteTarget {
  std::string_view authority;
  std::string originForm;
};

std::optional<AbsoluteTarget> AbsoluteFormOf(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t pathStart = std::min(rest.find_first_of("/?"), rest.size());
      const std::string_view pathAndQuery = rest.substr(pathStart);
      return AbsoluteTarget{rest.substr(0, pathStart),
                            (pathAndQuery.starts_with('/') ? "" : "/") + std::string(pathAndQuery)};
    }
  }
  return std::nullopt;
}

// The request names its host once, in a way the server and every proxy before it read alike (RFC 9112 3.2): in one
// valid Host field, which HTTP/1.0 may leave out, and in a target in absolute form, whose authority must name one.
std::optional<Refusal> HostRefusal(const http::request_header<>& header) {
  const std::size_t hosts = header.count(http::field::host);
  std::string message;
  if (hosts > 1) {
    message = "A request may carry only one Host field.";
  } else if (hosts == 0 && header.version() >= 11) {
    message = "An HTTP/1.1 request must carry a Host field.";
  } else if (hosts == 1 && !UriHostOf(header[http::field::host])) {
    message = "The request's Host field is not a host with an optional port.";
  } else if (const std::optional<AbsoluteTarget> absolute = AbsoluteFormOf(header.target())) {
    const std::optional<std::string_view> host = UriHostOf(absolute->authority);
    if (!host || host->empty()) {
      message = "The authority of the request's target is not a host with an optional port.";
    }
  }
  if (message.empty()) {
    return std::nullopt;
  }
  return Refusal{http::status::bad_request, "BadRequest", message};
}

// What a request's header says, taken as soon as the header is in and never read from the parser again: the trailer
// fields that may follow a chunked body go into the parser's fields too, even among the header's own when a name
// repeats, and a recipient may not merge them into the header (RFC 9110 6.5.1). A target in absolute form is taken
// in origin form, its authority taking the place of any Host field (RFC 9112 3.2.2).
struct RequestHead {
  HttpMethod method = HttpMethod::Other;
  std::string methodName;
  std::string target = "/";
  HttpHeaderList fields;
  bool keepAlive = false;
  bool upgrade = false;
};

RequestHead HeadOf(const http::request<http::string_body>& header) {
  const std::optional<AbsoluteTarget> absolute = AbsoluteFormOf(header.target());
  RequestHead head{ToHttpMethod(header.method()), std::string(header.method_string()),
                   absolute ? absolute->originForm : std::string(header.target()), {}, header.keep_alive(),
                   beast::websocket::is_upgrade(header)};
  for (const auto& field : header) {
    if (!absolute || field.name() != http::field::host) {
      head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  if (absolute) {
    head.fields.emplace_back("Host", std::string(absolute->authority));
  }
  return head;
}

// The request as routing and handlers see it.
HttpServerRequestPtr ToServerRequest(RequestHead head, std::string body) {
  return std::make_shared<const HttpServerRequest>(head.method, std::move(head.target), std::move(head.fields),
                                                   std::move(body), std::move(head.methodName));
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(net::io_context& io, tcp::socket socket, std::shared_ptr<ServerContext> context, ConnectionSlot slot)
      : io_(io),
        stream_(std::move(socket)),
        parked_(stream_.get_executor()),
        deadlineTimer_(stream_.get_executor()),
        context_(std::move(context)),
        slot_(std::move(slot)),
        hold_(context_->receiveBudget) {}

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->Park();
      self->ReadRequest();
    });
  }

  // Answers a connection beyond the server's limit, or its address's share of it, with 503 and closes it, reading
  // nothing.
  void StartRefusing(ConnectionTable::Admission admission) {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), admission] {
      self->Park();
      self->Refuse(http::status::service_unavailable, "ServerBusy",
                   admission == ConnectionTable::Admission::RefusedForAddress
                       ? "Too many connections from this address are open; try again later."
                       : "The server has too many connections open; try again later.");
    });
  }

 private:
  // The session lives inside the I/O context, waiting on this timer, until it closes or hands its socket on; the
  // handlers and the table of idle connections hold it only weakly. Answers are written without waiting (see
  // Answer), so the socket is put in non-blocking mode for the synchronous writes; asynchronous ones are unaffected.
  void Park() {
    parked_.expires_at(net::steady_timer::time_point::max());
    parked_.async_wait([self = shared_from_this()](beast::error_code) {});
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
  }

  // Waits for the next request; one that arrived with the last (pipelined) begins at once.
  void ReadRequest() {
    answerWriter_.reset();
    answer_.reset();
    parser_.emplace();
    head_.reset();
    parser_->header_limit(limits::kMaxRequestHeaderBytes);
    parser_->body_limit(limits::kMaxRequestBodyBytes);
    // The parser stops after the header, so that the request's framing is judged before its body is read.
    parser_->eager(false);
    hold_.Release();
    stream_.expires_never();
    if (buffer_.size() != 0) {
      BeginRequest();
      ParseBuffered();
      return;
    }
    WaitIdle();
    // A new connection must send its header soon; a kept-alive one may wait for its next request.
    SetDeadline(firstRequest_ ? HeaderTimeout() : std::chrono::milliseconds(limits::kHttpReadTimeout));
    ReadSome();
  }

  // A connection waiting for its next request may be closed to make room for a new connection.
  void WaitIdle() {
    idleTicket_ = context_->connections->Idle(slot_.Address(), [session = weak_from_this()] {
      if (auto self = session.lock()) {
        net::post(self->stream_.get_executor(), [self] { self->CloseIfIdle(); });
      }
    });
  }

  void LeaveIdle() {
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
  // completion time-out, which ends the read under way and refuses the request. One timer watches it, and is moved
  // only when the deadline comes before the time it waits for: it never waits longer than the shorter time-out, so
  // requests that follow one another on a busy connection set no timer at all.
  void SetDeadline(std::chrono::steady_clock::duration timeout) {
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + timeout;
    WatchDeadline(now);
  }

  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void WatchDeadline(std::chrono::steady_clock::time_point now) {
    if (deadlineWaits_ != 0 && deadlineTimer_.expiry() <= deadline_) {
      return;
    }
    const auto shortestTimeout = std::min<std::chrono::steady_clock::duration>(
        {limits::kHttpReadTimeout, CompletionTimeout(), HeaderTimeout()});
    deadlineTimer_.expires_at(std::min(deadline_, now + shortestTimeout));  // ends a wait for a later time
    ++deadlineWaits_;
    // The connections of a crowd (slow clients that came together) reach their deadlines together: each one is
    // refused or closed in a turn of the turn queue.
    deadlineTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
      --self->deadlineWaits_;
      if (!error) {
        self->InLaterTurn([](HttpSession& session) { session.OnDeadlineTimer(); });
      }
    });
  }

  void OnDeadlineTimer() {
    if (deadline_ == std::chrono::steady_clock::time_point::max()) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline_) {
      WatchDeadline(now);
      return;
    }
    ClearDeadline();
    if (!requestBegun_) {
      Close();
      return;
    }
    missedTimeout_ = parser_->is_header_done() ? CompletionTimeout() : HeaderTimeout();
    stream_.cancel();
  }

  void Close() {
    ClearDeadline();
    deadlineTimer_.cancel();
    parked_.cancel();
    hold_.Release();
    LeaveIdle();
    stream_.close();
  }

  // Reads what has arrived, in pieces, so that what a request holds is counted against the receive budget as it
  // grows. The first bytes of a request end the connection's idle time.
  void ReadSome() {
    const std::size_t bytes = parser_->is_header_done() ? kBodyReadBytes : kHeaderReadBytes;
    stream_.async_read_some(buffer_.prepare(bytes), [self = shared_from_this()](beast::error_code error,
                                                                                std::size_t received) {
      self->OnReadSome(error, received);
    });
  }

  void OnReadSome(const beast::error_code& error, std::size_t received) {
    buffer_.commit(received);
    if (idleTicket_ != 0) {
      LeaveIdle();
      BeginRequest();
    }
    if (missedTimeout_) {
      RefuseMissedDeadline();
      return;
    }
    if (error) {
      Close();  // the peer has gone, with or without a request begun
      return;
    }
    ParseBuffered();
  }

  void RefuseMissedDeadline() {
    Refuse(http::status::request_timeout, "RequestTimeout",
           std::string(parser_->is_header_done() ? "The request" : "The request header") +
               " was not complete within " + std::to_string(missedTimeout_->count()) + " ms.");
  }

  // From its first bytes on, a request must have its header within the header time-out (a new connection's first
  // request, from the connection's start), and be complete within the completion time-out.
  void BeginRequest() {
    requestBegun_ = true;
    requestBegunAt_ = std::chrono::steady_clock::now();
    if (!firstRequest_) {
      SetDeadline(HeaderTimeout());
    }
  }

  // Once the header is in, the request's deadline is its completion, counted from its first byte.
  void OnHeaderDone() {
    headerRead_ = true;
    parser_->eager(true);
    deadline_ = requestBegunAt_ + CompletionTimeout();
    WatchDeadline(std::chrono::steady_clock::now());
  }

  // Parses what was read so far; a request that arrived whole is parsed in one go.
  void ParseBuffered() {
    if (!hold_.Cover(HeldBytes())) {
      Refuse(http::status::service_unavailable, "ServerBusy",
             "The server is receiving too much at once; try again later.");
      return;
    }
    beast::error_code error;
    if (!headerRead_) {
      buffer_.consume(parser_->put(buffer_.data(), error));
      if (!error && parser_->is_header_done()) {
        head_ = HeadOf(parser_->get());
        std::optional<Refusal> refusal = TransferEncodingRefusal(parser_->get());
        refusal = refusal ? refusal : HostRefusal(parser_->get());
        if (refusal) {
          Refuse(refusal->status, refusal->code, refusal->message);
          return;
        }
        OnHeaderDone();
      }
    }
    if (headerRead_ && !PutWithinWindow(*parser_, buffer_, limits::kMaxRequestHeaderBytes, error)) {
      Refuse(http::status::request_header_fields_too_large, "RequestHeaderFieldsTooLarge",
             "A chunk line or the trailer fields of the request are longer than " +
                 std::to_string(limits::kMaxRequestHeaderBytes) + " bytes.");
      return;
    }
    if (error && error != http::error::need_more) {
      if (const std::optional<http::status> refusal = RefusalFor(error)) {
        Refuse(*refusal);
      } else {
        Close();
      }
      return;
    }
    if (!parser_->is_done()) {
      // A body's pieces are read a turn at a time, as are those of every other connection that keeps sending.
      if (parser_->is_header_done()) {
        InLaterTurn([](HttpSession& self) { self.ReadSomeNow(); });
      } else {
        ReadSome();
      }
      return;
    }
    OnRequestRead();
  }

  // In a turn of the turn queue: reads what has arrived and parses it at once, so that the turn's time slice counts
  // the parsing too (a body's bytes are copied, and their pages touched, as they are parsed). When nothing has
  // arrived it waits for the socket and reads in a later turn; a wait that ends in an error (the deadline's cancel)
  // ends as a read would. The deadline's own turn may come while this one is queued, when its cancel finds no wait to
  // end: the missed deadline is answered here then, before a wait that nothing would end.
  void ReadSomeNow() {
    if (missedTimeout_) {
      RefuseMissedDeadline();
      return;
    }
    beast::error_code error;
    const std::size_t received = stream_.socket().read_some(buffer_.prepare(kBodyReadBytes), error);
    if (error != net::error::would_block && error != net::error::try_again) {
      OnReadSome(error, received);
      return;
    }
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code waitError) {
      if (waitError) {
        self->OnReadSome(waitError, 0);
      } else {
        self->InLaterTurn([](HttpSession& session) { session.ReadSomeNow(); });
      }
    });
  }

  std::chrono::milliseconds CompletionTimeout() const { return context_->capacity.messageCompletionTimeout; }
  std::chrono::milliseconds HeaderTimeout() const { return context_->capacity.headerCompletionTimeout; }

  std::size_t HeldBytes() const { return buffer_.size() + parser_->get().body().size(); }

  void OnRequestRead() {
    requestBegun_ = false;
    firstRequest_ = false;
    headerRead_ = false;
    ClearDeadline();
    http::request<http::string_body> message = parser_->release();
    keepAlive_ = head_->keepAlive;
    version_ = message.version();
    headRequest_ = message.method() == http::verb::head;
    const bool isUpgrade = head_->upgrade;
    request_ = ToServerRequest(std::move(*head_), std::move(message.body()));
    head_.reset();
    HandOver(isUpgrade);
  }

  // Runs step on the session's strand in a turn of the turn queue, while the session lives: for work that comes in
  // crowds.
  template <typename Step>
  void InLaterTurn(Step step) {
    context_->turns->Add([session = weak_from_this(), step] {
      if (auto self = session.lock()) {
        net::dispatch(self->stream_.get_executor(), [self, step] { step(*self); });
      }
    });
  }

  // Runs step on the session's strand, from any thread, while the server's network runs and the session lives.
  template <typename Step>
  static void PostThroughGate(const std::weak_ptr<HttpSession>& session, NetworkGate& gate, Step step) {
    gate.RunIfOpen([&] {
      if (auto self = session.lock()) {
        net::post(self->stream_.get_executor(), [self, step = std::move(step)]() mutable { step(*self); });
      }
    });
  }

  // Routing and handlers run on the handler pool (a handler or an upgrade whose route never blocks, on this thread),
  // and their answer comes back through the gate, which keeps the session's network objects alive while it is used.
  // The network steps that a handler causes are held and handed to the network thread in one go (HeldNetworkSteps).
  // The request's bytes stay counted against the receive budget until the answer comes.
  void HandOver(bool isUpgrade) {
    HttpResponseCallback respond = [session = weak_from_this(), gate = context_->gate,
                                    networkSide = context_->runHeldSteps](HttpServerResponse response) {
      gate->RunIfOpen([&] {
        if (auto self = session.lock()) {
          self->Answer(response);
        }
      });
      HeldNetworkSteps::RunOrHold(std::make_shared<const std::function<void()>>(
          [session, gate] { PostThroughGate(session, *gate, [](HttpSession& self) { self.FinishAnswer(); }); }),
          networkSide);
      HeldNetworkSteps::HandOver();
    };
    ServerRouter::UpgradeCallback upgrade = [session = weak_from_this(), gate = context_->gate,
                                             upgrades = context_->upgrades](
                                                std::shared_ptr<IWebSocketController> controller) {
      upgrades->Add([session, gate, controller = std::move(controller)]() mutable {
        PostThroughGate(session, *gate, [controller = std::move(controller)](HttpSession& self) mutable {
          self.Upgrade(std::move(controller));
        });
      });
    };
    ServerRouter::RouteMatch match = context_->router.Match(*request_);
    const bool neverBlocks =
        isUpgrade ? context_->router.UpgradeNeverBlocks(*request_)
                  : request_->Body().size() <= limits::kMaxBodyBytesHandledOnNetworkThread && match.NeverBlocks();
    if (neverBlocks) {
      const HeldNetworkSteps held(context_->runHeldSteps);
      context_->router.Dispatch(request_, isUpgrade, std::move(match), respond, upgrade);
      return;
    }
    context_->handlers->Post([context = context_, request = request_, isUpgrade, match = std::move(match),
                              respond = std::move(respond), upgrade = std::move(upgrade)]() mutable {
      const HeldNetworkSteps held(context->runHeldSteps);
      context->router.Dispatch(request, isUpgrade, std::move(match), respond, upgrade);
    });
  }

  // Runs on the thread that answers, while the session waits for its answer and so touches nothing else: the answer
  // leaves at once, as far as the socket takes it without waiting, rather than queue behind whatever the network
  // thread has to do (a published envelope's writes to every reader, say). FinishAnswer writes the rest, if any, and
  // goes on to the next request on the session's strand.
  void Answer(const HttpServerResponse& response) {
    answer_.emplace(static_cast<http::status>(response.Status()), version_);
    for (const auto& [name, value] : response.Headers()) {
      answer_->insert(name, value);
    }
    if (MayHaveBody(response.Status())) {
      answer_->body() = response.Body();
    }
    answer_->keep_alive(keepAlive_);
    answer_->prepare_payload();
    if (headRequest_) {
      answer_->body().clear();  // the header still tells the length a GET would have had
    }
    answerWriter_.emplace(*answer_);
    answerError_ = {};
    while (!answerError_ && !answerWriter_->is_done()) {
      http::write_some(stream_.socket(), *answerWriter_, answerError_);
    }
    if (answerError_ == net::error::would_block || answerError_ == net::error::try_again) {
      answerError_ = {};
    }
  }

  // On the strand, after Answer.
  void FinishAnswer() {
    request_.reset();
    hold_.Release();
    if (answerError_ || answerWriter_->is_done()) {
      OnWritten(answerError_);
      return;
    }
    stream_.expires_after(limits::kHttpWriteTimeout);
    http::async_write(stream_, *answerWriter_,
                      [self = shared_from_this()](beast::error_code writeError, std::size_t) {
                        self->OnWritten(writeError);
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

  void Refuse(http::status status) {
    const std::string reason(http::obsolete_reason(status));
    std::string code = reason;
    std::erase(code, ' ');
    Refuse(status, code, reason + ".");
  }

  // The connection's own refusals carry the same headers as every routed answer.
  void Refuse(http::status status, const std::string& code, const std::string& message) {
    requestBegun_ = false;
    ClearDeadline();
    keepAlive_ = false;
    headRequest_ = false;
    HttpServerResponse response = MakeErrorResponse(static_cast<int>(status), code, message);
    context_->router.AdviseOwnAnswer(*ToServerRequest(head_.value_or(RequestHead{}), {}), response);
    // What the refused request holds goes now, with its share of the receive budget (FinishAnswer): the connection
    // may linger for a while yet.
    parser_.reset();
    head_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    Answer(response);
    FinishAnswer();
  }

  // Stops sending, then reads and drops what the client still sends until it closes or the linger time
  // passes, so that a client still writing a refused body gets to read the refusal.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(limits::kRefusalLingerTimeout);
    Discard();
  }

  void Discard() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kDiscardChunkBytes),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) {
                                self->Close();
                              } else {
                                self->InLaterTurn([](HttpSession& session) { session.Discard(); });
                              }
                            });
  }

  void Upgrade(std::shared_ptr<IWebSocketController> controller) {
    parked_.cancel();
    deadlineTimer_.cancel();
    hold_.Release();
    tcp::socket socket = stream_.release_socket();
    beast::error_code error;
    const bool ipv6 = socket.local_endpoint(error).address().is_v6();
    const int handle = error ? -1 : socket.release(error);
    if (error) {
      return;  // the peer is gone; the socket closes with this session
    }
    StartWebSocketSession(io_, handle, ipv6, request_, std::move(controller), context_, std::move(slot_));
  }

  // A request's header (and a small request whole) is read in small pieces, so that an idle connection holds
  // little; a body in larger ones.
  static constexpr std::size_t kHeaderReadBytes = 4 * 1024;
  static constexpr std::size_t kBodyReadBytes = 64 * 1024;
  static constexpr std::size_t kDiscardChunkBytes = 16 * 1024;

  net::io_context& io_;
  beast::tcp_stream stream_;
  net::steady_timer parked_;
  net::steady_timer deadlineTimer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  int deadlineWaits_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const std::shared_ptr<ServerContext> context_;
  ConnectionSlot slot_;
  BudgetHold hold_;
  HttpServerRequestPtr request_;
  // The answer being written; the writer refers to the message.
  std::optional<http::response<http::string_body>> answer_;
  std::optional<http::response_serializer<http::string_body>> answerWriter_;
  beast::error_code answerError_;
  std::uint64_t idleTicket_ = 0;
  bool firstRequest_ = true;
  bool requestBegun_ = false;
  std::chrono::steady_clock::time_point requestBegunAt_;
  bool headerRead_ = false;  // the deadline has moved from the header to the whole request
  std::optional<RequestHead> head_;  // once the request's header is in
  std::optional<std::chrono::milliseconds> missedTimeout_;  // the time-out that a request missed
  bool keepAlive_ = false;
  bool headRequest_ = false;
  unsigned version_ = 11;
};

}  // namespace

class HttpListener::Impl : public std::enable_shared_from_this<HttpListener::Impl> {
 public:
  Impl(net::io_context& io, const std::string& host, std::uint16_t port, std::shared_ptr<ServerContext> context)
      : io_(io), acceptor_(net::make_strand(io)), retryTimer_(acceptor_.get_executor()), context_(std::move(context)) {
    const tcp::endpoint endpoint(ParseListenerHost(host), port);
    const std::string where = host + ":" + std::to_string(port);
    beast::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (!error) acceptor_.non_blocking(true, error);  // for TakeWaiting
    if (error) {
      // The system's error number goes along, so that a caller can tell a port in use from other refusals.
      if (error.category() == boost::system::system_category()) {
        throw std::system_error(std::error_code(error.value(), std::system_category()), "cannot listen on " + where);
      }
      throw std::runtime_error("cannot listen on " + where + ": " + error.message());
    }
    const tcp::endpoint bound = acceptor_.local_endpoint();
    address_ = {bound.address().to_string(), bound.port()};
  }

  ListenerAddress Address() const { return address_; }

  void StartAccepting() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->retryTimer_.cancel();
    });
  }

 private:
  void Accept() {
    acceptor_.async_accept(ConnectionExecutor(io_, *context_),
                           [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                             self->OnAccept(error, std::move(socket));
                           });
  }

  void OnAccept(const beast::error_code& error, tcp::socket socket) {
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
    if (Admit(std::move(socket))) {
      TakeWaiting();
    }
    StartSessions();
    Accept();
  }

  // Takes the connections that wait in the backlog now, up to a bound, without another turn each: a busy network
  // thread gives the acceptor one turn in many, and a crowd of clients arriving together would otherwise keep a
  // later one (a health check) waiting until every connection before it had had a turn of its own. The bound is a
  // count and half the turn's time slice (each session's start, once the turn's connections are taken, costs about as
  // much again), so that the crowd's accepts do not hold up everything else instead. Once the table is at a limit the
  // rest wait for the next turn: a connection whose request has not been read yet counts as idle, and the next one
  // would close it for room, although it came first and may have sent its request already.
  void TakeWaiting() {
    const auto end = std::chrono::steady_clock::now() + context_->capacity.networkTurnSlice / 2;
    for (std::size_t taken = 0; taken < kMaxAcceptsPerTurn && std::chrono::steady_clock::now() < end; ++taken) {
      tcp::socket socket(ConnectionExecutor(io_, *context_));
      beast::error_code error;
      acceptor_.accept(socket, error);
      if (error || !Admit(std::move(socket))) {
        return;
      }
    }
  }

  struct AdmittedSocket {
    tcp::socket socket;
    ConnectionTable::Admission admission;
    ConnectionSlot slot;  // the socket's place in the table, given back however the socket ends
  };

  // Admits or refuses the connection, whose session starts with the others taken in this turn (StartSessions); true
  // when the table still has room for the next one from its address. A dropped connection closes here.
  bool Admit(tcp::socket socket) {
    std::string address = ClientAddressOf(socket);
    const ConnectionTable::Admission admission = context_->connections->Admit(address);
    const bool room = !context_->connections->AtLimit(address);
    if (admission != ConnectionTable::Admission::Dropped) {
      admitted_.push_back(
          {std::move(socket), admission, ConnectionSlot(context_->connections, admission, std::move(address))});
    }
    return room;
  }

  // The sessions start once the turn's connections are all taken. The I/O context keeps a small record for every
  // socket it has known, for its own life, and makes each one as its socket is taken: taken together, a crowd's
  // records lie together, rather than each among its own session's buffers, where they would keep the pages of
  // those buffers from going back to the system after the crowd has left (8 MB of 2,000 connections' pages).
  void StartSessions() {
    std::vector<AdmittedSocket> admitted;
    admitted.swap(admitted_);
    for (AdmittedSocket& entry : admitted) {
      ApplySocketOptions(entry.socket);
      auto session = std::make_shared<HttpSession>(io_, std::move(entry.socket), context_, std::move(entry.slot));
      if (entry.admission == ConnectionTable::Admission::Admitted) {
        session->Start();
      } else {
        session->StartRefusing(entry.admission);
      }
    }
    admitted.clear();
    admitted.swap(admitted_);  // keeps its room for the next turn
  }

  // The peer's IP address, an IPv4 one mapped into IPv6 as IPv4, so that one client has one share whichever listener
  // it reached.
  static std::string ClientAddressOf(const tcp::socket& socket) {
    beast::error_code error;
    net::ip::address address = socket.remote_endpoint(error).address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    return error ? std::string() : address.to_string();
  }

  // The kernel's send buffer has a fixed size, so that a client that stops reading (a stream's reader, above all)
  // holds no more of the kernel's memory than that; a socket that refuses the size keeps the kernel's own. The
  // program's own options come after, and have the last word.
  void ApplySocketOptions(tcp::socket& socket) {
    if (context_->capacity.socketSendBufferBytes != 0) {
      beast::error_code ignored;
      socket.set_option(net::socket_base::send_buffer_size(static_cast<int>(context_->capacity.socketSendBufferBytes)),
                        ignored);
    }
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
  std::vector<AdmittedSocket> admitted_;  // taken in this turn, their sessions not started yet
};

HttpListener::HttpListener(net::io_context& io, const std::string& host, std::uint16_t port,
                           std::shared_ptr<ServerContext> context)
    : impl_(std::make_shared<Impl>(io, host, port, std::move(context))) {}

HttpListener::~HttpListener() = default;

ListenerAddress HttpListener::Address() const { return impl_->Address(); }

void HttpListener::StartAccepting() { impl_->StartAccepting(); }

void HttpListener::Close() { impl_->Close(); }

}  // namespace nuvesta::distributed::web
