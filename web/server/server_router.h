#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/server_http.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::web {

// The routing table of a server: handlers on path patterns, WebSocket controllers on path expressions and
// the two advices. Filled before the server runs and only read afterwards.
class ServerRouter {
 public:
  ServerRouter();
  ~ServerRouter();
  ServerRouter(const ServerRouter&) = delete;
  ServerRouter& operator=(const ServerRouter&) = delete;

  // A pattern is a path whose segments are literal or "{n}". The request's encoded path is split at "/" and
  // each segment decoded once; each "{n}" segment matches one decoded segment (possibly empty, possibly
  // holding a "/" that arrived as "%2F") and is passed to the handler, in the order of the segments.
  void AddRoute(const std::string& pattern, std::vector<HttpMethod> methods, HttpHandler handler,
                HandlerBlocking blocking = HandlerBlocking::MayBlock);
  // The expression must match the whole encoded path of a GET upgrade request (so "[^/]+" is one segment,
  // "%2F" included); the first route added wins. Blocking tells whether routing an upgrade to it (the pre-routing
  // advice on its paths) may block.
  void AddWebSocketRoute(const std::string& pathExpression, std::shared_ptr<IWebSocketController> controller,
                         HandlerBlocking blocking = HandlerBlocking::MayBlock);
  void SetPreRoutingAdvice(PreRoutingAdvice advice);
  void SetPostHandlingAdvice(PostHandlingAdvice advice);

  // Runs the post-handling advice on an answer that the connection gives without routing (a request too large or
  // malformed to read), so that it carries the same headers as every other answer. The request holds what could
  // be read of it.
  void AdviseOwnAnswer(const HttpServerRequest& request, HttpServerResponse& response) const;

  struct Route;
  // What the routing table holds for a request's path and method: the route with the values of its "{n}" segments,
  // or no route and the methods that the path allows. Found once per request, on the thread that read it.
  struct RouteMatch {
    const Route* route = nullptr;
    std::vector<std::string> parameters;
    std::string allowedMethods;

    // True when the route's handler never blocks, so that it may run on the thread that read the request.
    bool NeverBlocks() const;
  };
  RouteMatch Match(const HttpServerRequest& request) const;
  // True when the request, a GET upgrade, goes to a WebSocket route whose routing never blocks, so that it may be
  // routed on the thread that read it.
  bool UpgradeNeverBlocks(const HttpServerRequest& request) const;

  using UpgradeCallback = std::function<void(std::shared_ptr<IWebSocketController>)>;

  // Decides what becomes of one request, on the calling thread: the pre-routing advice first; then, for an
  // upgrade request whose path matches a WebSocket route, an upgrade; otherwise the route handler, or 404 for
  // an unknown path and 405 for a known path with another method. A decoded path that is not UTF-8 answers 400
  // before anything else. The router's own error answers are JSON and pass the post-handling advice. Either respond
  // or upgrade is called exactly once. An exception of an advice or a handler becomes a 500 response. match is
  // Match(*request).
  void Dispatch(const HttpServerRequestPtr& request, bool isUpgrade, RouteMatch match,
                const HttpResponseCallback& respond, const UpgradeCallback& upgrade) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// An error answer in the JSON form of all error answers: {"error": {"code": code, "message": message}}.
HttpServerResponse MakeErrorResponse(int status, const std::string& code, const std::string& message);

// The answer to a request whose handling failed on the server's side: 500 "InternalError".
HttpServerResponse MakeInternalErrorResponse();

}  // namespace nuvesta::distributed::web
