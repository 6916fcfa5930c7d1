// What all connections of a server may hold together: peers that start large requests or WebSocket messages and never
// finish them, and peers that only open connections, against a server with small limits. Meanwhile small requests and
// WebSocket messages keep being served.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/raw_tcp_connection.h"
#include "tests/support/wait_until.h"
#include "tests/web/server_test_fixture.h"
#include "web/server_router.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;
using test_support::PlainHttpRequest;
using test_support::PlainHttpResponse;
using test_support::RawTcpConnection;
using test_support::WaitUntil;
using test_support::WebSocketTestPeer;
using testing::RunningServer;

constexpr std::size_t kBudget = 1024 * 1024;
// Each holds 448 KiB of the budget beyond its free allowance: two fit, a third does not.
constexpr std::size_t kUnfinishedBytes = 512 * 1024;
constexpr int kUnfinishedPeers = 4;

class EchoController : public IWebSocketController {
 public:
  void HandleNewConnection(const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr&) override {}
  void HandleNewMessage(const ServerWebSocketConnectionPtr& connection, std::string message,
                        WebSocketMessageType) override {
    connection->SendText(std::move(message));
  }
  void HandleConnectionClosed(const ServerWebSocketConnectionPtr&) override {}
};

std::function<void(ServerApplication&)> Configure(ServerCapacity capacity) {
  return [capacity](ServerApplication& app) {
    app.SetCapacity(capacity);
    app.RegisterHandler("/size", {HttpMethod::Get, HttpMethod::Post},
                        [](const HttpServerRequestPtr& request, HttpResponseCallback respond, std::vector<std::string>) {
                          respond(HttpServerResponse::Text(200, std::to_string(request->Body().size())));
                        });
    app.RegisterWebSocketController("/echo", std::make_shared<EchoController>());
    app.SetPostHandlingAdvice([](const HttpServerRequest&, HttpServerResponse& response) {
      response.SetHeader("Access-Control-Allow-Origin", "*");
    });
  };
}

std::string BodyStart(std::size_t declared, std::size_t sent) {
  return "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
         std::string(sent, 'b');
}

// The first fragment of a binary message that never ends: FIN clear, masked with a zero key as a client must mask,
// its length in the shortest form.
std::string FirstFragment(std::size_t bytes) {
  std::string frame{'\x02'};
  const int lengthBytes = bytes < 126 ? 0 : bytes <= 0xFFFF ? 2 : 8;
  frame.push_back(static_cast<char>(0x80 | (lengthBytes == 0 ? bytes : lengthBytes == 2 ? 126 : 127)));
  for (int shift = 8 * (lengthBytes - 1); shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((static_cast<std::uint64_t>(bytes) >> shift) & 0xFF));
  }
  frame.append(4, '\0');
  return frame + std::string(bytes, 'm');
}

std::unique_ptr<RawTcpConnection> UpgradedRawPeer(std::uint16_t port) {
  auto peer = std::make_unique<RawTcpConnection>(port);
  peer->Send(
      "GET /echo HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!peer->ReceiveUntil("\r\n\r\n", 10s) || !peer->Received().starts_with("HTTP/1.1 101")) {
    throw std::runtime_error("the upgrade failed: " + peer->Received());
  }
  return peer;
}

// The close frame the server sent after the upgrade answer: its code, then its reason.
std::string CloseFrameOf(const RawTcpConnection& peer) {
  const std::string& bytes = peer.Received();
  const std::size_t frame = bytes.find("\r\n\r\n") + 4;
  if (bytes.size() < frame + 4 || static_cast<unsigned char>(bytes[frame]) != 0x88) {
    return {};
  }
  const std::size_t length = static_cast<unsigned char>(bytes[frame + 1]) & 0x7F;
  const unsigned code = static_cast<unsigned char>(bytes[frame + 2]) * 256u + static_cast<unsigned char>(bytes[frame + 3]);
  return std::to_string(code) + " " + bytes.substr(frame + 4, length - 2);
}

bool EchoWorks(std::uint16_t port) {
  WebSocketTestPeer peer("127.0.0.1", port, "/echo", {.timeout = 5000ms});
  peer.SendText("ping");
  const auto answer = peer.Read(5s);
  return answer && answer->data == "ping";
}

bool SmallRequestWorks(std::uint16_t port) {
  return PlainHttpRequest("127.0.0.1", port, "POST", "/size", {}, "small", 5s).body == "5";
}

// The count of peers whose received text holds the marker, once that count reaches `expected` or the time is up.
int CountReceiving(std::vector<std::unique_ptr<RawTcpConnection>>& peers, const std::string& marker, int expected) {
  int count = 0;
  WaitUntil([&] {
    count = 0;
    for (auto& peer : peers) {
      peer->Poll();
      count += peer->Received().find(marker) != std::string::npos ? 1 : 0;
    }
    return count >= expected;
  });
  return count;
}

// Unfinished 64 MiB bodies from a few peers held ~1 GB until the read time-out, whatever else the server received.
TEST(ServerCapacityTest, UnfinishedBodiesBeyondTheBudgetAreRefusedWhileSmallRequestsAreServed) {
  RunningServer server(Configure({.receiveBudgetBytes = kBudget}));
  std::vector<std::unique_ptr<RawTcpConnection>> peers;
  for (int i = 0; i < kUnfinishedPeers; ++i) {
    peers.push_back(std::make_unique<RawTcpConnection>(server.Port()));
    peers.back()->Send(BodyStart(4 * kBudget, kUnfinishedBytes));
  }
  EXPECT_EQ(CountReceiving(peers, "HTTP/1.1 503", kUnfinishedPeers - 2), kUnfinishedPeers - 2);
  for (auto& peer : peers) {
    if (!peer->Received().empty()) {
      ASSERT_TRUE(peer->ReceiveUntil("", 10s)) << "a refused connection is closed";
      EXPECT_NE(peer->Received().find(R"("code":"ServerBusy")"), std::string::npos) << peer->Received();
      EXPECT_NE(peer->Received().find("Access-Control-Allow-Origin: *"), std::string::npos);
    }
  }
  EXPECT_TRUE(SmallRequestWorks(server.Port()));
  EXPECT_TRUE(EchoWorks(server.Port()));

  // What the unfinished bodies held goes back when their peers leave.
  peers.clear();
  EXPECT_TRUE(WaitUntil([&] {
    const std::string body(kBudget, 'c');
    return PlainHttpRequest("127.0.0.1", server.Port(), "POST", "/size", {}, body, 5s).status == 200;
  }));
}

// Sixteen WebSockets each sending an unfinished 60 MiB message held 1 GB for as long as they kept sending a byte now
// and then.
TEST(ServerCapacityTest, UnfinishedWebSocketMessagesBeyondTheBudgetCloseTheirConnections) {
  RunningServer server(Configure({.receiveBudgetBytes = kBudget}));
  std::vector<std::unique_ptr<RawTcpConnection>> peers;
  for (int i = 0; i < kUnfinishedPeers; ++i) {
    peers.push_back(UpgradedRawPeer(server.Port()));
    peers.back()->Send(FirstFragment(kUnfinishedBytes));
  }
  ASSERT_EQ(CountReceiving(peers, "\x88", kUnfinishedPeers - 2), kUnfinishedPeers - 2);
  for (auto& peer : peers) {
    if (peer->Received().find('\x88') != std::string::npos) {
      EXPECT_EQ(CloseFrameOf(*peer), "1013 server busy");
    }
  }
  EXPECT_TRUE(EchoWorks(server.Port()));
  EXPECT_TRUE(SmallRequestWorks(server.Port()));
}

// Bytes trickling in kept a begun request or message alive for ever: the idle time-outs never fired.
TEST(ServerCapacityTest, ARequestOrMessageNotCompleteInTimeIsRefused) {
  RunningServer server(Configure({.messageCompletionTimeout = 300ms}));
  RawTcpConnection request(server.Port());
  request.Send(BodyStart(100, 10));
  std::unique_ptr<RawTcpConnection> message = UpgradedRawPeer(server.Port());
  message->Send(FirstFragment(10));

  ASSERT_TRUE(request.ReceiveUntil("", 10s));
  EXPECT_TRUE(request.Received().starts_with("HTTP/1.1 408")) << request.Received();
  EXPECT_NE(request.Received().find(R"("code":"RequestTimeout")"), std::string::npos);
  EXPECT_NE(request.Received().find("Access-Control-Allow-Origin: *"), std::string::npos);
  ASSERT_TRUE(message->ReceiveUntil("\x88", 10s));
  EXPECT_EQ(CloseFrameOf(*message), "1008 message not completed in time");

  // A connection kept alive between requests is not hurried: the deadline runs from a request's first byte.
  test_support::PlainHttpClient client("127.0.0.1", server.Port());
  EXPECT_EQ(client.Request("POST", "/size", {}, "1").body, "1");
  RawTcpConnection idle(server.Port());
  EXPECT_FALSE(idle.ReceiveUntil("", 1s));
  EXPECT_EQ(client.Request("POST", "/size", {}, "22").body, "2");
  EXPECT_EQ(client.ConnectionsOpened(), 1u);
}

// Twenty thousand idle connections used every descriptor up, and then health checks failed.
TEST(ServerCapacityTest, ConnectionsBeyondTheLimitAreRefusedOrMakeRoomFromIdleOnes) {
  constexpr int kLimit = 8;
  RunningServer server(Configure({.maxConnections = kLimit}));
  // Connections in the middle of a request are never closed for room: a new one is refused.
  std::vector<std::unique_ptr<RawTcpConnection>> busy(kLimit);
  PlainHttpResponse refused;
  EXPECT_TRUE(WaitUntil([&] {
    // A connection whose first bytes the server has not read yet still counts as idle, and a probe may close it
    // for room: it is opened again, until the server holds all of them in the middle of a request.
    for (std::unique_ptr<RawTcpConnection>& connection : busy) {
      if (!connection || connection->IsClosedNow()) {
        connection = std::make_unique<RawTcpConnection>(server.Port());
        connection->Send("GET /size HTTP/1.1\r\n");
      }
    }
    refused = PlainHttpRequest("127.0.0.1", server.Port(), "GET", "/size", {}, {}, 5s);
    return refused.status == 503;
  }));
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(contracts::ParseJson(refused.body)["error"]["code"], "ServerBusy");
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(refused.Header("Connection"), "close");
  busy.clear();
  EXPECT_TRUE(WaitUntil([&] { return SmallRequestWorks(server.Port()); }));

  // Each new connection beyond the limit closes the longest idle one, so a health check still gets in.
  std::vector<std::unique_ptr<RawTcpConnection>> idle;
  for (int i = 0; i < 3 * kLimit; ++i) {
    idle.push_back(std::make_unique<RawTcpConnection>(server.Port()));
  }
  EXPECT_TRUE(SmallRequestWorks(server.Port()));
  EXPECT_TRUE(WaitUntil([&] { return idle.front()->IsClosedNow(); }));
  EXPECT_FALSE(idle.back()->IsClosedNow());
}

TEST(ServerCapacityTest, TheDefaultConnectionLimitStaysBelowTheDescriptorLimit) {
  const struct {
    std::uint64_t descriptors;
    std::size_t connections;
  } cases[] = {{1u << 20, limits::kMaxConnections}, {1024, 768}, {512, 256}, {300, 150}, {64, 32}};
  for (const auto& row : cases) {
    EXPECT_EQ(DefaultConnectionLimit(row.descriptors), row.connections) << row.descriptors;
  }
}

}  // namespace
}  // namespace nuvesta::distributed::web
