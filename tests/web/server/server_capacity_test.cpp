// What all connections of a server may hold together: peers that start large requests or WebSocket messages and never
// finish them, and peers that only open connections, against a server with small limits. Meanwhile small requests and
// WebSocket messages keep being served.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/resident_memory.h"
#include "tests/support/wait_until.h"
#include "tests/web/server/server_test_fixture.h"
#include "web/memory_budget.h"
#include "web/receive_buffer.h"
#include "web/server/server_router.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;
using test_support::PlainHttpRequest;
using test_support::PlainHttpResponse;
using test_support::RawTcpConnection;
using test_support::ResidentBytes;
using test_support::CloseFrameOf;
using test_support::UpgradedRawConnection;
using test_support::WaitUntil;
using test_support::WebSocketTestPeer;
using testing::RunningServer;

constexpr std::size_t kBudget = 1024 * 1024;
// A body holds 448 KiB of the budget beyond its free allowance: two fit, a third does not. A WebSocket message's read
// buffer, counted whole, holds more: one fits, and a second only while the first has not grown to its full size.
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

// Memory and its share of the budget went back apart: a connection refused for the budget gave its share back while
// its parser still held the unfinished body, for as long as the refusal lingered, and a connection kept alive after
// its answer held the request it had answered until its next one. And the fields that follow a chunked body, and the
// line that begins each chunk, had no bound of their own: small trailer fields became a header entry each, none of it
// counted (30 MiB of them took a server past 1 GB and held its network thread for seconds), and one endless field
// went unanswered; now each is held to the header's limit. Connections one after another took the process far past
// the budget; now it stays within the budget and a constant.
TEST(ServerCapacityTest, WhatARequestHoldsGoesBackWithItsShareOfTheBudget) {
  // A sanitizer's own memory counts in the resident figure: AddressSanitizer's quarantine keeps freed memory
  // resident, and ThreadSanitizer's shadow grows with what the test touches. The figure is measured without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory counts in the resident figure";
#endif
  constexpr int kConnections = 24;
  constexpr std::size_t kConstant = 4 * 1024 * 1024;
  // Two at once fit: an answer may arrive before its connection has let its request go.
  const std::size_t fitting = kBudget / 2;
  const std::string chunked = "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  std::string smallFields;
  std::string extensions;
  while (smallFields.size() < fitting) {
    smallFields += "X:\r\n";
    extensions += ";e=v";
  }
  const struct {
    const char* what;
    std::string request;
    std::string answer;
  } cases[] = {
      {"refused unfinished bodies", BodyStart(4 * kBudget, 2 * kBudget), "HTTP/1.1 503"},
      {"answered bodies on kept-alive connections", BodyStart(fitting, fitting),
       "\r\n\r\n" + std::to_string(fitting)},
      {"many small trailer fields", chunked + "0\r\n" + smallFields + "\r\n", "HTTP/1.1 431"},
      {"one endless trailer field", chunked + "0\r\nX: " + std::string(2 * kBudget, 'a'), "HTTP/1.1 431"},
      {"a chunk line of endless extensions", chunked + "5" + extensions, "HTTP/1.1 431"},
  };
  RunningServer server(Configure({.receiveBudgetBytes = kBudget}));
  ASSERT_TRUE(SmallRequestWorks(server.Port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = ResidentBytes();
    std::size_t peak = before;
    std::vector<std::unique_ptr<RawTcpConnection>> peers;
    for (int i = 0; i < kConnections; ++i) {
      peers.push_back(std::make_unique<RawTcpConnection>(server.Port()));
      peers.back()->Send(c.request);
      ASSERT_TRUE(peers.back()->ReceiveUntil(c.answer, 10s)) << peers.back()->Received();
      peak = std::max(peak, ResidentBytes());
    }
    EXPECT_LE(peak - before, kBudget + kConstant) << "grew by " << (peak - before) / 1024 << " KiB";
  }
}

// Sixteen WebSockets each sending an unfinished 60 MiB message held 1 GB for as long as they kept sending a byte now
// and then.
TEST(ServerCapacityTest, UnfinishedWebSocketMessagesBeyondTheBudgetCloseTheirConnections) {
  RunningServer server(Configure({.receiveBudgetBytes = kBudget}));
  std::vector<std::unique_ptr<RawTcpConnection>> peers;
  for (int i = 0; i < kUnfinishedPeers; ++i) {
    peers.push_back(UpgradedRawConnection(server.Port(), "/echo"));
    peers.back()->Send(FirstFragment(kUnfinishedBytes));
  }
  const int refused = CountReceiving(peers, "\x88", kUnfinishedPeers - 2);
  EXPECT_GE(refused, kUnfinishedPeers - 2);
  EXPECT_LE(refused, kUnfinishedPeers - 1);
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
  std::unique_ptr<RawTcpConnection> message = UpgradedRawConnection(server.Port(), "/echo");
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

// A body is read a piece per turn of the turn queue, and a deadline is met in a turn too. When a connection's deadline
// came due between a read that took the client's last bytes and the next read, already queued, the deadline found no
// read to end and the next one waited on a silent socket with no deadline left: the request was never answered, and
// kept its connection and its share of the receive budget. Here the network thread is held (in the socket option
// callback, as another connection is accepted) while every peer's last byte arrives and every deadline passes, so
// that each peer's read and deadline come due in the same turn.
TEST(ServerCapacityTest, ABodyWhoseLastBytesComeWithItsDeadlineIsStillRefusedInTime) {
  constexpr auto kTimeout = 600ms;
  constexpr int kPeers = 100;  // with the timer, within one wait's worth of the network thread's ready sockets (128)
  std::atomic<bool> holdNextAccept{false};
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  RunningServer server([&](ServerApplication& app) {
    Configure({.messageCompletionTimeout = kTimeout})(app);
    app.SetSocketOptionCallback([&](int) {
      if (holdNextAccept.exchange(false)) {
        held = true;
        WaitUntil([&] { return released.load(); });
      }
    });
  });
  std::vector<std::unique_ptr<RawTcpConnection>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawTcpConnection>(server.Port()));
    peers.back()->Send(BodyStart(100, 1));
  }
  // The server reads each header and first byte long before this, and then waits on each socket.
  std::this_thread::sleep_for(kTimeout / 3);
  holdNextAccept = true;
  const auto holdStart = std::chrono::steady_clock::now();
  RawTcpConnection occupier(server.Port());
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  for (auto& peer : peers) {
    peer->Send("b");
    ASSERT_TRUE(peer->WaitUntilTaken(5s));
  }
  std::this_thread::sleep_until(holdStart + kTimeout + 100ms);  // every deadline has passed
  released = true;

  EXPECT_EQ(CountReceiving(peers, "HTTP/1.1 408", kPeers), kPeers);
  for (auto& peer : peers) {
    EXPECT_NE(peer->Received().find(R"("code":"RequestTimeout")"), std::string::npos) << peer->Received();
  }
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
  } cases[] = {{1u << 20, limits::kMaxConnections}, {4096, 3840}, {1024, 768}, {512, 256}, {300, 150}, {64, 32}};
  for (const auto& row : cases) {
    EXPECT_EQ(DefaultConnectionLimit(row.descriptors), row.connections) << row.descriptors;
  }
}


// A connection holds its allowance without the budget, and the budget beyond it, all or nothing.
TEST(MemoryBudgetTest, AHoldCoversItsAllowanceFreelyAndTheBudgetBeyondIt) {
  constexpr std::size_t kAllowance = 100;
  constexpr std::size_t kBytes = 1000;
  const struct {
    const char* name;
    std::size_t held;
    bool covered;
  } cases[] = {{"within the allowance", kAllowance, true},
               {"just under the budget", kAllowance + kBytes - 1, true},
               {"at the budget", kAllowance + kBytes, true},
               {"just over the budget", kAllowance + kBytes + 1, false}};
  for (const auto& row : cases) {
    const auto budget = std::make_shared<MemoryBudget>(kBytes, kAllowance);
    {
      BudgetHold hold(budget);
      EXPECT_EQ(hold.Cover(row.held), row.covered) << row.name;
      const std::int64_t taken = row.covered ? static_cast<std::int64_t>(row.held - kAllowance) : 0;
      EXPECT_EQ(budget->Available(), static_cast<std::int64_t>(kBytes) - taken) << row.name;
    }
    EXPECT_EQ(budget->Available(), static_cast<std::int64_t>(kBytes)) << row.name << ": given back";
  }
}

// What must be held anyway (a message to a reader whose queue is empty) is counted, and the others wait for it.
TEST(MemoryBudgetTest, ASetHoldBeyondTheBudgetRefusesOthersUntilItIsBack) {
  const auto budget = std::make_shared<MemoryBudget>(1000, 0);
  BudgetHold forced(budget);
  BudgetHold other(budget);
  forced.Set(1500);
  EXPECT_FALSE(other.Cover(1));
  forced.Set(400);
  EXPECT_TRUE(other.Cover(600));
  EXPECT_FALSE(other.Cover(601));
  forced.Release();
  EXPECT_TRUE(other.Cover(1000));
}

// A received message's share goes with it to its handler: the connection keeps none of it, and the share comes back
// once, when the handler is done. Given back by both holds, every handed message would add its size to the budget,
// which would soon refuse nothing.
TEST(MemoryBudgetTest, AHandedOnHoldMovesItsShareAndGivesItBackOnce) {
  constexpr std::size_t kMessage = 600;
  const auto budget = std::make_shared<MemoryBudget>(1000, 0);
  BudgetHold connection(budget);
  for (int message = 0; message < 3; ++message) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(connection.Cover(kMessage));
    std::unique_ptr<BudgetHold> handler = connection.Hand();
    EXPECT_EQ(budget->Available(), 400);
    EXPECT_FALSE(connection.Cover(kMessage)) << "the handled message still holds its share";
    handler.reset();
    EXPECT_EQ(budget->Available(), 1000);
  }
  connection.Release();
  EXPECT_EQ(budget->Available(), 1000) << "the connection held nothing once it had handed the message on";
}

// The budget bounded the bytes a message had received, while its read buffer, grown by doubling, held up to twice
// that: the buffer's whole capacity counts now, so a growing message stops at the allowance plus the budget.
TEST(MemoryBudgetTest, AGrowingReadBufferNeverHoldsMoreThanItsAllowanceAndTheBudget) {
  for (const std::size_t bytes : {std::size_t{100'000}, std::size_t{1'000'000}, std::size_t{3'000'000}}) {
    const auto budget = std::make_shared<MemoryBudget>(bytes, limits::kUnbudgetedBytesPerConnection);
    BudgetHold hold(budget);
    ReceiveBuffer buffer;
    std::size_t received = 0;
    while (MakeReadRoom(buffer, hold)) {
      ASSERT_LE(buffer.capacity(), bytes + limits::kUnbudgetedBytesPerConnection) << bytes;
      const std::size_t room = ReadRoom(buffer);
      buffer.commit(boost::asio::buffer_copy(buffer.prepare(room), boost::asio::buffer(std::string(room, 'r'))));
      received += room;
      ASSERT_LE(buffer.capacity(), bytes + limits::kUnbudgetedBytesPerConnection) << "a read grew the buffer";
    }
    EXPECT_GT(received, bytes / 2) << "the budget is used, not only a part of it";
    EmptyReadBuffer(buffer, *budget);
    hold.Release();
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(budget->Available(), static_cast<std::int64_t>(bytes));
  }
}

// One address with 1,100 connections made every other client wait for the time-outs. Now an address has a share:
// within it connections are admitted, past it refused, while other addresses are answered at once.
TEST(ServerCapacityTest, OneAddressBeyondItsShareIsRefusedWhileOtherAddressesAreServed) {
  constexpr std::size_t kShare = 4;
  RunningServer server(
      Configure({.maxConnections = 64, .maxConnectionsPerAddress = kShare, .headerCompletionTimeout = 60s}));
  const auto requestFrom = [&](const char* address) {
    RawTcpConnection connection(server.Port(), address);
    connection.Send("GET /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    connection.ReceiveUntil("", 10s);
    return connection.Received();
  };
  // Connections in the middle of a request, which are never closed for room. One whose first bytes the server has not
  // read yet still counts as idle and may be closed for the probe: it is opened again.
  std::vector<std::unique_ptr<RawTcpConnection>> busy;
  const auto holdBusy = [&](std::size_t count) {
    busy.resize(count);
    for (std::unique_ptr<RawTcpConnection>& connection : busy) {
      if (!connection || connection->IsClosedNow()) {
        connection = std::make_unique<RawTcpConnection>(server.Port(), "127.0.0.2");
        connection->Send("GET /size HTTP/1.1\r\n");
      }
    }
  };
  // Just under the share: the probe is the share's last connection.
  std::string answer;
  EXPECT_TRUE(WaitUntil([&] {
    holdBusy(kShare - 1);
    answer = requestFrom("127.0.0.2");
    return answer.starts_with("HTTP/1.1 200");
  })) << answer;
  // At the share: the next one is refused.
  EXPECT_TRUE(WaitUntil([&] {
    holdBusy(kShare);
    answer = requestFrom("127.0.0.2");
    return answer.starts_with("HTTP/1.1 503");
  })) << answer;
  EXPECT_NE(answer.find("Too many connections from this address"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("code":"ServerBusy")"), std::string::npos);
  for (const auto& connection : busy) {
    EXPECT_FALSE(connection->IsClosedNow()) << "the share's own connections stay";
  }
  EXPECT_TRUE(requestFrom("127.0.0.3").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(SmallRequestWorks(server.Port()));

  // Past the share, the address's own longest idle connection makes room: it is the one that goes.
  busy.clear();
  std::vector<std::unique_ptr<RawTcpConnection>> idle;
  for (std::size_t i = 0; i < kShare + 2; ++i) {
    idle.push_back(std::make_unique<RawTcpConnection>(server.Port(), "127.0.0.4"));
  }
  EXPECT_TRUE(WaitUntil([&] { return idle.front()->IsClosedNow(); }));
  EXPECT_FALSE(idle.back()->IsClosedNow());
  EXPECT_TRUE(requestFrom("127.0.0.5").starts_with("HTTP/1.1 200"));
}

// A connection that sent part of a header held its slot for the whole read time-out.
TEST(ServerCapacityTest, AHeaderNotCompleteInTimeIsRefusedWhileABodyMayTakeLonger) {
  RunningServer server(Configure({.messageCompletionTimeout = 10s, .headerCompletionTimeout = 300ms}));
  RawTcpConnection partialHeader(server.Port());
  partialHeader.Send("POST /size HTTP/1.1\r\nHost: t\r\n");
  RawTcpConnection silent(server.Port());
  RawTcpConnection slowBody(server.Port());
  slowBody.Send(BodyStart(4, 2));

  ASSERT_TRUE(partialHeader.ReceiveUntil("", 10s));
  EXPECT_TRUE(partialHeader.Received().starts_with("HTTP/1.1 408")) << partialHeader.Received();
  EXPECT_NE(partialHeader.Received().find("The request header was not complete within 300 ms."), std::string::npos);
  ASSERT_TRUE(silent.ReceiveUntil("", 10s));
  EXPECT_EQ(silent.Received(), "") << "a connection that sent nothing is closed without an answer";

  // The body's deadline is the completion time-out, long after the header's.
  EXPECT_FALSE(slowBody.IsClosedNow());
  slowBody.Send("bb");
  ASSERT_TRUE(slowBody.ReceiveUntil("\r\n\r\n4", 10s)) << slowBody.Received();
  EXPECT_TRUE(slowBody.Received().starts_with("HTTP/1.1 200"));

  // A kept-alive connection's next request has the header time-out too, from its first byte, not the read time-out
  // of a connection waiting for its next request.
  RawTcpConnection keptAlive(server.Port());
  keptAlive.Send("GET /size HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(keptAlive.ReceiveUntil("\r\n\r\n0", 10s)) << keptAlive.Received();
  keptAlive.Send("GET /size HTTP/1.1\r\nHo");
  ASSERT_TRUE(keptAlive.ReceiveUntil("", 10s)) << "held past the header time-out";
  const std::string second = keptAlive.Received().substr(keptAlive.Received().find("\r\n\r\n0") + 5);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 408")) << second;
  EXPECT_NE(second.find("The request header was not complete within 300 ms."), std::string::npos) << second;
}

// A client that reaches the server both as 127.0.0.1 and as ::ffff:127.0.0.1 (an IPv6 listener taking IPv4
// connections) had a share under each name.
TEST(ServerCapacityTest, AnIpv4ClientHasOneShareOnIpv4AndIpv6Listeners) {
  RunningServer server(
      [](ServerApplication& app) {
        Configure({.maxConnections = 64, .maxConnectionsPerAddress = 2, .headerCompletionTimeout = 60s})(app);
        app.AddListener("127.0.0.1", 0);
      },
      "::ffff:127.0.0.1");
  const std::uint16_t ipv4Port = server.App().Listeners().front().port;
  const std::uint16_t ipv6Port = server.App().Listeners().back().port;
  ASSERT_NE(ipv4Port, ipv6Port);
  // One connection in the middle of a request on each listener, opened again when a probe closed it for room before
  // the server had read its first bytes.
  std::unique_ptr<RawTcpConnection> busy[2];
  std::string answer;
  EXPECT_TRUE(WaitUntil([&] {
    for (int listener = 0; listener < 2; ++listener) {
      if (!busy[listener] || busy[listener]->IsClosedNow()) {
        busy[listener] = std::make_unique<RawTcpConnection>(listener == 0 ? ipv4Port : ipv6Port);
        busy[listener]->Send("GET /size HTTP/1.1\r\n");
      }
    }
    RawTcpConnection probe(ipv4Port);
    probe.Send("GET /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    probe.ReceiveUntil("", 10s);
    answer = probe.Received();
    return answer.starts_with("HTTP/1.1 503");
  })) << answer;
  EXPECT_NE(answer.find("Too many connections from this address"), std::string::npos) << answer;
}

// A controller that sends what the test asks for to every connection it has, counting the sends refused.
class BroadcastController : public IWebSocketController {
 public:
  void HandleNewConnection(const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr& connection) override {
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
  }
  void HandleNewMessage(const ServerWebSocketConnectionPtr&, std::string, WebSocketMessageType) override {}
  void HandleConnectionClosed(const ServerWebSocketConnectionPtr&) override {}

  std::size_t Connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // Sends the message to every connection from the `first` one opened on; the count of sends refused because a queue
  // was full.
  int SendToAll(const std::shared_ptr<const std::string>& message, std::size_t first = 0) {
    std::lock_guard lock(mutex_);
    int refused = 0;
    for (std::size_t index = first; index < connections_.size(); ++index) {
      try {
        connections_[index]->SendBinary(message);
      } catch (const WebSocketSendQueueFull&) {
        ++refused;
      }
    }
    return refused;
  }

  // What the connections from the `first` one opened on have queued together.
  std::size_t QueuedBytes(std::size_t first = 0) {
    std::lock_guard lock(mutex_);
    std::size_t queued = 0;
    for (std::size_t index = first; index < connections_.size(); ++index) {
      queued += connections_[index]->QueuedSendBytes();
    }
    return queued;
  }

 private:
  std::mutex mutex_;
  std::vector<ServerWebSocketConnectionPtr> connections_;
};

// Every WebSocket could queue 32 MiB, so readers that never read could make the server hold that many times the
// connections. What they queue together now stops at the send budget. A reader that has caught up holds none of it,
// whatever it had queued before.
TEST(ServerCapacityTest, WhatReadersThatDoNotReadQueueStopsAtTheSendBudget) {
  constexpr std::size_t kSendBudget = 2 * 1024 * 1024;
  constexpr std::size_t kMessageBytes = 256 * 1024;
  constexpr int kReaders = 4;
  const auto controller = std::make_shared<BroadcastController>();
  RunningServer server([&](ServerApplication& app) {
    app.SetCapacity({.sendBudgetBytes = kSendBudget});
    // Small socket buffers, so that what a reader does not read stays in the server's queue.
    app.SetSocketOptionCallback([](int socket) {
      const int bytes = 16 * 1024;
      ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    });
    app.RegisterWebSocketController("/broadcast", controller);
  });
  const auto upgrade = [&] {
    auto reader = std::make_unique<RawTcpConnection>(server.Port());
    reader->Send(
        "GET /broadcast HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return reader;
  };
  const auto message = std::make_shared<const std::string>(kMessageBytes, 'q');

  // A reader that gets a burst while it does not read, then reads all of it.
  constexpr int kBurst = 4;
  std::unique_ptr<RawTcpConnection> caughtUp = upgrade();
  ASSERT_TRUE(WaitUntil([&] { return controller->Connections() == 1; }));
  for (int sent = 0; sent < kBurst; ++sent) {
    ASSERT_EQ(controller->SendToAll(message), 0);
  }
  // Each message with its 10-byte frame header, after the upgrade's answer.
  ASSERT_TRUE(caughtUp->ReceiveUntil("\r\n\r\n", 10s));
  const std::size_t burstEnd = caughtUp->Received().find("\r\n\r\n") + 4 + kBurst * (kMessageBytes + 10);
  ASSERT_TRUE(WaitUntil([&] {
    caughtUp->Poll();
    return caughtUp->Received().size() >= burstEnd;
  }));
  ASSERT_TRUE(WaitUntil([&] { return controller->QueuedBytes() == 0; }));

  std::vector<std::unique_ptr<RawTcpConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(upgrade());
  }
  ASSERT_TRUE(WaitUntil([&] { return controller->Connections() == kReaders + 1; }));
  int refused = 0;
  for (int round = 0; round < 64 && refused < kReaders; ++round) {
    refused = controller->SendToAll(message, 1);
  }
  EXPECT_EQ(refused, kReaders) << "every reader that does not read meets the budget";
  // Each reader holds its unbudgeted bytes and may hold one message beyond the budget (taken into an empty queue).
  EXPECT_LE(controller->QueuedBytes(1),
            kSendBudget + kReaders * (limits::kUnbudgetedBytesPerConnection + kMessageBytes));
  EXPECT_GE(controller->QueuedBytes(1), kSendBudget - kMessageBytes) << "the reader that caught up holds budget";
  caughtUp.reset();

  // A reader that keeps up is served whatever the others hold: its queue is empty, so its message is taken.
  WebSocketTestPeer reading("127.0.0.1", server.Port(), "/broadcast", {.timeout = 5000ms});
  ASSERT_TRUE(WaitUntil([&] { return controller->Connections() == kReaders + 2; }));
  EXPECT_EQ(controller->SendToAll(message), kReaders);
  const auto received = reading.Read(5s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data.size(), kMessageBytes);

  // What the readers held goes back when they leave.
  readers.clear();
  EXPECT_TRUE(WaitUntil([&] { return controller->QueuedBytes() == 0; }));
}

TEST(ServerCapacityTest, TheOpenFileLimitIsRaisedTowardItsHardLimitForTheConnectionLimit) {
  constexpr rlim_t kWanted = limits::kMaxConnections + limits::kDescriptorsKeptFree;
  const struct {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    rlim_t raisedTo;
  } cases[] = {{"room to raise", 1024, kWanted + 100, kWanted},
               {"already enough", kWanted + 50, kWanted + 100, kWanted + 50},
               {"hard limit just under", 1024, kWanted - 1, kWanted - 1}};
  for (const auto& row : cases) {
    // Lowered in order: a hard limit, once lowered, stays so for this test's own process.
    rlimit limit{row.soft, row.hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << row.name;
    EXPECT_EQ(RaiseDescriptorLimit(), row.raisedTo) << row.name;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, row.raisedTo) << row.name;
  }
}

}  // namespace
}  // namespace nuvesta::distributed::web
