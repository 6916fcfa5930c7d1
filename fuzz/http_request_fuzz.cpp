// Request targets and bodies as any peer can send them to the server: percent decoding, the path and query
// split, the stream socket's rate parameter, the JSON body and routing, which answers every target exactly
// once. And the way back: a name that a client or a relay puts into a path as one segment reaches the handler
// and the WebSocket route whole.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/request_target.h"
#include "contracts/utf8.h"
#include "fuzz/fuzz_support.h"
#include "server/server_websocket_endpoints.h"
#include "web/server_http.h"
#include "web/server/server_router.h"
#include "web/server/server_websocket.h"

using namespace nuvesta::distributed;
using web::HttpMethod;
using web::HttpServerRequest;

namespace {

class IgnoringController final : public web::IWebSocketController {
 public:
  void HandleNewConnection(const web::HttpServerRequestPtr&, const web::ServerWebSocketConnectionPtr&) override {}
  void HandleNewMessage(const web::ServerWebSocketConnectionPtr&, std::string, web::WebSocketMessageType) override {}
  void HandleConnectionClosed(const web::ServerWebSocketConnectionPtr&) override {}
};

// The server's stream routes; the last request's parameters are kept for the check.
struct Routes {
  Routes() {
    router.AddRoute("/stream/{1}", {HttpMethod::Post},
                    [this](const web::HttpServerRequestPtr&, web::HttpResponseCallback respond,
                           std::vector<std::string> values) {
                      parameters = std::move(values);
                      respond(web::HttpServerResponse(200));
                    });
    router.AddWebSocketRoute("/ws/([^/]+)", std::make_shared<IgnoringController>());
  }
  web::ServerRouter router;
  std::vector<std::string> parameters;
};

Routes& ServerRoutes() {
  static Routes routes;
  return routes;
}

// Routes a request as a connection does: matched once, then dispatched with its match.
void Route(const web::HttpServerRequestPtr& request, bool isUpgrade, const web::HttpResponseCallback& respond,
           const web::ServerRouter::UpgradeCallback& upgrade) {
  const web::ServerRouter& router = ServerRoutes().router;
  router.Dispatch(request, isUpgrade, router.Match(*request), respond, upgrade);
}

void Dispatch(const web::HttpServerRequestPtr& request, bool isUpgrade) {
  int answers = 0;
  Route(
      request, isUpgrade, [&answers](web::HttpServerResponse) { ++answers; },
      [&answers](std::shared_ptr<web::IWebSocketController>) { ++answers; });
  fuzz::Require(answers == 1, "every request target is answered or upgraded exactly once");
}

// A maxRateHz is read as a finite rate above 0 or as no limit, never refused.
void RequireUsableRateOrNoLimit(const HttpServerRequest& request) {
  const std::optional<double> maxRateHz = runtime::server::ReadMaxRateHz(request);
  fuzz::Require(!maxRateHz || (std::isfinite(*maxRateHz) && *maxRateHz > 0), "a rate limit that is read is above 0");
}

void ReadRequest(std::string_view text) {
  web::PercentDecode(text);
  web::PercentDecode(text, true);
  const auto request = std::make_shared<const HttpServerRequest>(
      HttpMethod::Post, std::string(text), web::HttpHeaderList{{"Content-Type", "application/json"}}, std::string(text));
  request->QueryParameterAs<std::int64_t>("maxRateHz");
  request->QueryParameterAs<std::string>("");
  RequireUsableRateOrNoLimit(*request);
  request->JsonBody();

  Dispatch(request, false);
  Dispatch(std::make_shared<const HttpServerRequest>(HttpMethod::Get, std::string(text), web::HttpHeaderList{}, ""),
           true);
}

// Names that are not UTF-8 are refused before routing, so only UTF-8 names have a way back.
void RouteName(std::string_view name) {
  if (!contracts::IsValidUtf8(name)) {
    return;
  }
  Routes& routes = ServerRoutes();
  const std::string segment = runtime::client::PercentEncodePathSegment(std::string(name));
  routes.parameters.clear();
  int status = 0;
  Route(std::make_shared<const HttpServerRequest>(HttpMethod::Post, "/stream/" + segment, web::HttpHeaderList{}, ""),
        false, [&status](web::HttpServerResponse response) { status = response.Status(); },
        [](std::shared_ptr<web::IWebSocketController>) {});
  fuzz::Require(status == 200 && routes.parameters == std::vector<std::string>{std::string(name)},
                "a name sent as one path segment reaches its handler whole");

  bool upgraded = false;
  Route(std::make_shared<const HttpServerRequest>(HttpMethod::Get, "/ws/" + segment, web::HttpHeaderList{}, ""), true,
        [](web::HttpServerResponse) {}, [&upgraded](std::shared_ptr<web::IWebSocketController>) { upgraded = true; });
  fuzz::Require(upgraded || name.empty(), "a name sent as one path segment reaches its WebSocket route");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  ReadRequest(text);
  RouteName(text);
  return 0;
}
