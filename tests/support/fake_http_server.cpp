/*
 * Runs the scripted HTTP/1.1 server on a single asio thread. The acceptor hands each connection to
 * a Session, which reads a request with a Beast parser and records it under the shared mutex. The
 * session then either passes the socket to a registered WebSocket peer, or picks a canned response
 * and carries out its action after the response's delay. Test threads read the requests and
 * counters through the public methods, which lock the same mutex, and wait on the condition
 * variable that every change notifies. Sessions keep themselves alive through the shared_from_this
 * each pending handler captures. SilentTcpListener is a plain loopback socket that listens and is
 * never accepted from.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/fake_websocket_peer_impl.h"

namespace nuvesta::distributed::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Largest request body the parser takes; a bigger one fails the read, which ends the session
// without an answer.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Least size of the block a flood is written from; SendRaw fills it with whole pieces until it
// reaches this.
constexpr std::size_t kFloodBlockBytes = 64 * 1024;

}  // namespace

// Handlers refer to it by plain pointer: the I/O context is its first member, so it outlives them all.
struct FakeHttpServer::Impl {
  class Session;

  void Accept();
  void Record(const RecordedRequest& request);
  CannedResponse NextResponse(const RecordedRequest& request);
  std::shared_ptr<FakeWebSocketPeer::Impl> PeerFor(const std::string& target);
  void OnConnectionClosed();

  // Returns the predicate's result at the end of the wait, so it is true when the condition holds
  // even if that happened right at the timeout.
  template <class Predicate>
  bool WaitUntil(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }

  // A concurrency hint of 1, since only the server's thread runs it.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;
  std::string address;
  std::uint16_t port = 0;

  // Guards every field below it; each change that a Wait method might be waiting for notifies
  // changed.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<CannedResponse> queued;
  Handler handler;
  std::vector<RecordedRequest> requests;
  // Also gives each new connection its index: the first accepted is 0.
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::map<std::string, std::unique_ptr<FakeWebSocketPeer>> peers;
};

// One accepted connection; lives on the server's thread.
class FakeHttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer uses the socket's executor, so delay handlers run on the server's thread like the
  // reads and writes.
  Session(tcp::socket socket, Impl* server, std::size_t index)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server), index_(index) {}

  // A fresh parser for each request, since a Beast parser takes one message; buffer_ persists, so
  // bytes of a pipelined request already read stay for the next parse.
  void ReadRequest() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](const error_code& error, std::size_t) {
      // Any read error, including the client closing or a body over the limit, ends the session.
      if (error) {
        self->End();
        return;
      }
      self->OnRequest(self->parser_->release());
    });
  }

  // The ended_ flag makes this idempotent, so each connection is counted closed exactly once
  // however many handlers reach it; cancelling the timer makes a pending delay or body-apart wait
  // complete with an error, and those handlers then do nothing.
  void End() {
    if (ended_) {
      return;
    }
    ended_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    server_->OnConnectionClosed();
  }

 private:
  void OnRequest(http::request<http::string_body> request) {
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = request.body();
    record.connection = index_;
    server_->Record(record);

    // Only a registered path whose request also asks for an upgrade goes to a peer; a plain
    // request on that path is answered like any other.
    if (auto peer = server_->PeerFor(record.target); peer && beast::websocket::is_upgrade(request)) {
      // The peer takes the connection over; it is no longer this session's to count.
      ended_ = true;
      peer->Accept(std::move(socket_), std::move(request));
      return;
    }
    // Taken now because the request is gone once this returns; only these two facts travel into
    // the timer's handler.
    const bool head = request.method() == http::verb::head;
    const bool keepAlive = request.keep_alive();
    CannedResponse response = server_->NextResponse(record);
    // A zero delay still goes through the timer, so the action always runs from a handler; if End
    // cancelled the wait, the action is skipped.
    timer_.expires_after(response.delay);
    timer_.async_wait([self = shared_from_this(), response = std::move(response), head, keepAlive](
                          const error_code& error) mutable {
      if (!error) {
        self->Act(std::move(response), head, keepAlive);
      }
    });
  }

  void Act(CannedResponse response, bool head, bool keepAlive) {
    switch (response.action) {
      case CannedResponse::Action::Close:
        End();
        return;
      case CannedResponse::Action::NeverAnswer:
        DiscardUntilClosed();
        return;
      case CannedResponse::Action::BodyOnly:
        SendBodyOnly(std::move(response.body));
        return;
      case CannedResponse::Action::Raw:
        SendRaw(std::move(response.body), std::move(response.flood));
        return;
      case CannedResponse::Action::Answer:
      case CannedResponse::Action::AnswerThenClose:
      case CannedResponse::Action::AnswerThenLinger:
        Answer(std::move(response), head, keepAlive);
        return;
    }
  }

  // Version 11 is HTTP/1.1; headers are inserted as given, so a name listed twice goes out twice,
  // and prepare_payload then sets Content-Length from the body.
  void Answer(CannedResponse response, bool head, bool keepAlive) {
    auto message = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), 11);
    for (const auto& [name, value] : response.headers) {
      message->insert(name, value);
    }
    message->body() = std::move(response.body);
    // A lingering answer says "Connection: close" even to a request that asked for keep-alive.
    const bool linger = response.action == CannedResponse::Action::AnswerThenLinger;
    message->keep_alive(keepAlive && !linger);
    message->prepare_payload();
    if (head) {
      // The length of the body it would have had stays in Content-Length.
      message->body().clear();
    }
    // A request without keep-alive closes its connection after the answer whatever the action, so
    // a lingering answer to it closes rather than lingers.
    const bool closeAfter = response.action == CannedResponse::Action::AnswerThenClose || !keepAlive;
    Write(Serialized(*message), response.bodyApartBy, [self = shared_from_this(), closeAfter, linger] {
      if (closeAfter) {
        self->End();
        return;
      }
      if (linger) {
        error_code ignored;
        // Half-closes: the client sees end of stream after the answer while its later bytes are
        // still read and dropped, so unread data does not make the close a reset that could
        // discard the answer.
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        self->DiscardUntilClosed();
        return;
      }
      self->ReadRequest();
    });
  }

  static std::string Serialized(const http::response<http::string_body>& message) {
    std::ostringstream wire;
    wire << message;
    return wire.str();
  }

  // Writes the answer, its header and body apart when asked; then runs next, or ends the session on an error.
  void Write(std::string wire, std::optional<std::chrono::milliseconds> bodyApartBy, std::function<void()> next) {
    // Index just past the blank line ending the header: for "HTTP/1.1 200 OK\r\nContent-Length:
    // 2\r\n\r\nhi" the find gives 34, so the header is the first 38 bytes and "hi" the last 2.
    const std::size_t headerEnd = wire.find("\r\n\r\n") + 4;
    auto bytes = std::make_shared<std::string>(std::move(wire));
    const std::size_t firstWrite = bodyApartBy ? headerEnd : bytes->size();
    asio::async_write(socket_, asio::buffer(*bytes, firstWrite),
                      [self = shared_from_this(), bytes, firstWrite, bodyApartBy, next = std::move(next)](
                          const error_code& error, std::size_t) mutable {
                        if (error) {
                          self->End();
                        } else if (firstWrite == bytes->size()) {
                          next();
                        } else {
                          bytes->erase(0, firstWrite);
                          self->timer_.expires_after(*bodyApartBy);
                          self->timer_.async_wait([self, bytes, next = std::move(next)](const error_code& waitError) {
                            // A cancelled wait means the session ended, so the rest of the answer
                            // and next are dropped.
                            if (!waitError) {
                              self->Write(std::move(*bytes), std::nullopt, next);
                            }
                          });
                        }
                      });
  }

  // Ends the session whether or not the write succeeded; the shared string keeps the bytes alive
  // until the handler runs.
  void SendBodyOnly(std::string body) {
    auto bytes = std::make_shared<std::string>(std::move(body));
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](const error_code&, std::size_t) { self->End(); });
  }

  void SendRaw(std::string body, Flood flood) {
    // One block of whole pieces, so that block after block goes on with the pattern.
    auto block = std::make_shared<std::string>();
    // An empty piece leaves the block empty, and SendFlood then goes straight to end. Example: a
    // 1000-byte piece gives 66 pieces, 66000 bytes, the first multiple at or above 65536.
    while (!flood.piece.empty() && block->size() < kFloodBlockBytes) {
      *block += flood.piece;
    }
    auto end = std::make_shared<std::string>(std::move(flood.end));
    // The body goes out whole first, then the flood, then end.
    Write(std::move(body), std::nullopt, [self = shared_from_this(), block, left = flood.bytes, end] {
      self->SendFlood(block, left, end);
    });
  }

  // Each write starts at the block's beginning, which is a piece boundary, so the pattern runs on
  // across writes; with a 66000-byte block and bytes 100000 it writes 66000, then 34000, cutting
  // the last piece short.
  void SendFlood(const std::shared_ptr<const std::string>& block, std::size_t left,
                 const std::shared_ptr<const std::string>& end) {
    if (left == 0 || block->empty()) {
      // After end the connection is held open, draining input until the client closes it.
      Write(*end, std::nullopt, [self = shared_from_this()] { self->DiscardUntilClosed(); });
      return;
    }
    const std::size_t now = std::min(left, block->size());
    asio::async_write(socket_, asio::buffer(*block, now),
                      [self = shared_from_this(), block, left = left - now, end](const error_code& error, std::size_t) {
                        if (error) {
                          self->End();
                          return;
                        }
                        self->SendFlood(block, left, end);
                      });
  }

  // Keeps the connection without answering, but notices when the client closes it.
  void DiscardUntilClosed() {
    // Any error, end of stream included, ends the session; data read is dropped.
    socket_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](const error_code& error, std::size_t) {
      if (error) {
        self->End();
        return;
      }
      self->DiscardUntilClosed();
    });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Impl* server_;
  const std::size_t index_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> discard_{};
  bool ended_ = false;
};

// Each accepted socket takes the next index under the lock before its session starts reading;
// Accept re-arms itself, and after an error it accepts no more.
void FakeHttpServer::Impl::Accept() {
  acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
    if (error) {
      return;
    }
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex);
      index = accepted++;
      changed.notify_all();
    }
    std::make_shared<Session>(std::move(socket), this, index)->ReadRequest();
    Accept();
  });
}

void FakeHttpServer::Impl::Record(const RecordedRequest& request) {
  const std::lock_guard lock(mutex);
  requests.push_back(request);
  changed.notify_all();
}

// A queued response wins and is used once; the handler is copied under the lock and called outside
// it, so EnqueueResponse and SetHandler from test threads never wait on a running handler. The
// default result is a 200 Answer with an empty body.
CannedResponse FakeHttpServer::Impl::NextResponse(const RecordedRequest& request) {
  Handler answer;
  {
    const std::lock_guard lock(mutex);
    if (!queued.empty()) {
      CannedResponse response = std::move(queued.front());
      queued.pop_front();
      return response;
    }
    answer = handler;
  }
  if (!answer) {
    return {};
  }
  try {
    return answer(request);
  } catch (const std::exception& error) {
    // Every field but status and body keeps its default, so this is a plain Answer.
    return CannedResponse{.status = 500, .body = error.what()};
  }
}

std::shared_ptr<FakeWebSocketPeer::Impl> FakeHttpServer::Impl::PeerFor(const std::string& target) {
  const std::lock_guard lock(mutex);
  // Looks up the path without its query: "/ws?x=1" finds "/ws"; with no '?', find gives npos and
  // substr takes the whole target.
  const auto found = peers.find(target.substr(0, target.find('?')));
  return found == peers.end() ? nullptr : found->second->impl_;
}

void FakeHttpServer::Impl::OnConnectionClosed() {
  const std::lock_guard lock(mutex);
  ++closed;
  changed.notify_all();
}

// Port 0 lets the system choose, read back through local_endpoint; the asio calls throw on
// failure, before the thread exists, and the first accept is armed before the thread starts
// running the context.
FakeHttpServer::FakeHttpServer(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Stopping leaves every connection to the context, which closes them as the server goes.
  impl_->context.stop();
  // Once run has returned, the pending handlers and the sessions they hold are destroyed along
  // with the context.
  impl_->thread.join();
}

std::uint16_t FakeHttpServer::Port() const { return impl_->port; }

std::string FakeHttpServer::BaseUrl() const { return "http://" + impl_->address + ":" + std::to_string(impl_->port); }

void FakeHttpServer::EnqueueResponse(CannedResponse response) {
  const std::lock_guard lock(impl_->mutex);
  impl_->queued.push_back(std::move(response));
}

void FakeHttpServer::SetHandler(Handler handler) {
  const std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// The peer is built outside the lock and shares the server's context, so its connections run on
// the server's thread; a second call for the same path replaces the earlier peer in the map.
FakeWebSocketPeer& FakeHttpServer::AcceptWebSockets(const std::string& path, FakeWebSocketPeer::Options options) {
  auto peer = std::unique_ptr<FakeWebSocketPeer>(
      new FakeWebSocketPeer(std::make_shared<FakeWebSocketPeer::Impl>(impl_->context, options)));
  const std::lock_guard lock(impl_->mutex);
  auto& slot = impl_->peers[path];
  slot = std::move(peer);
  return *slot;
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeHttpServer::WaitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t FakeHttpServer::AcceptedConnectionCount() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool FakeHttpServer::WaitForClosedConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(timeout, [&] { return impl_->closed >= count; });
}

// A linear scan, so with duplicate fields the first one recorded is returned.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (beast::iequals(fieldName, name)) {
      return value;
    }
  }
  return {};
}

// Binds loopback at port 0 so the system picks the port, which getsockname reads back; listen with
// a backlog of 64 lets the system complete connections that nothing ever accepts.
SilentTcpListener::SilentTcpListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (socket_ < 0) {
    throw std::system_error(errno, std::generic_category(), "silent listener socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(socket_, 64) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved first because close may change it; the socket is closed here because a
    // constructor that throws never gets its destructor run.
    const int error = errno;
    ::close(socket_);
    throw std::system_error(error, std::generic_category(), "silent listener bind");
  }
  port_ = ntohs(address.sin_port);
}

SilentTcpListener::~SilentTcpListener() { ::close(socket_); }

}  // namespace nuvesta::distributed::test_support
