#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvesta::distributed::test_support {

using PlainHeaderList = std::vector<std::pair<std::string, std::string>>;

struct PlainHttpResponse {
  int status = 0;
  PlainHeaderList headers;
  std::string body;

  // The first field of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
};

// A blocking HTTP/1.1 client for tests, on one kept-alive connection to an IP address (reopened when the
// server closed it). Every request has a deadline; a failure or a missed deadline throws std::runtime_error.
class PlainHttpClient {
 public:
  PlainHttpClient(std::string host, std::uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  ~PlainHttpClient();
  PlainHttpClient(const PlainHttpClient&) = delete;
  PlainHttpClient& operator=(const PlainHttpClient&) = delete;

  // The target is sent as given (no encoding). A body gets a Content-Length; headers are sent as given.
  PlainHttpResponse Request(const std::string& method, const std::string& target, const PlainHeaderList& headers = {},
                            const std::string& body = {});

  // How many TCP connections the client has opened so far.
  std::size_t ConnectionsOpened() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
PlainHttpResponse PlainHttpRequest(const std::string& host, std::uint16_t port, const std::string& method,
                                   const std::string& target, const PlainHeaderList& headers = {},
                                   const std::string& body = {},
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

struct WebSocketTestMessage {
  bool text = true;
  std::string data;
};

// The server answered the upgrade request with something other than 101.
class WebSocketUpgradeRefused : public std::runtime_error {
 public:
  WebSocketUpgradeRefused(int status, std::string body);
  int status;
  std::string body;
};

// A WebSocket peer for tests: connects to a path, sends text or binary messages, and reads what the server
// sends with a deadline. Its network runs on a thread of its own, which it stops and joins when destroyed.
class WebSocketTestPeer {
 public:
  struct Options {
    PlainHeaderList headers{};
    // False makes a peer that never reads: the server's messages stay in the socket buffers.
    bool readMessages = true;
    // The socket's receive buffer in bytes (0 keeps the system's), to fill it sooner.
    int receiveBufferBytes = 0;
    std::chrono::milliseconds timeout{10000};
  };

  // Connects and upgrades; throws WebSocketUpgradeRefused for any answer but 101, std::runtime_error otherwise.
  WebSocketTestPeer(const std::string& host, std::uint16_t port, const std::string& target);
  WebSocketTestPeer(const std::string& host, std::uint16_t port, const std::string& target, Options options);
  ~WebSocketTestPeer();
  WebSocketTestPeer(const WebSocketTestPeer&) = delete;
  WebSocketTestPeer& operator=(const WebSocketTestPeer&) = delete;

  void SendText(const std::string& text);
  void SendBinary(const std::string& bytes);

  // The next message; none when nothing arrived within the time or the connection has closed.
  std::optional<WebSocketTestMessage> Read(std::chrono::milliseconds within = std::chrono::milliseconds(10000));
  // True once the connection has ended, within the time; messages that arrived before stay readable.
  bool WaitForClose(std::chrono::milliseconds within = std::chrono::milliseconds(10000));
  // The code and reason of the server's close frame, once the connection has ended with one.
  std::optional<std::uint16_t> CloseCode() const;
  std::string CloseReason() const;

  // Sends a ping and waits until it has been written; the server's pongs are counted as they are read.
  void Ping(const std::string& payload);
  bool WaitForPongCount(std::size_t count, std::chrono::milliseconds within = std::chrono::milliseconds(10000));
  // Pings from the server, counted as they are read (and answered, as every WebSocket peer does, browsers too).
  bool WaitForPingCount(std::size_t count, std::chrono::milliseconds within = std::chrono::milliseconds(10000));

  // Starts a close handshake from this side and waits for it to finish.
  void Close(std::uint16_t code = 1000);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::test_support
