// Request targets and bodies as any peer can send them to the server: percent decoding, the path and query
// split, typed query parameters and the JSON body. And the way back: a name that a client or a relay puts into
// a path as one segment reaches the handler and the WebSocket route whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/request_target.h"
#include "fuzz/fuzz_support.h"
#include "web/server_http.h"
#include "web/server_router.h"
#include "web/server_websocket.h"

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

void ReadRequest(std::string_view text) {
  web::PercentDecode(text);
  web::PercentDecode(text, true);
  const HttpServerRequest request(HttpMethod::Post, std::string(text), {{"Content-Type", "application/json"}},
                                  std::string(text));
  request.QueryParameterAs<double>("maxRateHz");
  request.QueryParameterAs<std::int64_t>(request.Query());
  request.QueryParameterAs<std::string>("");
  request.JsonBody();
}

void RouteName(std::string_view name) {
  static Routes routes;
  const std::string segment = runtime::client::PercentEncodePathSegment(std::string(name));
  routes.parameters.clear();
  int status = 0;
  routes.router.Dispatch(
      std::make_shared<const HttpServerRequest>(HttpMethod::Post, "/stream/" + segment, web::HttpHeaderList{}, ""),
      false, [&status](web::HttpServerResponse response) { status = response.Status(); },
      [](std::shared_ptr<web::IWebSocketController>) {});
  fuzz::Require(status == 200 && routes.parameters == std::vector<std::string>{std::string(name)},
                "a name sent as one path segment reaches its handler whole");

  bool upgraded = false;
  routes.router.Dispatch(
      std::make_shared<const HttpServerRequest>(HttpMethod::Get, "/ws/" + segment, web::HttpHeaderList{}, ""), true,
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
