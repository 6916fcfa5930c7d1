#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/raw_tcp_connection.h"
#include "tests/web/server/server_test_fixture.h"
#include "web/limits.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::web {
namespace {

using test_support::PlainHttpClient;
using test_support::PlainHttpResponse;
using testing::RunningServer;

// A WebSocket route, so that a request the server takes for an upgrade shows.
class IdleController : public IWebSocketController {
 public:
  void HandleNewConnection(const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr&) override {}
  void HandleNewMessage(const ServerWebSocketConnectionPtr&, std::string, WebSocketMessageType) override {}
  void HandleConnectionClosed(const ServerWebSocketConnectionPtr&) override {}
};

void ConfigureBodyRoutes(ServerApplication& app) {
  app.RegisterHandler("/echo", {HttpMethod::Post},
                      [](const HttpServerRequestPtr& request, HttpResponseCallback respond, std::vector<std::string>) {
                        HttpServerResponse response(200);
                        response.SetBody(request->Body(), "application/octet-stream");
                        respond(std::move(response));
                      });
  app.RegisterHandler("/size", {HttpMethod::Post},
                      [](const HttpServerRequestPtr& request, HttpResponseCallback respond, std::vector<std::string>) {
                        respond(HttpServerResponse::Text(200, std::to_string(request->Body().size())));
                      });
  app.RegisterHandler("/json", {HttpMethod::Post},
                      [](const HttpServerRequestPtr& request, HttpResponseCallback respond, std::vector<std::string>) {
                        const std::shared_ptr<const Json::Value> json = request->JsonBody();
                        Json::Value answer;
                        answer["parsed"] = json != nullptr;
                        answer["isObject"] = json != nullptr && json->isObject();
                        respond(HttpServerResponse::Json(200, answer));
                      });
  // The request's fields as the handler sees them, one "name: value" line each, in brackets.
  app.RegisterHandler("/fields", {HttpMethod::Get, HttpMethod::Post},
                      [](const HttpServerRequestPtr& request, HttpResponseCallback respond, std::vector<std::string>) {
                        std::string fields = "[";
                        for (const auto& [name, value] : request->Headers()) {
                          fields += name + ": " + value + "\n";
                        }
                        respond(HttpServerResponse::Text(200, fields + "]"));
                      });
  app.RegisterWebSocketController("/ws/x", std::make_shared<IdleController>());
}

class ServerBodiesTest : public ::testing::Test {
 protected:
  RunningServer server_{ConfigureBodyRoutes};
};

std::string AllByteValues(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
  }
  return bytes;
}

TEST_F(ServerBodiesTest, TenMegabyteBinaryBodyMakesTheRoundTrip) {
  const std::string body = AllByteValues(10 * 1000 * 1000);
  const PlainHttpResponse response =
      PlainHttpClient(server_.Host(), server_.Port())
          .Request("POST", "/echo", {{"Content-Type", "application/octet-stream"}}, body);
  ASSERT_EQ(response.status, 200);
  EXPECT_TRUE(response.body == body);
}

TEST_F(ServerBodiesTest, BodyLimitIsAcceptedAndOneByteMoreIsRefusedCleanly) {
  PlainHttpClient client(server_.Host(), server_.Port(), std::chrono::seconds(60));
  const std::string atLimit(limits::kMaxRequestBodyBytes, 'a');
  const PlainHttpResponse accepted = client.Request("POST", "/size", {}, atLimit);
  ASSERT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, std::to_string(limits::kMaxRequestBodyBytes));

  // The client writes the whole body before it reads, and still gets the refusal rather than a reset.
  const PlainHttpResponse refused = client.Request("POST", "/size", {}, atLimit + "b");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.Header("Connection"), "close");

  EXPECT_EQ(client.Request("POST", "/size", {}, "small").body, "5");
}

TEST_F(ServerBodiesTest, OversizedHeaderIsRefused) {
  test_support::PlainHeaderList headers;
  for (std::size_t total = 0; total <= limits::kMaxRequestHeaderBytes; total += 16 * 1024) {
    headers.emplace_back("X-Big-" + std::to_string(total), std::string(16 * 1024, 'h'));
  }
  const PlainHttpResponse response =
      PlainHttpClient(server_.Host(), server_.Port()).Request("POST", "/size", headers, "x");
  EXPECT_EQ(response.status, 431);
}

TEST_F(ServerBodiesTest, JsonBodyParsesOnlyWhenItIsJsonAndNotTooDeep) {
  PlainHttpClient client(server_.Host(), server_.Port());
  const auto ask = [&](const std::string& body, const test_support::PlainHeaderList& headers) {
    return contracts::ParseJson(client.Request("POST", "/json", headers, body).body);
  };
  EXPECT_TRUE(ask(R"({"a":1})", {{"Content-Type", "application/json; charset=utf-8"}})["isObject"].asBool());
  EXPECT_TRUE(ask(R"({"a":1})", {})["isObject"].asBool());
  EXPECT_FALSE(ask(R"({"a":1})", {{"Content-Type", "text/plain"}})["parsed"].asBool());
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(ask(deep, {{"Content-Type", "application/json"}})["parsed"].asBool());
}

TEST_F(ServerBodiesTest, ConnectionsAreKeptAliveUnlessTheClientAsksToClose) {
  PlainHttpClient client(server_.Host(), server_.Port());
  EXPECT_EQ(client.Request("POST", "/size", {}, "1").status, 200);
  EXPECT_EQ(client.Request("POST", "/size", {}, "22").status, 200);
  EXPECT_EQ(client.ConnectionsOpened(), 1u);

  const PlainHttpResponse closing = client.Request("POST", "/size", {{"Connection", "close"}}, "333");
  EXPECT_EQ(closing.body, "3");
  EXPECT_EQ(closing.Header("Connection"), "close");
  EXPECT_EQ(client.Request("POST", "/size", {}, "4444").body, "4");
  EXPECT_EQ(client.ConnectionsOpened(), 2u);
}

// The statuses of the answers in what a connection received, in order: each status line's three digits, however the
// bodies between them speak of HTTP.
std::vector<int> AnswerStatuses(const std::string& received) {
  std::vector<int> statuses;
  const std::regex statusLine(R"(HTTP/1\.[01] (\d{3}) [^\r\n]*\r\n)");
  for (auto line = std::sregex_iterator(received.begin(), received.end(), statusLine); line != std::sregex_iterator();
       ++line) {
    statuses.push_back(std::stoi((*line)[1]));
  }
  return statuses;
}

// Trailer fields were merged into the header that handlers read, so a trailer could change how a body that a proxy
// had passed for its header was read. They are read (up to the header limit, as a header is) and left out.
TEST_F(ServerBodiesTest, TrailerFieldsWithinTheHeaderLimitAreReadButNotMergedIntoTheHeader) {
  std::string trailer;
  while (trailer.size() < limits::kMaxRequestHeaderBytes - 1024) {
    trailer += "X-Trailer-" + std::to_string(trailer.size()) + ": t\r\n";
  }
  const std::string body = R"({"a":1})";
  test_support::RawTcpConnection connection(server_.Port());
  connection.Send("POST /json HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n7\r\n" + body +
                  "\r\n0\r\nContent-Type: text/plain\r\n" + trailer + "\r\n");
  ASSERT_TRUE(connection.ReceiveUntil("", std::chrono::seconds(10))) << connection.Received();
  EXPECT_TRUE(connection.Received().starts_with("HTTP/1.1 200")) << connection.Received();
  EXPECT_NE(connection.Received().find(R"("isObject":true)"), std::string::npos) << connection.Received();

  // A trailer field that repeats a name of the header lands among the header's fields in the parser, not after them:
  // the header's fields were read as the first so many, and what a request keeps or upgrades from the fields once the
  // body was in. Each request here is answered as its header says, then the next one on its connection.
  const std::string next = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string post = "POST /fields HTTP/1.1\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const struct {
    const char* what;
    std::string start;
    std::string fields;
    std::string trailer;
    std::vector<int> statuses;
  } cases[] = {
      {"Host", post, "Host: t\r\n" + chunked + "Content-Type: application/vnd.nuvesta.stream\r\n", "Host: a\r\n",
       {200, 200}},
      {"Content-Type", post, "Host: t\r\nContent-Type: text/plain\r\n" + chunked,
       "Content-Type: application/json\r\n", {200, 200}},
      {"Connection: close, which the header leaves out", post, "Host: t\r\n" + chunked, "Connection: close\r\n",
       {200, 200}},
      {"Connection: close after keep-alive", post, "Host: t\r\nConnection: keep-alive\r\n" + chunked,
       "Connection: close\r\n", {200, 200}},
      // A length that follows a chunked body could only change its framing: the request is refused.
      {"Content-Length", post, "Host: t\r\n" + chunked, "Content-Length: 5\r\n", {400}},
      {"an upgrade of a GET, answered as one without it", "GET /ws/x HTTP/1.1\r\n", "Host: t\r\n" + chunked,
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       {426, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::RawTcpConnection repeated(server_.Port());
    repeated.Send(c.start + c.fields + "\r\n5\r\nhello\r\n0\r\n" + c.trailer + "\r\n" + next);
    ASSERT_TRUE(repeated.ReceiveUntil("", std::chrono::seconds(10))) << repeated.Received();
    EXPECT_EQ(AnswerStatuses(repeated.Received()), c.statuses) << repeated.Received();
    if (c.start == post && c.statuses.front() == 200) {
      const std::string seen = "[" + std::regex_replace(c.fields, std::regex("\r\n"), "\n") + "]";
      EXPECT_NE(repeated.Received().find(seen), std::string::npos) << repeated.Received();
    }
  }
}

// A body whose end, or a request whose host, the server reads otherwise than a proxy before it would let a request
// hide in it or reach another host than the proxy saw: each framing is either read one way only (one answer for it,
// then one for the request that closes the connection) or refused with one answer and the connection closed, the
// hidden request never answered.
TEST_F(ServerBodiesTest, AFramingThatCouldHideARequestIsRefusedWithOneAnswerAndTheConnectionClosed) {
  const std::string hidden = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nhidden";
  const std::string chunked = "3e\r\n" + hidden + std::string(0x3e - hidden.size(), ' ') + "\r\n0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(chunked.size()) + "\r\n";
  const std::string closing = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string trailerPastTheLimit =
      "5\r\nhello\r\n0\r\nX: " + std::string(limits::kMaxRequestHeaderBytes, 't') + "\r\n\r\n" + hidden;
  const std::vector<int> readOneWay = {200, 200};
  const struct {
    const char* what;
    std::string fields;
    std::string body;
    std::vector<int> statuses;
    std::string start = "POST /size HTTP/1.1\r\nHost: t\r\n";
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked, readOneWay},
      {"Chunked in another case", "Transfer-Encoding: Chunked\r\n", chunked, readOneWay},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", chunked, {400}},
      {"identity", "Transfer-Encoding: identity\r\n", chunked, {400}},
      {"gzip", "Transfer-Encoding: gzip\r\n", chunked, {400}},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", chunked, {400}},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked, {400}},
      {"gzip with a length", "Transfer-Encoding: gzip\r\n" + length, chunked, {400}},
      {"chunked with a length", "Transfer-Encoding: chunked\r\n" + length, chunked, {400}},
      {"a length, then chunked", length + "Transfer-Encoding: chunked\r\n", chunked, {400}},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, {501}},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked, {501}},
      {"chunked and gzip in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunked, {400}},
      {"two lengths", length + "Content-Length: 6\r\n", chunked, {400}},
      {"a length with a sign", "Content-Length: +" + std::to_string(chunked.size()) + "\r\n", chunked, {400}},
      {"a chunk size that overflows", "Transfer-Encoding: chunked\r\n", "1" + std::string(16, '0') + "6\r\n" + hidden,
       {400}},
      {"trailer fields past the header limit", "Transfer-Encoding: chunked\r\n", trailerPastTheLimit, {431}},
      {"a bare line feed", "Transfer-Encoding: chunked\nX: y\r\n", chunked, {400}},
      {"a NUL in a field", std::string("X: a\0b\r\n", 8) + "Transfer-Encoding: chunked\r\n", chunked, {400}},
      {"no Host", length, chunked, {400}, "POST /size HTTP/1.1\r\n"},
      {"two Hosts", "Host: u\r\n" + length, chunked, {400}},
      {"two Hosts in one field", length, chunked, {400}, "POST /size HTTP/1.1\r\nHost: t, u\r\n"},
      {"a Host with a path", length, chunked, {400}, "POST /size HTTP/1.1\r\nHost: t/size\r\n"},
      {"a Host with user information", length, chunked, {400}, "POST /size HTTP/1.1\r\nHost: u@t\r\n"},
      {"an absolute target with user information", length, chunked, {400}, "POST http://u@t/size HTTP/1.1\r\nHost: t\r\n"},
      {"an absolute target without a host", length, chunked, {400}, "POST http:///size HTTP/1.1\r\nHost: t\r\n"},
      {"an absolute target", length, chunked, readOneWay, "POST http://t:80/size HTTP/1.1\r\nHost: u\r\n"},
      {"an empty Host", length, chunked, readOneWay, "POST /size HTTP/1.1\r\nHost:\r\n"},
      {"HTTP/1.0 without Host, which ends its connection", length, chunked, {200}, "POST /size HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::RawTcpConnection connection(server_.Port());
    connection.Send(c.start + c.fields + "\r\n" + c.body + closing);
    ASSERT_TRUE(connection.ReceiveUntil("", std::chrono::seconds(10))) << "the connection closes: "
                                                                        << connection.Received();
    EXPECT_EQ(AnswerStatuses(connection.Received()), c.statuses) << connection.Received();
  }
}

}  // namespace
}  // namespace nuvesta::distributed::web
