#include "web/client/client_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "web/client/client_support.h"
#include "web/client/client_tls.h"
#include "web/parse_window.h"

namespace nuvesta::distributed::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What one read of a pipelining client's answers may take.
constexpr std::size_t kAnswerReadBytes = 64 * 1024;
// Answers that no one awaits wake the loop thread only once this much of them has arrived.
constexpr int kUnawaitedAnswerWatermark = 32 * 1024;
// A request on the wire whose deadline has come fails only after a last look at what has arrived.
constexpr std::chrono::milliseconds kLastLookAtAnswers{50};

using RequestMessage = http::request<http::string_body>;
using TlsStream = asio::ssl::stream<tcp::socket>;

// One TCP or TLS connection to the client's origin.
class Connection {
 public:
  Connection(asio::io_context& context, asio::ssl::context* tls, const std::string& host)
      : stream_(MakeStream(context, tls)) {
    if (auto* secure = std::get_if<TlsStream>(&stream_)) {
      RequirePeerHost(secure->native_handle(), host);
    }
  }

  tcp::socket& Socket() {
    if (auto* secure = std::get_if<TlsStream>(&stream_)) {
      return secure->next_layer();
    }
    return std::get<tcp::socket>(stream_);
  }

  TlsStream* Tls() { return std::get_if<TlsStream>(&stream_); }

  template <class Operation>
  void WithStream(Operation&& operation) {
    std::visit(std::forward<Operation>(operation), stream_);
  }

  // An idle HTTP connection has nothing to read: readable data, an end of stream or an error means
  // the server has closed or broken it.
  bool IsStillUsable() {
    char byte = 0;
    if (!Socket().is_open()) {
      return false;
    }
    const ssize_t received = ::recv(Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void Close() {
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  beast::flat_buffer buffer;
  bool reused = false;
  // A pipelining client's write and read under way, what the write holds, and the receive low watermark.
  bool writing = false;
  bool reading = false;
  std::string written;
  int watermark = 1;

 private:
  static std::variant<tcp::socket, TlsStream> MakeStream(asio::io_context& context, asio::ssl::context* tls) {
    if (tls != nullptr) {
      return std::variant<tcp::socket, TlsStream>(std::in_place_type<TlsStream>, context, *tls);
    }
    return std::variant<tcp::socket, TlsStream>(std::in_place_type<tcp::socket>, context);
  }

  std::variant<tcp::socket, TlsStream> stream_;
};

// One request from the call until its callback has run. Completion handlers hold it and the
// connection they work on, so a completion that arrives after the deadline touches nothing freed.
struct Operation {
  Operation(asio::io_context& context, RequestMessage message, std::chrono::steady_clock::time_point requestDeadline,
            HttpClientCallback responseCallback)
      : request(std::move(message)),
        deadline(requestDeadline),
        callback(std::move(responseCallback)),
        timer(context),
        resolver(context) {}

  RequestMessage request;
  // The request as it goes on the wire, for a pipelining client, which writes several in one go.
  std::string wire;
  bool lastLookTaken = false;
  std::chrono::steady_clock::time_point deadline;
  HttpClientCallback callback;
  asio::steady_timer timer;
  tcp::resolver resolver;
  std::shared_ptr<Connection> connection;
  std::optional<http::response_parser<http::string_body>> parser;
  // The answer's status line and header fields, and whether it keeps the connection open, once its header is in.
  HttpClientResponse answer;
  bool answerKeepsConnection = false;
  bool finished = false;
};

using OperationPtr = std::shared_ptr<Operation>;

http::verb ToVerb(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return http::verb::get;
    case HttpMethod::Post:
      return http::verb::post;
    case HttpMethod::Head:
      return http::verb::head;
    case HttpMethod::Put:
      return http::verb::put;
    case HttpMethod::Delete:
      return http::verb::delete_;
    case HttpMethod::Options:
      return http::verb::options;
    case HttpMethod::Patch:
      return http::verb::patch;
    case HttpMethod::Other:
      break;
  }
  throw std::invalid_argument("HTTP method Other cannot be sent");
}

bool IsIdempotent(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::put ||
         method == http::verb::delete_ || method == http::verb::options;
}

RequestMessage BuildMessage(HttpClientRequest request, const std::string& hostHeader) {
  RequireValidRequestTarget(request.target);
  for (const auto& [name, value] : request.headers) {
    RequireValidHeader(name, value);
  }
  RequireValidHeader("Content-Type", request.contentType);

  RequestMessage message(ToVerb(request.method), request.target, 11);
  message.set(http::field::host, hostHeader);
  for (const auto& [name, value] : request.headers) {
    message.set(name, value);
  }
  if (!request.contentType.empty()) {
    message.set(http::field::content_type, request.contentType);
  }
  message.body() = std::move(request.body);
  message.prepare_payload();
  return message;
}

std::string Serialized(RequestMessage& message) {
  std::string wire;
  http::request_serializer<http::string_body> serializer(message);
  error_code error;
  while (!error && !serializer.is_done()) {
    serializer.next(error, [&](error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        wire.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

// Takes what the answer's header says as soon as it is in, and never reads the parser's fields again: the trailer
// fields that may follow a chunked body go into them too, even among the header's own when a name repeats, and a
// recipient may not merge them into the header (RFC 9110 6.5.1).
void TakeHeader(Operation& operation, const http::response<http::string_body>& header) {
  HttpClientResponse& answer = operation.answer;
  answer.statusCode = static_cast<int>(header.result_int());
  answer.reason = std::string(header.reason());
  for (const auto& field : header) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  operation.answerKeepsConnection = header.keep_alive();
}

// The answer as the caller sees it: its header's fields, and the body its parser read.
HttpClientResponse TakeAnswer(Operation& operation) {
  HttpClientResponse answer = std::move(operation.answer);
  answer.body = std::move(operation.parser->release().body());
  return answer;
}

void PrepareParser(Operation& operation) {
  operation.parser.emplace();
  operation.answer = {};
  operation.parser->header_limit(kMaxClientHeaderBytes);
  operation.parser->body_limit(kMaxClientMessageBytes);
  operation.parser->skip(operation.request.method() == http::verb::head);
}

enum class AnswerProgress { Partial, Whole, Malformed };

// Hands what has arrived of the operation's answer to its parser. The header goes first and alone, so that its fields
// are told from the trailer fields that may follow a chunked body; then the body, within the window that holds each
// chunk line and the trailer fields to the header's limit. Malformed also covers an answer past a limit.
AnswerProgress TakeArrived(Operation& operation, beast::flat_buffer& buffer) {
  auto& parser = *operation.parser;
  error_code error;
  if (!parser.is_header_done()) {
    buffer.consume(parser.put(buffer.data(), error));
    if (parser.is_header_done()) {
      TakeHeader(operation, parser.get());
      parser.eager(true);
    }
  }
  if (parser.is_header_done() && !PutWithinWindow(parser, buffer, kMaxClientHeaderBytes, error)) {
    return AnswerProgress::Malformed;
  }
  if (error && error != http::error::need_more) {
    return AnswerProgress::Malformed;
  }
  return parser.is_done() ? AnswerProgress::Whole : AnswerProgress::Partial;
}

}  // namespace

std::optional<std::string> HttpClientResponse::Header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (beast::iequals(fieldName, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Touched on the loop thread only, but for the endpoint, which is fixed from construction on.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::io_context& ioContext, ClientEndpoint clientEndpoint, TargetAddressRule rule, RequestPipelining mode)
      : context(ioContext), endpoint(std::move(clientEndpoint)), addressRule(rule), pipelining(mode) {
    if (endpoint.secure) {
      tls = std::make_unique<asio::ssl::context>(NewVerifyingTlsClientContext());
    }
  }

  OperationPtr MakeOperation(HttpClientRequest request, std::chrono::steady_clock::time_point deadline,
                             HttpClientCallback callback) const;
  void Enqueue(const std::vector<OperationPtr>& operations);
  void OnDeadline(const OperationPtr& operation);
  void UpdateWatermark();
  void StartNext();
  void Open(const OperationPtr& operation);
  void Connect(const OperationPtr& operation, const std::vector<tcp::endpoint>& addresses);
  void Handshake(const OperationPtr& operation);
  void Exchange(const OperationPtr& operation);
  void ReadResponse(const OperationPtr& operation);
  void OnResponseReadFailed(const OperationPtr& operation, const error_code& error);
  void CompleteExchange(const OperationPtr& operation);
  void OnExchangeFailed(const OperationPtr& operation);
  void StartPipeline(const OperationPtr& operation);
  void SendWaiting();
  void ReadAnswers();
  void CollectAnswers();
  void TakeArrivedAnswers();
  void OnAnswersRead(const error_code& readError);
  void AwaitAnswers();
  void DropLive();
  void Finish(const OperationPtr& operation, RequestResult result, HttpClientResponse response = {},
              bool keepConnection = false);
  void Shutdown();

  asio::io_context& context;
  const ClientEndpoint endpoint;
  const TargetAddressRule addressRule;
  const RequestPipelining pipelining;
  std::unique_ptr<asio::ssl::context> tls;
  std::deque<OperationPtr> waiting;
  // The request whose connection is being opened; without pipelining, the one request under way.
  OperationPtr active;
  std::shared_ptr<Connection> idle;
  // Pipelining: the open connection, and the requests written on it (or being written) and not yet answered, in
  // their order.
  std::shared_ptr<Connection> live;
  std::deque<OperationPtr> sent;
  // Answers are read as they come until this request, the last one queued when they were awaited, is finished.
  OperationPtr awaitedLast;
  bool shutDown = false;
};

OperationPtr HttpClient::Impl::MakeOperation(HttpClientRequest request, std::chrono::steady_clock::time_point deadline,
                                             HttpClientCallback callback) const {
  auto operation = std::make_shared<Operation>(context, BuildMessage(std::move(request), endpoint.hostHeader), deadline,
                                               std::move(callback));
  if (pipelining == RequestPipelining::On) {
    operation->wire = Serialized(operation->request);
  }
  return operation;
}

void HttpClient::Impl::Enqueue(const std::vector<OperationPtr>& operations) {
  for (const OperationPtr& operation : operations) {
    if (shutDown) {
      Finish(operation, RequestResult::NetworkFailure);
      continue;
    }
    operation->timer.expires_at(operation->deadline);
    operation->timer.async_wait([self = shared_from_this(), operation](const error_code& error) {
      if (!error) {
        self->OnDeadline(operation);
      }
    });
    waiting.push_back(operation);
  }
  StartNext();
}

// A pipelining client may not have read an answer that has arrived (see ReadAnswers): a request on the wire fails
// only once what has arrived has been read.
void HttpClient::Impl::OnDeadline(const OperationPtr& operation) {
  if (operation->lastLookTaken || std::find(sent.begin(), sent.end(), operation) == sent.end()) {
    Finish(operation, RequestResult::Timeout);
    return;
  }
  operation->lastLookTaken = true;
  AwaitAnswers();
  operation->timer.expires_after(kLastLookAtAnswers);
  operation->timer.async_wait([self = shared_from_this(), operation](const error_code& error) {
    if (!error) {
      self->OnDeadline(operation);
    }
  });
}

void HttpClient::Impl::StartNext() {
  if (waiting.empty() || shutDown) {
    return;
  }
  if (live) {
    SendWaiting();
    return;
  }
  if (active) {
    return;
  }
  OperationPtr operation = waiting.front();
  waiting.pop_front();
  active = operation;
  if (idle && idle->IsStillUsable()) {
    operation->connection = std::move(idle);
    Exchange(operation);
    return;
  }
  if (idle) {
    idle->Close();
    idle.reset();
  }
  Open(operation);
}

void HttpClient::Impl::Open(const OperationPtr& operation) {
  try {
    operation->connection = std::make_shared<Connection>(context, tls.get(), endpoint.host);
  } catch (const std::exception&) {
    Finish(operation, RequestResult::EncryptionFailure);
    return;
  }
  operation->resolver.async_resolve(
      endpoint.host, std::to_string(endpoint.port),
      [self = shared_from_this(), operation](const error_code& error, const tcp::resolver::results_type& addresses) {
        if (operation->finished) {
          return;
        }
        if (error) {
          self->Finish(operation, RequestResult::BadServerAddress);
          return;
        }
        const std::vector<tcp::endpoint> allowed = AllowedEndpoints<tcp::endpoint>(addresses, self->addressRule);
        if (allowed.empty()) {
          self->Finish(operation, RequestResult::RefusedAddress);
          return;
        }
        self->Connect(operation, allowed);
      });
}

void HttpClient::Impl::Connect(const OperationPtr& operation, const std::vector<tcp::endpoint>& addresses) {
  auto connection = operation->connection;
  asio::async_connect(connection->Socket(), addresses,
                      [self = shared_from_this(), operation, connection](const error_code& error, const tcp::endpoint&) {
                        if (operation->finished) {
                          return;
                        }
                        if (error) {
                          self->Finish(operation, RequestResult::NetworkFailure);
                          return;
                        }
                        // Small requests go out at once instead of waiting for the server's delayed acknowledgement.
                        error_code ignored;
                        connection->Socket().set_option(tcp::no_delay(true), ignored);
                        self->Handshake(operation);
                      });
}

void HttpClient::Impl::Handshake(const OperationPtr& operation) {
  auto connection = operation->connection;
  TlsStream* secure = connection->Tls();
  if (secure == nullptr) {
    Exchange(operation);
    return;
  }
  secure->async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this(), operation, connection, secure](const error_code& error) {
                            if (operation->finished) {
                              return;
                            }
                            if (error) {
                              self->Finish(operation, ClassifyTlsHandshakeFailure(secure->native_handle()));
                              return;
                            }
                            self->Exchange(operation);
                          });
}

void HttpClient::Impl::Exchange(const OperationPtr& operation) {
  if (pipelining == RequestPipelining::On) {
    StartPipeline(operation);
    return;
  }
  PrepareParser(*operation);
  auto connection = operation->connection;
  connection->WithStream([self = shared_from_this(), operation, connection](auto& stream) {
    http::async_write(stream, operation->request,
                      [self, operation, connection](const error_code& error, std::size_t) {
                        if (operation->finished) {
                          return;
                        }
                        if (error) {
                          self->OnExchangeFailed(operation);
                          return;
                        }
                        self->ReadResponse(operation);
                      });
  });
}

// Reads the answer piece by piece, parsing what has arrived after each read (TakeArrived), so that an answer past a
// limit fails as soon as it is.
void HttpClient::Impl::ReadResponse(const OperationPtr& operation) {
  auto connection = operation->connection;
  switch (TakeArrived(*operation, connection->buffer)) {
    case AnswerProgress::Malformed:
      Finish(operation, RequestResult::BadResponse);
      return;
    case AnswerProgress::Whole:
      CompleteExchange(operation);
      return;
    case AnswerProgress::Partial:
      break;
  }
  connection->WithStream([&](auto& stream) {
    stream.async_read_some(connection->buffer.prepare(kAnswerReadBytes),
                           [self = shared_from_this(), operation, connection](const error_code& error,
                                                                             std::size_t received) {
                             connection->buffer.commit(received);
                             if (operation->finished) {
                               return;
                             }
                             if (error) {
                               self->OnResponseReadFailed(operation, error);
                               return;
                             }
                             self->ReadResponse(operation);
                           });
  });
}

// An answer without a length ends where its connection does.
void HttpClient::Impl::OnResponseReadFailed(const OperationPtr& operation, const error_code& error) {
  if (error == asio::error::eof && operation->parser->got_some()) {
    error_code unfinished;
    operation->parser->put_eof(unfinished);
    if (!unfinished) {
      CompleteExchange(operation);
      return;
    }
  }
  OnExchangeFailed(operation);
}

void HttpClient::Impl::CompleteExchange(const OperationPtr& operation) {
  Finish(operation, RequestResult::Ok, TakeAnswer(*operation), operation->answerKeepsConnection);
}

void HttpClient::Impl::OnExchangeFailed(const OperationPtr& operation) {
  const bool serverDroppedIdleConnection = operation->connection->reused && !operation->parser->got_some();
  operation->connection->Close();
  if (serverDroppedIdleConnection && IsIdempotent(operation->request.method())) {
    Open(operation);
    return;
  }
  Finish(operation, RequestResult::NetworkFailure);
}

// The connection becomes the live one, and the request goes out first on it, with every request that waits.
void HttpClient::Impl::StartPipeline(const OperationPtr& operation) {
  active.reset();
  live = operation->connection;
  UpdateWatermark();
  waiting.push_front(operation);
  SendWaiting();
}

// Writes every waiting request behind those already sent on the live connection, in one gathered write.
void HttpClient::Impl::SendWaiting() {
  if (live->writing || waiting.empty()) {
    return;
  }
  // Nothing is read while nothing is sent, so a kept-alive connection that the server has closed since shows here.
  if (sent.empty() && live->reused && !live->IsStillUsable()) {
    DropLive();
    StartNext();
    return;
  }
  auto connection = live;
  connection->written.clear();
  for (const OperationPtr& operation : waiting) {
    operation->connection = connection;
    connection->written += operation->wire;
    sent.push_back(operation);
  }
  waiting.clear();
  connection->writing = true;
  connection->WithStream([&](auto& stream) {
    asio::async_write(stream, asio::buffer(connection->written),
                      [self = shared_from_this(), connection](const error_code& error, std::size_t) {
                        connection->writing = false;
                        if (connection != self->live) {
                          return;
                        }
                        if (error) {
                          self->DropLive();
                          self->StartNext();
                          return;
                        }
                        // The answers taken may end the connection.
                        self->CollectAnswers();
                        self->StartNext();
                      });
  });
}

// Reads the answers as they arrive. A batch's answers come one by one as the server handles them, and each arrival
// would wake the loop thread. So on a plain connection, while no one awaits them (AwaitAnswers, or a request's
// deadline), no read waits for them: the socket's low watermark keeps arrivals from waking the thread until a read's
// worth has come, and what has arrived is taken along with the next requests written. A TLS connection, whose
// records cannot be taken in part without waiting, reads them as they arrive.
void HttpClient::Impl::ReadAnswers() {
  if (!live || live->reading || sent.empty()) {
    return;
  }
  auto connection = live;
  connection->reading = true;
  connection->WithStream([&](auto& stream) {
    stream.async_read_some(connection->buffer.prepare(kAnswerReadBytes),
                           [self = shared_from_this(), connection](const error_code& error, std::size_t received) {
                             connection->reading = false;
                             connection->buffer.commit(received);
                             if (connection == self->live) {
                               self->OnAnswersRead(error);
                             }
                           });
  });
}

// Reads the answers as they arrive where that is wanted, else takes what has arrived.
void HttpClient::Impl::CollectAnswers() {
  if (awaitedLast || live->Tls() != nullptr) {
    ReadAnswers();
  } else {
    TakeArrivedAnswers();
  }
}

// Takes what has arrived of the answers without waiting, on a plain connection that no read waits on.
void HttpClient::Impl::TakeArrivedAnswers() {
  if (live->reading || sent.empty()) {
    return;
  }
  error_code error;
  const std::size_t arrived = live->Socket().available(error);
  if (!error && arrived == 0) {
    return;
  }
  std::size_t received = 0;
  if (!error) {
    received = live->Socket().read_some(live->buffer.prepare(std::max(arrived, kAnswerReadBytes)), error);
  }
  live->buffer.commit(received);
  OnAnswersRead(error);
}

// Completes every request whose answer is whole in the buffer, in order.
void HttpClient::Impl::OnAnswersRead(const error_code& readError) {
  const auto connection = live;
  while (connection == live && !sent.empty()) {
    const OperationPtr operation = sent.front();
    if (!operation->parser) {
      PrepareParser(*operation);
    }
    // The rest of a partial answer (its body, say, sent apart from its header) comes with a later read.
    const AnswerProgress progress = TakeArrived(*operation, connection->buffer);
    if (progress == AnswerProgress::Malformed) {
      Finish(operation, RequestResult::BadResponse);
      return;
    }
    if (progress == AnswerProgress::Partial) {
      break;
    }
    sent.pop_front();
    const bool keepAlive = operation->answerKeepsConnection && !shutDown;
    connection->reused = true;
    Finish(operation, RequestResult::Ok, TakeAnswer(*operation), keepAlive);
  }
  if (connection != live) {
    return;
  }
  if (readError) {
    DropLive();
    StartNext();
    return;
  }
  if (awaitedLast && awaitedLast->finished) {
    awaitedLast.reset();
    UpdateWatermark();
  }
  if (awaitedLast || connection->Tls() != nullptr) {
    ReadAnswers();
  }
}

void HttpClient::Impl::AwaitAnswers() {
  if (!waiting.empty()) {
    awaitedLast = waiting.back();
  } else if (!sent.empty()) {
    awaitedLast = sent.back();
  } else {
    awaitedLast = active;
  }
  UpdateWatermark();
  ReadAnswers();
}

// Setting the watermark wakes a read under way at once when enough has arrived for the new one.
void HttpClient::Impl::UpdateWatermark() {
  const int wanted = awaitedLast ? 1 : kUnawaitedAnswerWatermark;
  if (!live || live->Tls() != nullptr || live->watermark == wanted) {
    return;
  }
  error_code ignored;
  live->Socket().set_option(asio::socket_base::receive_low_watermark(wanted), ignored);
  live->watermark = wanted;
}

// Ends the live connection. The requests still unanswered on it fail: none is sent twice, as the server may have
// acted on it.
void HttpClient::Impl::DropLive() {
  if (!live) {
    return;
  }
  live->Close();
  live.reset();
  const std::deque<OperationPtr> unanswered = std::exchange(sent, {});
  for (const OperationPtr& operation : unanswered) {
    Finish(operation, RequestResult::NetworkFailure);
  }
}

void HttpClient::Impl::Finish(const OperationPtr& operation, RequestResult result, HttpClientResponse response,
                              bool keepConnection) {
  if (operation->finished) {
    return;
  }
  operation->finished = true;
  operation->timer.cancel();
  operation->resolver.cancel();
  if (active == operation) {
    active.reset();
  } else if (const auto inFlight = std::find(sent.begin(), sent.end(), operation); inFlight != sent.end()) {
    sent.erase(inFlight);
  } else {
    std::erase(waiting, operation);
  }
  if (operation->connection) {
    if (operation->connection == live) {
      // A request that failed on the live connection takes the requests behind it along: their answers could no
      // longer be told apart.
      if (!keepConnection) {
        DropLive();
      }
    } else if (keepConnection && !shutDown) {
      operation->connection->reused = true;
      idle = operation->connection;
    } else {
      operation->connection->Close();
    }
  }
  HttpClientCallback callback = std::move(operation->callback);
  StartNext();
  callback(result, std::move(response));
}

void HttpClient::Impl::Shutdown() {
  shutDown = true;
  DropLive();
  if (idle) {
    idle->Close();
    idle.reset();
  }
  std::vector<OperationPtr> unfinished(waiting.begin(), waiting.end());
  if (active) {
    unfinished.push_back(active);
  }
  for (const OperationPtr& operation : unfinished) {
    Finish(operation, RequestResult::NetworkFailure);
  }
}

HttpClient::HttpClient(EventLoop loop, std::string_view url, TargetAddressRule addressRule,
                       RequestPipelining pipelining)
    : loop_(std::move(loop)),
      impl_(std::make_shared<Impl>(loop_.Context(), ParseClientEndpoint(url, "http", "https"), addressRule,
                                   pipelining)) {}

HttpClient::~HttpClient() {
  loop_.RunInLoop([impl = std::move(impl_)] { impl->Shutdown(); });
}

void HttpClient::SendRequest(HttpClientRequest request, std::chrono::milliseconds timeout, HttpClientCallback callback) {
  Submit(std::move(request), DeadlineAfter(timeout), std::move(callback));
}

void HttpClient::AwaitAnswers() {
  loop_.RunInLoop([impl = impl_] { impl->AwaitAnswers(); });
}

void HttpClient::CancelAll() {
  loop_.RunInLoop([impl = impl_] { impl->Shutdown(); });
}

HttpClientResult HttpClient::SendRequestAndWait(HttpClientRequest request, std::chrono::milliseconds timeout) {
  if (loop_.IsInLoopThread()) {
    throw std::logic_error("a blocking HTTP request cannot wait on its own event-loop thread");
  }
  const auto deadline = DeadlineAfter(timeout);
  auto outcome = std::make_shared<std::promise<HttpClientResult>>();
  std::future<HttpClientResult> ready = outcome->get_future();
  Submit(std::move(request), deadline, [outcome](RequestResult result, HttpClientResponse response) {
    outcome->set_value({result, std::move(response)});
  });
  // The loop gives up at the same deadline; this wait only bounds a loop that no longer runs.
  if (ready.wait_until(deadline) != std::future_status::ready) {
    return {RequestResult::Timeout, {}};
  }
  return ready.get();
}

void HttpClient::SendRequests(std::vector<HttpClientRequest> requests, std::chrono::milliseconds timeout,
                              HttpClientBatchCallback callback) {
  const auto deadline = DeadlineAfter(timeout);
  auto shared = std::make_shared<HttpClientBatchCallback>(std::move(callback));
  std::vector<OperationPtr> operations;
  operations.reserve(requests.size());
  for (std::size_t index = 0; index < requests.size(); ++index) {
    operations.push_back(impl_->MakeOperation(std::move(requests[index]), deadline,
                                              [shared, index](RequestResult result, HttpClientResponse response) {
                                                (*shared)(index, result, std::move(response));
                                              }));
  }
  loop_.RunInLoop([impl = impl_, operations = std::move(operations)] { impl->Enqueue(operations); });
}

void HttpClient::Submit(HttpClientRequest request, std::chrono::steady_clock::time_point deadline,
                        HttpClientCallback callback) {
  OperationPtr operation = impl_->MakeOperation(std::move(request), deadline, std::move(callback));
  loop_.RunInLoop([impl = impl_, operation = std::move(operation)] { impl->Enqueue({operation}); });
}

}  // namespace nuvesta::distributed::web
