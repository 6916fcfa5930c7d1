// The floor under the stream path: a broadcast server with nothing but Boost.Beast under it. Every WebSocket
// message and every HTTP POST body goes as it is to every open WebSocket, the sender's own included. No routing,
// no per-subscriber queue or thread, no JSON work; only the one write queue per socket that Beast needs, because
// a WebSocket takes one write at a time. It speaks just enough of the server's stream API ("POST /stream/...",
// "/ws/...") for the load tool to drive both the same way.
//
// Usage: broadcast_floor [--port N] [--threads N] [--max-seconds N]
// Prints "listening <port>" once it accepts; ends on SIGINT, SIGTERM or after --max-seconds.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_arguments.h"

namespace nuvesta::distributed::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::uint64_t kMaxBodyBytes = 64 * 1024 * 1024;

struct Message {
  std::shared_ptr<const std::string> bytes;
  bool text = true;
};

class WebSocketSession;

// The open WebSockets. Broadcast takes the list under the lock and sends after releasing it.
class Hub {
 public:
  void Join(const std::shared_ptr<WebSocketSession>& session) {
    std::lock_guard lock(mutex_);
    sessions_[session.get()] = session;
  }
  void Leave(const WebSocketSession* session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
  }
  void Broadcast(const Message& message);

 private:
  std::mutex mutex_;
  std::unordered_map<const WebSocketSession*, std::weak_ptr<WebSocketSession>> sessions_;
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) {}
  ~WebSocketSession() { hub_.Leave(this); }

  void Accept(http::request<http::string_body> upgrade) {
    stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    stream_.read_message_max(kMaxBodyBytes);
    stream_.async_accept(upgrade, [self = shared_from_this()](beast::error_code error) {
      if (!error) {
        self->hub_.Join(self);
        self->Read();
      }
    });
  }

  // Any thread: queues the message on this socket's strand.
  void Send(const Message& message) {
    net::post(stream_.get_executor(), [self = shared_from_this(), message] {
      self->queue_.push_back(message);
      if (self->queue_.size() == 1) {
        self->WriteFront();
      }
    });
  }

 private:
  void Read() {
    stream_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        return;
      }
      self->hub_.Broadcast({std::make_shared<const std::string>(beast::buffers_to_string(self->buffer_.data())),
                            self->stream_.got_text()});
      self->buffer_.clear();
      self->Read();
    });
  }

  void WriteFront() {
    stream_.text(queue_.front().text);
    stream_.async_write(net::buffer(*queue_.front().bytes), [self = shared_from_this()](beast::error_code error,
                                                                                        std::size_t) {
      if (error) {
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) {
        self->WriteFront();
      }
    });
  }

  websocket::stream<beast::tcp_stream> stream_;
  Hub& hub_;
  beast::flat_buffer buffer_;
  std::deque<Message> queue_;
};

void Hub::Broadcast(const Message& message) {
  std::vector<std::weak_ptr<WebSocketSession>> targets;
  {
    std::lock_guard lock(mutex_);
    targets.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_) {
      targets.push_back(session);
    }
  }
  for (const std::weak_ptr<WebSocketSession>& target : targets) {
    if (const auto session = target.lock()) {
      session->Send(message);
    }
  }
}

// Reads requests: a WebSocket upgrade turns the connection into a WebSocketSession, a POST body is broadcast and
// answered 200, anything else 404.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) {}

  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) {
        self->Handle(self->parser_->release());
      }
    });
  }

 private:
  void Handle(http::request<http::string_body> request) {
    if (websocket::is_upgrade(request)) {
      std::make_shared<WebSocketSession>(stream_.release_socket(), hub_)->Accept(std::move(request));
      return;
    }
    http::status status = http::status::not_found;
    if (request.method() == http::verb::post && request.target().starts_with("/stream/")) {
      const bool text = request[http::field::content_type].starts_with("application/json");
      hub_.Broadcast({std::make_shared<const std::string>(std::move(request.body())), text});
      status = http::status::ok;
    }
    auto response = std::make_shared<http::response<http::empty_body>>(status, request.version());
    response->keep_alive(request.keep_alive());
    response->prepare_payload();
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
      if (!error && response->keep_alive()) {
        self->Read();
      }
    });
  }

  beast::tcp_stream stream_;
  Hub& hub_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class Listener {
 public:
  Listener(net::io_context& io, std::uint16_t port, Hub& hub)
      : io_(io), acceptor_(io, {net::ip::make_address("127.0.0.1"), port}), hub_(hub) {}

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  void Accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code error, tcp::socket socket) {
      if (error) {
        return;
      }
      socket.set_option(tcp::no_delay(true));
      std::make_shared<HttpSession>(std::move(socket), hub_)->Read();
      Accept();
    });
  }

 private:
  net::io_context& io_;
  tcp::acceptor acceptor_;
  Hub& hub_;
};

int Run(const Arguments& arguments) {
  const auto threadCount = static_cast<int>(arguments.Number("--threads", 1));
  Hub hub;  // outlives the I/O context, whose pending handlers hold sessions that leave it
  net::io_context io(threadCount);
  Listener listener(io, static_cast<std::uint16_t>(arguments.Number("--port", 0)), hub);
  listener.Accept();

  net::signal_set stopSignals(io, SIGINT, SIGTERM);
  stopSignals.async_wait([&io](beast::error_code, int) { io.stop(); });
  net::steady_timer lifetime(io, std::chrono::seconds(arguments.Number("--max-seconds", 600)));
  lifetime.async_wait([&io](beast::error_code) { io.stop(); });

  std::cout << "listening " << listener.Port() << std::endl;
  std::vector<std::thread> threads;
  for (int index = 1; index < threadCount; ++index) {
    threads.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (std::thread& thread : threads) {
    thread.join();
  }
  return 0;
}

}  // namespace
}  // namespace nuvesta::distributed::bench

int main(int argc, char** argv) {
  return nuvesta::distributed::bench::RunBenchProgram("broadcast_floor", argc, argv, nuvesta::distributed::bench::Run);
}
