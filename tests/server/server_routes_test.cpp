/*
 * Checks the server's HTTP layer. Helpers are called directly to map error codes to statuses,
 * compare route and body names, and choose a base URL from the Host header. Under
 * StartedServerTest, requests go over loopback through plain HTTP and WebSocket peers to check
 * CORS headers, OPTIONS preflights, refused handshakes and bodies, and answers once no server is
 * active. ExpectCorsHeaders is applied to successes and refusals alike.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/exceptions.h"
#include "server/server_registry.h"
#include "server/server_routes.h"
#include "tests/server/server_test_fixture.h"
#include "web/server_http.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

// Each header must appear exactly once with its value, so a header sent twice fails even when both
// copies match.
void ExpectCorsHeaders(const PlainHttpResponse& response) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET,PUT,POST,DELETE,OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type"}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(response.HeaderCount(name), 1u) << name;
    EXPECT_EQ(response.Header(name), value) << name;
  }
}

Json::Value ErrorBody(const web::HttpServerResponse& response) { return contracts::ParseJson(response.Body()); }

TEST(ServerErrorResponseTest, MapsEveryCodeToItsStatusAndText) {
  struct Row {
    std::int32_t code;
    int status;
    std::string text;
  };
  // Codes 0 to 4 map to their own status and text; any other code, 42 or -1 here, falls back to
  // 500 PersistenceError.
  for (const Row& row : {Row{0, 404, "StateNotFound"}, Row{1, 404, "RelayNotFound"}, Row{2, 400, "InvalidEnvelope"},
                         Row{3, 409, "Conflict"}, Row{4, 409, "VersionConflict"}, Row{5, 500, "PersistenceError"},
                         Row{42, 500, "PersistenceError"}, Row{-1, 500, "PersistenceError"}}) {
    const web::HttpServerResponse response = MakeServerErrorResponse(row.code, "why");
    EXPECT_EQ(response.Status(), row.status) << row.code;
    EXPECT_EQ(ErrorBody(response), ServerErrorToJson(row.text, "why")) << row.code;
  }
  // The not-found text quotes the name and ends with a period, unlike the coded errors.
  EXPECT_EQ(ErrorBody(MakeNotFoundResponse("Sink", "left")),
            ServerErrorToJson("NotFound", "Sink 'left' does not exist."));
  EXPECT_EQ(MakeServerUnavailableResponse().Status(), 503);
  EXPECT_EQ(ErrorBody(MakeServerUnavailableResponse()),
            ServerErrorToJson("ServerUnavailable", "No active server instance is available"));
}

TEST(ServerRouteNameTest, RefusesABodyThatNamesAnotherStateOrStream) {
  EXPECT_NO_THROW(CheckRouteStateName("lamp", "lamp"));
  try {
    // The first argument is the route name and the second the body name; the comparison is
    // case-sensitive, so "pose" against "Pose" throws InvalidEnvelope naming the body's value
    // first.
    CheckRouteStreamName("pose", "Pose");
    FAIL() << "stream names compare case-sensitively";
  } catch (const GenericServerException& failure) {
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::InvalidEnvelope));
    EXPECT_STREQ(failure.what(), "Stream name 'Pose' does not match route stream name 'pose'");
  }
  try {
    CheckRouteStateName("lamp", "desk");
    FAIL() << "another state name passed";
  } catch (const GenericServerException& failure) {
    EXPECT_STREQ(failure.what(), "State name 'desk' does not match route state name 'lamp'");
  }
}

// The Host header went into attach descriptors as it came: bytes that are not UTF-8 made the descriptor invalid
// JSON, and an unclosed "[" made a URL that does not parse.
TEST(ServerRequestBaseUrlTest, TakesAValidHostHeaderAndOtherwiseTheListeningAddress) {
  // The fallback used whenever the Host header cannot be used as it stands.
  const std::string listening = "http://127.0.0.1:7000";
  const struct {
    std::string host;
    std::string baseUrl;
  } rows[] = {
      {"10.1.2.3:8080", "http://10.1.2.3:8080"},
      {"studio-pc.local", "http://studio-pc.local"},
      {"[::1]:7000", "http://[::1]:7000"},
      {"[fe80::1]", "http://[fe80::1]"},
      {"h\xffh", listening},
      {"h\xffh:7000", listening},
      {"[::1", listening},
      {"[::1]x", listening},
      {"[zz]:80", listening},
      {"h h:80", listening},
      {"h/path:80", listening},
      {"h:", listening},
      {"h:80x", listening},
      {"h:65535", "http://h:65535"},
      {"h:65536", listening},
      {"h:99999", listening},
      {"a:b:c", listening},
      {"user@h:80", listening},
      {"h\"},{\"x", listening},
  };
  // Accepted are a plain host, a host with a port up to 65535, and a bracketed IPv6 host with an
  // optional port; "h:65536" falls back because its port is out of range. Non-UTF-8 bytes, spaces,
  // slashes, userinfo, stray colons or brackets and quotes all fall back too.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const web::HttpServerRequest request(web::HttpMethod::Get, "/x", {{"Host", row.host}}, "");
    EXPECT_EQ(RequestBaseUrl(request, listening), row.baseUrl);
  }
  const web::HttpServerRequest withoutHost(web::HttpMethod::Get, "/x", {}, "");
  // Without any Host header there is no fallback: the call throws.
  try {
    RequestBaseUrl(withoutHost, listening);
    FAIL() << "a request without Host header had a base URL";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Request host header is required");
  }
}

using ServerRoutesTest = StartedServerTest;

TEST_F(ServerRoutesTest, CorsHeadersGoOnSuccessesAndFailures) {
  const PlainHttpResponse health = Request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  ExpectCorsHeaders(health);

  const PlainHttpResponse missing = Request("GET", "/state/missing");
  ExpectError(missing, 404, "StateNotFound", "State 'missing' does not exist");
  ExpectCorsHeaders(missing);

  // A body that is not JSON is refused with 400, and the refusal still carries CORS headers.
  const PlainHttpResponse badBody = Request("PUT", "/state/missing", "not json");
  ExpectError(badBody, 400, "InvalidEnvelope", "Request body must be a JSON object");
  ExpectCorsHeaders(badBody);
}

TEST_F(ServerRoutesTest, OptionsAnswersNoContentOnAnyPath) {
  // OPTIONS answers 204 with an empty body on any path, including paths with no route and sockets
  // for states that do not exist.
  for (const std::string path : {"/health", "/no/such/route", "/ws/state/missing", "/stream/pose"}) {
    const PlainHttpResponse response = Request("OPTIONS", path);
    EXPECT_EQ(response.status, 204) << path;
    EXPECT_TRUE(response.body.empty()) << path;
    ExpectCorsHeaders(response);
  }
}

TEST_F(ServerRoutesTest, StateSocketsAreCheckedBeforeTheUpgrade) {
  try {
    WebSocketTestPeer peer(kLoopback, port_, "/ws/state/missing");
    FAIL() << "a socket opened on a state that does not exist";
  } catch (const test_support::WebSocketUpgradeRefused& refused) {
    // The refusal comes as an HTTP answer before the upgrade; its status and body are rewrapped so
    // ExpectError can check the JSON.
    ExpectError(PlainHttpResponse{refused.status, {}, refused.body}, 404, "StateNotFound",
                "State 'missing' does not exist");
  }
  try {
    // The slash makes the route see no state name at all, so it is refused with 400 instead of
    // 404.
    WebSocketTestPeer peer(kLoopback, port_, "/ws/state/a/b");
    FAIL() << "a socket opened on a state name with a slash";
  } catch (const test_support::WebSocketUpgradeRefused& refused) {
    ExpectError(PlainHttpResponse{refused.status, {}, refused.body}, 400, "InvalidEnvelope", "stateName is required");
  }
}

// Answers that misled: a rate that did not read was taken as no limit (or "0x10" as 16 Hz), a refused handshake
// answered plain text without CORS, a body nested too deeply "must be a JSON object", TRACE was "OTHER", and a socket
// route asked for without an upgrade was "No route serves" it, as if the stream did not exist.
TEST_F(ServerRoutesTest, RefusalsSayWhatWasWrongInJsonWithCors) {
  const PlainHeaderList upgrade = {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"}};
  // Copies the valid handshake headers in order, dropping the named one, or giving it the
  // replacement value when one is passed.
  const auto without = [&](const std::string& name, const std::string& replacement = {}) {
    PlainHeaderList headers;
    for (const auto& [field, value] : upgrade) {
      if (field != name) {
        headers.emplace_back(field, value);
      } else if (!replacement.empty()) {
        headers.emplace_back(field, replacement);
      }
    }
    return headers;
  };
  // 5000 nested arrays exceed the nesting limit, while the body is otherwise valid JSON, so only
  // its depth is refused.
  const std::string nested = "{\"stateName\":\"deep\",\"payloadType\":\"T\",\"payload\":{\"a\":" +
                             std::string(5000, '[') + std::string(5000, ']') + "}}";
  const struct {
    const char* what;
    std::string method;
    std::string target;
    PlainHeaderList headers;
    std::string body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"a handshake without key", "GET", "/ws/pose", without("Sec-WebSocket-Key"), "", 400, "BadRequest",
       "The WebSocket handshake Sec-WebSocket-Key field is missing."},
      {"a key that is no base64", "GET", "/ws/pose", without("Sec-WebSocket-Key", "not-a-key"), "", 400, "BadRequest",
       "The WebSocket handshake Sec-WebSocket-Key field is invalid."},
      {"a key of 3 bytes", "GET", "/ws/pose", without("Sec-WebSocket-Key", "AAAA"), "", 400, "BadRequest",
       "The WebSocket handshake Sec-WebSocket-Key field is invalid."},
      {"a key of 17 bytes", "GET", "/ws/pose", without("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="), "", 400,
       "BadRequest", "The WebSocket handshake Sec-WebSocket-Key field is invalid."},
      {"a key in the URL alphabet", "GET", "/ws/pose", without("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ-_"), "",
       400, "BadRequest", "The WebSocket handshake Sec-WebSocket-Key field is invalid."},
      {"another WebSocket version", "GET", "/ws/pose", without("Sec-WebSocket-Version", "8"), "", 426,
       "UpgradeRequired", "The WebSocket handshake Sec-WebSocket-Version field is invalid."},
      {"a body nested too deeply", "POST", "/state/deep/get-or-init", {{"Content-Type", "application/json"}}, nested,
       400, "InvalidEnvelope", "Request body is nested too deeply"},
      {"TRACE", "TRACE", "/health", {}, "", 405, "MethodNotAllowed", "TRACE /health is not allowed; allowed: GET."},
      {"a stream socket without an upgrade", "GET", "/ws/pose", {}, "", 426, "UpgradeRequired",
       "GET /ws/pose needs a WebSocket: send it as a WebSocket upgrade."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent with explicit headers so each case gets the server's exact answer, including its CORS
    // headers.
    const PlainHttpResponse answer = test_support::PlainHttpRequest(kLoopback, port_, c.method, c.target, c.headers, c.body);
    ExpectError(answer, c.status, c.code, c.message);
    ExpectCorsHeaders(answer);
  }
  // A plain GET on a socket route also carries Upgrade: websocket, telling the client which
  // upgrade to send.
  EXPECT_EQ(Request("GET", "/ws/pose").Header("Upgrade"), "websocket");
}

TEST_F(ServerRoutesTest, EverythingButPreflightsAnswersUnavailableWithoutAnActiveServer) {
  EndServerLifetime(server_.get());  // the listener stays up while no server is active

  // Every route, even one that does not exist, answers 503, so availability is decided before any
  // route is chosen.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/health"}, {"GET", "/state/lamp"}, {"POST", "/stream/pose"}, {"GET", "/no/such/route"}}) {
    const PlainHttpResponse response = Request(method, path);
    ExpectError(response, 503, "ServerUnavailable", "No active server instance is available");
    ExpectCorsHeaders(response);
  }
  try {
    WebSocketTestPeer peer(kLoopback, port_, "/ws/pose");
    FAIL() << "a socket opened without an active server";
  } catch (const test_support::WebSocketUpgradeRefused& refused) {
    EXPECT_EQ(refused.status, 503);
  }
  // Preflights still answer 204 without an active server.
  EXPECT_EQ(Request("OPTIONS", "/health").status, 204);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
