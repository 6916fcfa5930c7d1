/*
 * Wires the server's HTTP and WebSocket routes into the process's one HTTP host and maps server
 * failures to JSON error responses. The route tables are static and hold no server: each handler,
 * and the pre-routing advice, looks up the active server per request and answers 503 when there is
 * none. RegisterHandlers runs once per process, guarded by the registry's flag. The pre-routing
 * advice answers preflights and refuses a state socket for a missing state before its upgrade, and
 * the post-handling advice adds CORS headers to every answer. Host headers are checked before they
 * are used to build a base URL.
 */
#include "server/server_routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contracts/url_helpers.h"
#include "server/nuvesta_server.h"
#include "server/server_registry.h"
#include "server/server_websocket_endpoints.h"
#include "web/server/server_application.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using web::HttpMethod;

// The same prefix as the state socket route below; any path that starts with it gets the
// pre-routing state check.
constexpr std::string_view kStateSocketPrefix = "/ws/state/";

struct ErrorCodeText {
  const char* code;
  int status;
};

// Conflict and VersionConflict share status 409 and differ only in their code text.
ErrorCodeText DescribeErrorCode(std::int32_t code) {
  switch (static_cast<ServerErrorCode>(code)) {
    case ServerErrorCode::StateNotFound:
      return {"StateNotFound", 404};
    case ServerErrorCode::RelayNotFound:
      return {"RelayNotFound", 404};
    case ServerErrorCode::InvalidEnvelope:
      return {"InvalidEnvelope", 400};
    case ServerErrorCode::Conflict:
      return {"Conflict", 409};
    case ServerErrorCode::VersionConflict:
      return {"VersionConflict", 409};
    default:
      return {"PersistenceError", 500};
  }
}

web::HttpServerResponse MakeErrorResponse(int status, const std::string& code, const std::string& message) {
  return web::HttpServerResponse::Json(status, ServerErrorToJson(code, message));
}

// "State name 'x' does not match route state name 'y'", and the same for streams.
void CheckRouteName(const char* kindTitle, const char* kind, const std::string& routeName,
                    const std::string& bodyName) {
  if (routeName != bodyName) {
    throw GenericServerException(ServerErrorCode::InvalidEnvelope, std::string(kindTitle) + " name '" + bodyName +
                                                                        "' does not match route " + kind +
                                                                        " name '" + routeName + "'");
  }
}

// A state socket needs a single-segment name of a state that exists. encodedName is the rest of the path after
// "/ws/state/", still percent-encoded.
std::optional<web::HttpServerResponse> RefuseStateSubscription(ServerStateRuntime& stateRuntime,
                                                               std::string_view encodedName) {
  // The raw "/" test runs before decoding, so "a/b" is refused while "a%2Fb" passes and decodes to
  // "a/b" for the lookup.
  if (encodedName.empty() || encodedName.find('/') != std::string_view::npos) {
    return MakeInvalidEnvelopeResponse("stateName is required");
  }
  try {
    // Only the lookup's exception matters; the state it returns is discarded. Exceptions of other
    // types are not caught here and leave the advice.
    stateRuntime.Get(web::PercentDecode(encodedName));
  } catch (const GenericServerException& failure) {
    return MakeServerErrorResponse(failure.code, failure.message);
  }
  return std::nullopt;
}

bool IsUnreservedHostText(std::string_view text) {
  // Only unreserved URL characters are accepted, so "a.b-1" passes and "a b" or "a@b" fails; an
  // empty host fails.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

bool IsIpv6Literal(std::string_view text) {
  in6_addr address{};
  // inet_pton needs a NUL-terminated string, hence the copy; it returns 1 only for a well-formed
  // IPv6 address.
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool IsPortText(std::string_view text) {
  // from_chars into an unsigned takes digits only and must consume the whole text: "8080" passes,
  // while "", "+80", "-1" and "80x" fail, and "70000" parses but fails the range check.
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port <= 65535;
}

// A Host header value that can stand in a URL: a name or IPv4 address of letters, digits, "-", ".", "_" and "~",
// or an IPv6 address in brackets, then optionally ":" and a port number.
bool IsHostAndPort(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool hasPort = false;
  // A bracketed host is split at "]", any other at its first ":", so an unbracketed "::1" yields
  // an empty host and fails.
  const std::size_t hostEnd = value.starts_with('[') ? value.find(']') : value.find(':');
  if (value.starts_with('[')) {
    if (hostEnd == std::string_view::npos) {
      return false;
    }
    // Example: "[::1]:8080" gives hostEnd 4, host "[::1]" of size 5, and port "8080" from offset
    // 6.
    host = value.substr(0, hostEnd + 1);
    hasPort = hostEnd + 1 < value.size();
    // Text after "]" must begin with ":", so "[::1]x" fails.
    if (hasPort && value[hostEnd + 1] != ':') {
      return false;
    }
  } else if (hostEnd != std::string_view::npos) {
    // "example.com:80" gives host "example.com" and port "80"; "example.com:" gives an empty port,
    // which IsPortText refuses.
    host = value.substr(0, hostEnd);
    hasPort = true;
  }
  if (hasPort) {
    port = value.substr(host.size() + 1);
  }
  // The brackets are stripped before parsing, so "[::1]" checks "::1" and "[]" checks an empty
  // string, which fails.
  const bool hostValid = host.starts_with('[') ? IsIpv6Literal(host.substr(1, host.size() - 2))
                                               : IsUnreservedHostText(host);
  return hostValid && (!hasPort || IsPortText(port));
}

using PlainHandler = void (NuvestaServer::*)(const web::HttpServerRequestPtr&, web::HttpResponseCallback);
using NamedHandler = void (NuvestaServer::*)(const web::HttpServerRequestPtr&, web::HttpResponseCallback,
                                             const std::string&);

// A route holds no server: each request goes to the server active at that moment, or is answered 503.
template <typename Handler>
web::HttpHandler ForwardToActiveServer(Handler handler) {
  // The member pointer is copied into the handler. Only the first route parameter is passed on, or
  // an empty string when there is none, and if constexpr picks the call form at compile time, so
  // one template serves both handler signatures.
  return [handler](const web::HttpServerRequestPtr& request, web::HttpResponseCallback respond,
                   std::vector<std::string> parameters) {
    // The scope covers the whole handler call, so code reached from it can see that it runs as
    // host work.
    const ServerCallbackScope scope;
    NuvestaServer* server = GetActiveServer();
    if (server == nullptr) {
      respond(MakeServerUnavailableResponse());
    } else if constexpr (std::is_same_v<Handler, PlainHandler>) {
      (server->*handler)(request, std::move(respond));
    } else {
      (server->*handler)(request, std::move(respond), parameters.empty() ? std::string() : parameters.front());
    }
  };
}

}  // namespace

// HandlePreRouting also calls this on the answers it makes itself.
void AddCorsHeaders(web::HttpServerResponse& response) {
  response.SetHeader("Access-Control-Allow-Origin", "*");
  response.SetHeader("Access-Control-Allow-Methods", "GET,PUT,POST,DELETE,OPTIONS");
  response.SetHeader("Access-Control-Allow-Headers", "Content-Type");
}

Json::Value ServerErrorToJson(const std::string& code, const std::string& message) {
  Json::Value error(Json::objectValue);
  error["code"] = code;
  error["message"] = message;
  Json::Value body(Json::objectValue);
  body["error"] = std::move(error);
  return body;
}

web::HttpServerResponse MakeServerErrorResponse(std::int32_t code, const std::string& message) {
  const ErrorCodeText described = DescribeErrorCode(code);
  return MakeErrorResponse(described.status, described.code, message);
}

web::HttpServerResponse MakeInvalidEnvelopeResponse(const std::string& message) {
  return MakeErrorResponse(400, "InvalidEnvelope", message);
}

web::HttpServerResponse MakeNotFoundResponse(const std::string& kind, const std::string& id) {
  return MakeErrorResponse(404, "NotFound", kind + " '" + id + "' does not exist.");
}

web::HttpServerResponse MakeServerUnavailableResponse() {
  return MakeErrorResponse(503, "ServerUnavailable", "No active server instance is available");
}

web::HttpServerResponse MakeServerBusyResponse(const std::string& message) {
  return MakeErrorResponse(503, "ServerBusy", message);
}

web::HttpServerResponse MakeLimitExceededResponse(const LimitExceeded& refusal) {
  return MakeErrorResponse(refusal.HttpStatus(), "LimitExceeded", refusal.message);
}

void CheckRouteStateName(const std::string& routeName, const std::string& bodyName) {
  CheckRouteName("State", "state", routeName, bodyName);
}

void CheckRouteStreamName(const std::string& routeName, const std::string& bodyName) {
  CheckRouteName("Stream", "stream", routeName, bodyName);
}

std::string RequestBaseUrl(const web::HttpServerRequest& request, const std::string& listeningBaseUrl) {
  const std::optional<std::string> host = request.Header("host");
  if (!host || host->empty()) {
    throw std::runtime_error("Request host header is required");
  }
  return IsHostAndPort(*host) ? "http://" + *host : listeningBaseUrl;
}

// One entry per HTTP route; the same table feeds both registration with the host and the Routes
// listing.
struct NuvestaServer::HttpRoute {
  HttpMethod method;
  const char* path;
  web::HttpHandler handler;
  // Defaults to MayBlock; in the table below only the stream publish route sets Never.
  web::HandlerBlocking blocking = web::HandlerBlocking::MayBlock;
};

struct NuvestaServer::WebSocketRoute {
  const char* path;        // as ServerRoute shows it
  const char* expression;  // what the host matches
  std::shared_ptr<web::IWebSocketController> controller;
  // A stream subscription's upgrade is checked and routed at once; a state subscription's reads the state first.
  web::HandlerBlocking blocking;
};

const std::vector<NuvestaServer::HttpRoute>& NuvestaServer::HttpRoutes() {
  static const std::vector<HttpRoute> routes = {
      {HttpMethod::Get, "/health", ForwardToActiveServer(&NuvestaServer::HandleHealth)},
      {HttpMethod::Get, "/state/{1}", ForwardToActiveServer(&NuvestaServer::HandleGetState)},
      {HttpMethod::Post, "/state/{1}/get-or-init", ForwardToActiveServer(&NuvestaServer::HandleGetOrInitState)},
      {HttpMethod::Put, "/state/{1}", ForwardToActiveServer(&NuvestaServer::HandlePutState)},
      // A publish only queues the envelope to its subscribers, none of which it waits for.
      {HttpMethod::Post, "/stream/{1}", ForwardToActiveServer(&NuvestaServer::HandlePublishStream),
       web::HandlerBlocking::Never},
      {HttpMethod::Get, "/__nuvesta/inventory", ForwardToActiveServer(&NuvestaServer::HandleInventory)},
      {HttpMethod::Get, "/__nuvesta/relays", ForwardToActiveServer(&NuvestaServer::HandleListRelays)},
      {HttpMethod::Get, "/__nuvesta/relays/{1}", ForwardToActiveServer(&NuvestaServer::HandleGetRelay)},
      {HttpMethod::Put, "/__nuvesta/relays/{1}", ForwardToActiveServer(&NuvestaServer::HandlePutRelay)},
      {HttpMethod::Delete, "/__nuvesta/relays/{1}", ForwardToActiveServer(&NuvestaServer::HandleDeleteRelay)},
      {HttpMethod::Get, "/__nuvesta/publishers/{1}/attach",
       ForwardToActiveServer(&NuvestaServer::HandleGetSourceAttach)},
      {HttpMethod::Post, "/__nuvesta/publishers/{1}/attach",
       ForwardToActiveServer(&NuvestaServer::HandlePostSourceAttach)},
      {HttpMethod::Get, "/__nuvesta/sinks/{1}", ForwardToActiveServer(&NuvestaServer::HandleGetSink)},
      {HttpMethod::Get, "/__nuvesta/sinks/{1}/connection",
       ForwardToActiveServer(&NuvestaServer::HandleGetSinkConnection)},
      {HttpMethod::Put, "/__nuvesta/sinks/{1}/connection",
       ForwardToActiveServer(&NuvestaServer::HandlePutSinkConnection)},
      {HttpMethod::Delete, "/__nuvesta/sinks/{1}/connection",
       ForwardToActiveServer(&NuvestaServer::HandleDeleteSinkConnection)},
  };
  return routes;
}

const std::vector<NuvestaServer::WebSocketRoute>& NuvestaServer::WebSocketRoutes() {
  // Both expressions capture one segment with no "/", so a name that holds "/" must arrive as
  // "%2F" to match.
  static const std::vector<WebSocketRoute> routes = {
      {"/ws/state/{1}", "/ws/state/([^/]+)", std::make_shared<StateSubscribeWebSocketController>(),
       web::HandlerBlocking::MayBlock},
      {"/ws/{1}", "/ws/([^/]+)", std::make_shared<StreamWebSocketController>(), web::HandlerBlocking::Never},
  };
  return routes;
}

// WebSocket routes come first, each with the method "WS", then the HTTP routes in table order:
// with these tables that is 2 + 16 = 18 entries.
std::vector<ServerRoute> NuvestaServer::Routes() {
  std::vector<ServerRoute> routes;
  for (const WebSocketRoute& route : WebSocketRoutes()) {
    routes.push_back({"WS", route.path});
  }
  for (const HttpRoute& route : HttpRoutes()) {
    routes.push_back({std::string(web::HttpMethodName(route.method)), route.path});
  }
  return routes;
}

// Only the first call in a process registers anything; later calls, from any server, return at
// once, which is why every handler resolves the server per request.
void NuvestaServer::RegisterHandlers() {
  if (HandlersRegistered()) {
    return;
  }
  web::ServerApplication& host = ProcessHttpHost();
  for (const WebSocketRoute& route : WebSocketRoutes()) {
    host.RegisterWebSocketController(route.expression, route.controller, route.blocking);
  }
  // The advice marks its thread as doing callback work, as the route handlers do.
  host.SetPreRoutingAdvice([](const web::HttpServerRequest& request) {
    const ServerCallbackScope scope;
    return HandlePreRouting(request);
  });
  host.SetPostHandlingAdvice(
      [](const web::HttpServerRequest& /*request*/, web::HttpServerResponse& response) { AddCorsHeaders(response); });
  for (const HttpRoute& route : HttpRoutes()) {
    host.RegisterHandler(route.path, {route.method}, route.handler, route.blocking);
  }
  MarkHandlersRegistered();
}

// Runs before routing, for WebSocket upgrades too: answers CORS preflights, refuses everything while no server is
// active, and refuses a state subscription to a state that does not exist before the upgrade.
std::optional<web::HttpServerResponse> NuvestaServer::HandlePreRouting(const web::HttpServerRequest& request) {
  std::optional<web::HttpServerResponse> answer;
  // OPTIONS is answered 204 before the server check, so a preflight succeeds even when no server
  // is active.
  if (request.Method() == HttpMethod::Options) {
    answer.emplace(204);
  } else if (NuvestaServer* server = GetActiveServer(); server == nullptr) {
    answer = MakeServerUnavailableResponse();
  } else if (request.EncodedPath().starts_with(kStateSocketPrefix)) {
    answer = RefuseStateSubscription(server->stateRuntime_,
                                     std::string_view(request.EncodedPath()).substr(kStateSocketPrefix.size()));
  }
  // An answer ends the request here with CORS headers added; nullopt lets routing go on.
  if (answer) {
    AddCorsHeaders(*answer);
  }
  return answer;
}

}  // namespace nuvesta::distributed::runtime::server
