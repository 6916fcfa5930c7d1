#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fake_websocket_peer.h"

namespace nuvesta::distributed::test_support {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // as sent, "GET", "POST", ...
  std::string target;  // path and query as sent
  FakeHeaders headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, counted from 0

  // The first field of that name, compared without regard to case; empty when there is none.
  std::string Header(std::string_view name) const;
};

// Bytes that follow the body of a Raw answer: the piece over and over, as fast as the client takes them, up to `bytes`
// in all (the last piece cut short when they run out), then `end`. They are made as they go out, so that a flood of
// any size costs the process that runs the fake server no more than a block of 64 KiB.
struct Flood {
  std::string piece;
  std::size_t bytes = 0;
  std::string end{};
};

struct CannedResponse {
  enum class Action {
    Answer,           // answer and keep the connection for the next request
    AnswerThenClose,  // answer, then close the connection without announcing it in the response
    // Answer with "Connection: close", stop sending, and drop what the client still sends until it closes, as a
    // server that refuses a request does: requests pipelined behind this one are never answered, and the answer
    // is not lost to a reset.
    AnswerThenLinger,
    Close,        // close the connection instead of answering
    NeverAnswer,  // keep the connection open and never answer on it again
    BodyOnly,     // send the body alone, no status line or headers, then close: a peer that speaks no HTTP
    // Send the body alone, as the test wrote it (status line and header included), then the flood, then nothing more,
    // keeping the connection open until the client closes it: an answer that no server of ours sends, or one that
    // never ends.
    Raw,
  };

  int status = 200;
  FakeHeaders headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // waited before the action, without holding up other connections
  Action action = Action::Answer;
  // Set: the answer's header goes out alone and its body this long after, in a write of its own, as some servers
  // write them (and as TCP may split any answer).
  std::optional<std::chrono::milliseconds> bodyApartBy{};
  Flood flood{};  // after a Raw body
};

// A scripted HTTP/1.1 server on 127.0.0.1 (or another loopback IPv4 address), on a port the system chooses unless
// told one, with one thread of its own.
// Every request is recorded; it is answered by the next queued response, else by the handler, else
// with 200 and an empty body. Paths given to AcceptWebSockets take WebSocket upgrades instead.
class FakeHttpServer {
 public:
  // Runs on the server's thread; an exception answers 500 with its text.
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit FakeHttpServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  // Stops and joins the server's thread; every connection closes with it.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t Port() const;
  std::string BaseUrl() const;  // "http://<address>:<port>"

  void EnqueueResponse(CannedResponse response);
  void SetHandler(Handler handler);
  // Upgrades on this path (the target without its query) go to the returned peer, which lives as
  // long as the server. Call before the clients connect.
  FakeWebSocketPeer& AcceptWebSockets(const std::string& path, FakeWebSocketPeer::Options options = {});

  std::vector<RecordedRequest> Requests() const;
  bool WaitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t AcceptedConnectionCount() const;
  // Connections that ended, closed by either side (upgraded connections are counted by their peer).
  bool WaitForClosedConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 that never accepts: the system completes the connections, and then
// nothing is ever read or answered on them.
class SilentTcpListener {
 public:
  SilentTcpListener();
  ~SilentTcpListener();
  SilentTcpListener(const SilentTcpListener&) = delete;
  SilentTcpListener& operator=(const SilentTcpListener&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace nuvesta::distributed::test_support
