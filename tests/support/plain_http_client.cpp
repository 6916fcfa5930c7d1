#include "tests/support/plain_http_client.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace nuvesta::distributed::test_support {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

tcp::endpoint ToEndpoint(const std::string& host, std::uint16_t port) {
  return tcp::endpoint(net::ip::make_address(host), port);
}

std::string HostHeader(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

// Starts an asynchronous operation on io, runs io until it has completed, and throws if it failed. The
// operation's stream must carry its own deadline, so that it always completes.
template <typename Start>
void RunToCompletion(net::io_context& io, const std::string& what, Start start) {
  beast::error_code result;
  start([&result](beast::error_code error, auto&&...) { result = error; });
  io.restart();
  io.run();
  if (result) {
    throw std::runtime_error(what + " failed: " + result.message());
  }
}

PlainHttpResponse ToPlainResponse(http::response<http::string_body>&& response) {
  PlainHttpResponse plain;
  plain.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    plain.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  plain.body = std::move(response.body());
  return plain;
}

}  // namespace

std::optional<std::string> PlainHttpResponse::Header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (EqualsIgnoringCase(fieldName, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::size_t PlainHttpResponse::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& field) { return EqualsIgnoringCase(field.first, name); }));
}

class PlainHttpClient::Impl {
 public:
  Impl(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
      : endpoint_(ToEndpoint(host, port)), timeout_(timeout) {}

  PlainHttpResponse Request(const std::string& method, const std::string& target, const PlainHeaderList& headers,
                            const std::string& body) {
    http::request<http::string_body> request = BuildRequest(method, target, headers, body);
    EnsureConnected();
    try {
      RunToCompletion(io_, "sending " + method + " " + target, [&](auto handler) {
        stream_.expires_after(timeout_);
        http::async_write(stream_, request, handler);
      });
      http::response_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.skip(request.method() == http::verb::head);
      RunToCompletion(io_, "reading the answer to " + method + " " + target, [&](auto handler) {
        stream_.expires_after(timeout_);
        http::async_read(stream_, buffer_, parser, handler);
      });
      http::response<http::string_body> response = parser.release();
      if (!response.keep_alive()) {
        Disconnect();
      }
      return ToPlainResponse(std::move(response));
    } catch (...) {
      Disconnect();
      throw;
    }
  }

  std::size_t ConnectionsOpened() const { return connectionsOpened_; }

 private:
  http::request<http::string_body> BuildRequest(const std::string& method, const std::string& target,
                                                const PlainHeaderList& headers, const std::string& body) const {
    http::request<http::string_body> request;
    const http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) {
      request.method_string(method);
    } else {
      request.method(verb);
    }
    request.target(target);
    request.version(11);
    const bool hostGiven = std::any_of(headers.begin(), headers.end(),
                                       [](const auto& field) { return EqualsIgnoringCase(field.first, "host"); });
    if (!hostGiven) {
      request.set(http::field::host, HostHeader(endpoint_));
    }
    for (const auto& [name, value] : headers) {
      request.insert(name, value);
    }
    request.body() = body;
    request.prepare_payload();
    return request;
  }

  void EnsureConnected() {
    if (connected_) {
      return;
    }
    buffer_.clear();
    RunToCompletion(io_, "connecting to " + HostHeader(endpoint_), [&](auto handler) {
      stream_.expires_after(timeout_);
      stream_.async_connect(endpoint_, handler);
    });
    connected_ = true;
    ++connectionsOpened_;
  }

  void Disconnect() {
    stream_.close();
    connected_ = false;
  }

  const tcp::endpoint endpoint_;
  const std::chrono::milliseconds timeout_;
  net::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  bool connected_ = false;
  std::size_t connectionsOpened_ = 0;
};

PlainHttpClient::PlainHttpClient(std::string host, std::uint16_t port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(host, port, timeout)) {}

PlainHttpClient::~PlainHttpClient() = default;

PlainHttpResponse PlainHttpClient::Request(const std::string& method, const std::string& target,
                                           const PlainHeaderList& headers, const std::string& body) {
  return impl_->Request(method, target, headers, body);
}

std::size_t PlainHttpClient::ConnectionsOpened() const { return impl_->ConnectionsOpened(); }

PlainHttpResponse PlainHttpRequest(const std::string& host, std::uint16_t port, const std::string& method,
                                   const std::string& target, const PlainHeaderList& headers, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  return PlainHttpClient(host, port, timeout).Request(method, target, headers, body);
}

WebSocketUpgradeRefused::WebSocketUpgradeRefused(int status, std::string body)
    : std::runtime_error("WebSocket upgrade refused with HTTP " + std::to_string(status)),
      status(status),
      body(std::move(body)) {}

class WebSocketTestPeer::Impl {
 public:
  Impl(const std::string& host, std::uint16_t port, const std::string& target, Options options)
      : timeout_(options.timeout) {
    Connect(ToEndpoint(host, port), target, options);
    io_.restart();
    work_.emplace(net::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
    stream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      std::lock_guard lock(mutex_);
      if (kind == websocket::frame_type::pong) {
        ++pongs_;
      } else if (kind == websocket::frame_type::ping) {
        ++pings_;
      }
      changed_.notify_all();
    });
    if (options.readMessages) {
      net::post(io_, [this] { ReadNext(); });
    }
  }

  ~Impl() {
    net::post(io_, [this] { beast::get_lowest_layer(stream_).close(); });
    work_.reset();
    thread_.join();
  }

  void Send(bool text, const std::string& data) {
    std::lock_guard sendLock(sendMutex_);  // one write at a time on the stream
    auto payload = std::make_shared<const std::string>(data);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    net::post(io_, [this, text, payload, done] {
      stream_.text(text);
      stream_.async_write(net::buffer(*payload),
                          [payload, done](beast::error_code error, std::size_t) { done->set_value(error); });
    });
    Await(result, "sending a WebSocket message");
  }

  std::optional<WebSocketTestMessage> Read(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, within, [this] { return !messages_.empty() || ended_; });
    if (messages_.empty()) {
      return std::nullopt;
    }
    WebSocketTestMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  void Ping(const std::string& payload) {
    std::lock_guard sendLock(sendMutex_);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    net::post(io_, [this, payload, done] {
      stream_.async_ping(websocket::ping_data(payload.c_str()),
                         [done](beast::error_code error) { done->set_value(error); });
    });
    Await(result, "sending a ping");
  }

  bool WaitForPongCount(std::size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [this, count] { return pongs_ >= count; });
  }

  bool WaitForPingCount(std::size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [this, count] { return pings_ >= count; });
  }

  bool WaitForClose(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [this] { return ended_; });
  }

  std::optional<std::uint16_t> CloseCode() const {
    std::lock_guard lock(mutex_);
    return closeCode_;
  }

  std::string CloseReason() const {
    std::lock_guard lock(mutex_);
    return closeReason_;
  }

  void Close(std::uint16_t code) {
    std::lock_guard sendLock(sendMutex_);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    net::post(io_, [this, code, done] {
      stream_.async_close(websocket::close_reason(code), [done](beast::error_code error) { done->set_value(error); });
    });
    Await(result, "closing the WebSocket");
  }

 private:
  void Connect(const tcp::endpoint& endpoint, const std::string& target, const Options& options) {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.open(endpoint.protocol());
    if (options.receiveBufferBytes > 0) {
      socket.set_option(net::socket_base::receive_buffer_size(options.receiveBufferBytes));
    }
    RunToCompletion(io_, "connecting to " + HostHeader(endpoint), [&](auto handler) {
      beast::get_lowest_layer(stream_).expires_after(timeout_);
      beast::get_lowest_layer(stream_).async_connect(endpoint, handler);
    });
    stream_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) {
        request.set(name, value);
      }
    }));
    websocket::response_type response;
    beast::error_code result;
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    stream_.async_handshake(response, HostHeader(endpoint), target,
                            [&result](beast::error_code error) { result = error; });
    io_.restart();
    io_.run();
    if (result == websocket::error::upgrade_declined) {
      throw WebSocketUpgradeRefused(static_cast<int>(response.result_int()), response.body());
    }
    if (result) {
      throw std::runtime_error("WebSocket handshake for " + target + " failed: " + result.message());
    }
    beast::get_lowest_layer(stream_).expires_never();
  }

  void ReadNext() {
    stream_.async_read(buffer_, [this](beast::error_code error, std::size_t) {
      std::lock_guard lock(mutex_);
      if (error) {
        ended_ = true;
        if (error == websocket::error::closed) {
          closeCode_ = stream_.reason().code;
          closeReason_ = std::string(stream_.reason().reason.c_str());
        }
      } else {
        messages_.push_back({stream_.got_text(), beast::buffers_to_string(buffer_.data())});
        buffer_.clear();
      }
      changed_.notify_all();
      if (!error) {
        net::post(io_, [this] { ReadNext(); });
      }
    });
  }

  void Await(std::future<beast::error_code>& result, const std::string& what) {
    if (result.wait_for(timeout_) != std::future_status::ready) {
      throw std::runtime_error(what + " timed out");
    }
    if (const beast::error_code error = result.get()) {
      throw std::runtime_error(what + " failed: " + error.message());
    }
  }

  const std::chrono::milliseconds timeout_;
  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;  // from the connect on
  websocket::stream<beast::tcp_stream> stream_{io_};
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex sendMutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WebSocketTestMessage> messages_;
  bool ended_ = false;
  std::size_t pongs_ = 0;
  std::size_t pings_ = 0;
  std::optional<std::uint16_t> closeCode_;
  std::string closeReason_;
};

WebSocketTestPeer::WebSocketTestPeer(const std::string& host, std::uint16_t port, const std::string& target)
    : WebSocketTestPeer(host, port, target, Options()) {}

WebSocketTestPeer::WebSocketTestPeer(const std::string& host, std::uint16_t port, const std::string& target,
                                     Options options)
    : impl_(std::make_unique<Impl>(host, port, target, std::move(options))) {}

WebSocketTestPeer::~WebSocketTestPeer() = default;

void WebSocketTestPeer::SendText(const std::string& text) { impl_->Send(true, text); }

void WebSocketTestPeer::SendBinary(const std::string& bytes) { impl_->Send(false, bytes); }

std::optional<WebSocketTestMessage> WebSocketTestPeer::Read(std::chrono::milliseconds within) {
  return impl_->Read(within);
}

bool WebSocketTestPeer::WaitForClose(std::chrono::milliseconds within) { return impl_->WaitForClose(within); }

std::optional<std::uint16_t> WebSocketTestPeer::CloseCode() const { return impl_->CloseCode(); }

std::string WebSocketTestPeer::CloseReason() const { return impl_->CloseReason(); }

void WebSocketTestPeer::Ping(const std::string& payload) { impl_->Ping(payload); }

bool WebSocketTestPeer::WaitForPongCount(std::size_t count, std::chrono::milliseconds within) {
  return impl_->WaitForPongCount(count, within);
}

bool WebSocketTestPeer::WaitForPingCount(std::size_t count, std::chrono::milliseconds within) {
  return impl_->WaitForPingCount(count, within);
}

void WebSocketTestPeer::Close(std::uint16_t code) { impl_->Close(code); }

}  // namespace nuvesta::distributed::test_support
