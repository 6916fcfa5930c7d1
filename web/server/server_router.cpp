/*
 * Matches requests against a table of path-pattern routes and WebSocket path expressions, and
 * gives each request one outcome: a pre-routing answer, an upgrade, a handler's answer, or one of
 * the router's own 400, 404, 405, 426 or 500 answers. Match splits the encoded path at '/' and
 * percent-decodes each segment once. Dispatch then checks UTF-8, runs the pre-routing advice,
 * looks up WebSocket routes for GET, and finally hands over to RouteRequest. Handler answers and
 * the router's own refusals go through a ResponseSlot, which applies the post-handling advice
 * once. Exceptions from advices and handlers are reported and become 500 answers.
 */
#include "web/server/server_router.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string_view>

// Boost.Regex rather than std::regex: libstdc++ matches recursively and overflows the stack on a path of a
// few ten thousand bytes, which any client can send; Boost.Regex matches iteratively and throws instead.
#include <boost/regex.hpp>

#include "contracts/utf8.h"
#include "web/server/server_handler_pool.h"

namespace nuvesta::distributed::web {
namespace {

// Splits at every '/' and keeps empty segments, so the count stays exact: "/a" gives "" and "a",
// "/a/" gives "", "a" and "", and "" gives one empty segment. Patterns start with '/', so their
// first segment is empty and fits only a path that starts with '/'.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return segments;
    }
    path.remove_prefix(slash + 1);
  }
}

// Only braces around at least one digit make a parameter: "{0}" and "{12}" are parameters, while
// "{}" and "{id}" stay literal segments compared as text.
bool IsParameterSegment(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}' &&
         std::all_of(segment.begin() + 1, segment.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// Rethrows the captured exception only to read its message; callers pass std::current_exception()
// from inside their catch (...) blocks.
std::string DescribeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "a non-standard exception";
  }
}

// A failing advice turns the answer into a 500.
void ApplyAdvice(const PostHandlingAdvice& advice, const HttpServerRequest& request, HttpServerResponse& response) {
  // An empty advice leaves the response unchanged. The router's postHandlingAdvice starts out
  // empty.
  if (!advice) {
    return;
  }
  try {
    advice(request, response);
  } catch (...) {
    ReportServerFailure("post-handling advice for " + request.Target() +
                        " failed: " + DescribeFailure(std::current_exception()));
    // Replacing the whole response drops whatever the advice had already changed, and this 500
    // does not pass the advice again.
    response = MakeInternalErrorResponse();
  }
}

// The duty to answer one handled request. The first answer goes out through the post-handling advice and
// later ones are ignored; a slot that is dropped unanswered answers 500.
class ResponseSlot {
 public:
  ResponseSlot(HttpServerRequestPtr request, HttpResponseCallback respond,
               std::shared_ptr<const PostHandlingAdvice> advice)
      : request_(std::move(request)), respond_(std::move(respond)), advice_(std::move(advice)) {}
  ResponseSlot(const ResponseSlot&) = delete;
  ResponseSlot& operator=(const ResponseSlot&) = delete;

  // Runs when the last owner lets go, for example a handler that drops its callback without
  // calling it. After a real answer, the flag makes this call do nothing. The catch keeps a
  // throwing advice or callback from escaping the destructor.
  ~ResponseSlot() {
    try {
      Answer(MakeInternalErrorResponse());
    } catch (...) {
      // Nothing more can be done for this request.
    }
  }

  void Answer(HttpServerResponse response) {
    // exchange tests and sets in one step, so of several concurrent or repeated calls only the
    // first goes on.
    if (answered_.exchange(true)) {
      return;
    }
    ApplyAdvice(*advice_, *request_, response);
    respond_(std::move(response));
  }

 private:
  const HttpServerRequestPtr request_;
  const HttpResponseCallback respond_;
  const std::shared_ptr<const PostHandlingAdvice> advice_;
  // Atomic because copies of the answer callback that share one slot may be called on different
  // threads.
  std::atomic<bool> answered_{false};
};

}  // namespace

HttpServerResponse MakeErrorResponse(int status, const std::string& code, const std::string& message) {
  Json::Value error(Json::objectValue);
  error["code"] = code;
  error["message"] = message;
  Json::Value body(Json::objectValue);
  body["error"] = std::move(error);
  return HttpServerResponse::Json(status, body);
}

HttpServerResponse MakeInternalErrorResponse() {
  return MakeErrorResponse(500, "InternalError", "The server failed to handle the request.");
}

// segments and isParameter run in parallel, with one entry per pattern segment. methods keeps the
// order it was given in, which is the order of a 405's Allow list.
struct ServerRouter::Route {
  std::vector<std::string> segments;
  std::vector<bool> isParameter;
  std::vector<HttpMethod> methods;
  HttpHandler handler;
  HandlerBlocking blocking = HandlerBlocking::MayBlock;
};

class ServerRouter::Impl {
 public:
  struct WebSocketRoute {
    boost::regex expression;
    std::shared_ptr<IWebSocketController> controller;
    HandlerBlocking blocking;
  };
  enum class PathMatch { None, OtherMethod, Found };

  // Segment counts must be equal, so "/a/{0}" fits neither "/a" nor "/a/b/c". Parameters are
  // appended only once path and method both fit, so a failed route adds nothing to the vector that
  // all routes share. Example: "/items/{0}" holds ["", "items", ""] with the last segment a
  // parameter; the path "/items/a%2Fb" decodes to ["", "items", "a/b"] and yields Found with the
  // parameter "a/b".
  static PathMatch MatchRoute(const Route& route, const std::vector<std::string>& pathSegments, HttpMethod method,
                              std::vector<std::string>& parameters) {
    if (route.segments.size() != pathSegments.size()) {
      return PathMatch::None;
    }
    for (std::size_t i = 0; i < pathSegments.size(); ++i) {
      if (!route.isParameter[i] && route.segments[i] != pathSegments[i]) {
        return PathMatch::None;
      }
    }
    if (std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
      return PathMatch::OtherMethod;
    }
    for (std::size_t i = 0; i < pathSegments.size(); ++i) {
      if (route.isParameter[i]) {
        parameters.push_back(pathSegments[i]);
      }
    }
    return PathMatch::Found;
  }

  // Routes are tried in the order they were added, and regex_match needs the whole encoded path to
  // match. Both callers run this inside a try, since Boost.Regex may throw.
  const WebSocketRoute* FindWebSocketRoute(const std::string& path) const {
    for (const WebSocketRoute& route : webSocketRoutes) {
      if (boost::regex_match(path, route.expression)) {
        return &route;
      }
    }
    return nullptr;
  }

  // The first route that fits fully wins. Each route whose path fits under another method adds its
  // methods to allowedMethods. With GET /a and POST /a added, DELETE /a finds no route and gets
  // "GET, POST".
  RouteMatch Match(const HttpServerRequest& request) const {
    std::vector<std::string> pathSegments;
    for (std::string_view segment : SplitSegments(request.EncodedPath())) {
      // Decoding after the split keeps a "%2F" inside its segment instead of starting a new
      // segment.
      pathSegments.push_back(PercentDecode(segment));
    }
    RouteMatch match;
    for (const Route& route : routes) {
      switch (MatchRoute(route, pathSegments, request.Method(), match.parameters)) {
        case PathMatch::Found:
          match.route = &route;
          return match;
        case PathMatch::OtherMethod:
          for (HttpMethod method : route.methods) {
            match.allowedMethods += (match.allowedMethods.empty() ? "" : ", ") + std::string(HttpMethodName(method));
          }
          break;
        case PathMatch::None:
          break;
      }
    }
    return match;
  }

  // An empty allowedMethods means no route's path fitted at all (404). Otherwise the path exists
  // under other methods (405).
  void RouteRequest(const HttpServerRequestPtr& request, RouteMatch match, const HttpResponseCallback& respond) const {
    if (match.route != nullptr) {
      RunHandler(*match.route, request, std::move(match.parameters), respond);
      return;
    }
    const std::string described = request->MethodName() + " " + request->Path();
    if (match.allowedMethods.empty()) {
      AnswerOwnError(request, respond, MakeErrorResponse(404, "NotFound", "No route serves " + described + "."));
      return;
    }
    HttpServerResponse response = MakeErrorResponse(405, "MethodNotAllowed", described + " is not allowed; allowed: " +
                                                                                 match.allowedMethods + ".");
    response.SetHeader("Allow", match.allowedMethods);
    AnswerOwnError(request, respond, std::move(response));
  }

  // The router's own refusals pass the post-handling advice like every handler's answer, so that they carry the
  // same headers (a page can only read an answer that carries its CORS headers).
  void AnswerOwnError(const HttpServerRequestPtr& request, const HttpResponseCallback& respond,
                      HttpServerResponse response) const {
    // The temporary slot answers at once; its destructor then finds it answered and sends nothing
    // more.
    ResponseSlot(request, respond, postHandlingAdvice).Answer(std::move(response));
  }

  void RunHandler(const Route& route, const HttpServerRequestPtr& request, std::vector<std::string> parameters,
                  const HttpResponseCallback& respond) const {
    // Shared because the handler may keep the callback and answer later. If the handler and every
    // copy of the callback let go unanswered, the destructor sends 500. If the handler throws
    // after it has answered, the 500 below is ignored.
    auto slot = std::make_shared<ResponseSlot>(request, respond, postHandlingAdvice);
    try {
      route.handler(
          request, [slot](HttpServerResponse response) { slot->Answer(std::move(response)); }, std::move(parameters));
    } catch (...) {
      ReportServerFailure("handler for " + request->Target() + " failed: " + DescribeFailure(std::current_exception()));
      slot->Answer(MakeInternalErrorResponse());
    }
  }

  std::vector<Route> routes;
  std::vector<WebSocketRoute> webSocketRoutes;
  PreRoutingAdvice preRoutingAdvice;
  // Starts as an empty advice, so dereferencing it is always valid. SetPostHandlingAdvice replaces
  // the pointer, so pending slots keep the advice they captured.
  std::shared_ptr<const PostHandlingAdvice> postHandlingAdvice = std::make_shared<const PostHandlingAdvice>();
};

ServerRouter::ServerRouter() : impl_(std::make_unique<Impl>()) {}

ServerRouter::~ServerRouter() = default;

void ServerRouter::AddRoute(const std::string& pattern, std::vector<HttpMethod> methods, HttpHandler handler,
                            HandlerBlocking blocking) {
  // "/" splits into two empty segments and so serves only the path "/".
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern '" + pattern + "' must begin with '/'");
  }
  Route route{{}, {}, std::move(methods), std::move(handler), blocking};
  for (std::string_view segment : SplitSegments(pattern)) {
    route.isParameter.push_back(IsParameterSegment(segment));
    // Parameter segments are stored empty because MatchRoute never compares them.
    route.segments.emplace_back(route.isParameter.back() ? std::string_view() : segment);
  }
  impl_->routes.push_back(std::move(route));
}

void ServerRouter::AddWebSocketRoute(const std::string& pathExpression,
                                     std::shared_ptr<IWebSocketController> controller, HandlerBlocking blocking) {
  try {
    // Compiling here makes a bad expression fail during setup, reported as std::invalid_argument.
    impl_->webSocketRoutes.push_back({boost::regex(pathExpression), std::move(controller), blocking});
  } catch (const boost::regex_error& error) {
    throw std::invalid_argument("WebSocket route '" + pathExpression + "' is not a valid expression: " + error.what());
  }
}

void ServerRouter::SetPreRoutingAdvice(PreRoutingAdvice advice) { impl_->preRoutingAdvice = std::move(advice); }

void ServerRouter::SetPostHandlingAdvice(PostHandlingAdvice advice) {
  impl_->postHandlingAdvice = std::make_shared<const PostHandlingAdvice>(std::move(advice));
}

void ServerRouter::AdviseOwnAnswer(const HttpServerRequest& request, HttpServerResponse& response) const {
  ApplyAdvice(*impl_->postHandlingAdvice, request, response);
}

bool ServerRouter::RouteMatch::NeverBlocks() const {
  return route != nullptr && route->blocking == HandlerBlocking::Never;
}

ServerRouter::RouteMatch ServerRouter::Match(const HttpServerRequest& request) const { return impl_->Match(request); }

bool ServerRouter::UpgradeNeverBlocks(const HttpServerRequest& request) const {
  if (request.Method() != HttpMethod::Get) {
    return false;
  }
  try {
    const Impl::WebSocketRoute* route = impl_->FindWebSocketRoute(request.EncodedPath());
    return route != nullptr && route->blocking == HandlerBlocking::Never;
  } catch (...) {
    return false;  // routing meets the failure again, on a handler thread, and answers it
  }
}

void ServerRouter::Dispatch(const HttpServerRequestPtr& request, bool isUpgrade, RouteMatch match,
                            const HttpResponseCallback& respond, const UpgradeCallback& upgrade) const {
  // Names taken from the path reach answers, files and WebSocket text frames, which must all be UTF-8.
  if (!contracts::IsValidUtf8(request->Path())) {
    impl_->AnswerOwnError(request, respond,
                          MakeErrorResponse(400, "BadRequest", "The decoded request path is not valid UTF-8."));
    return;
  }
  // answer comes from the pre-routing advice or from a failure while routing. controller is set
  // only for an upgrade that a WebSocket route takes.
  std::optional<HttpServerResponse> answer;
  std::shared_ptr<IWebSocketController> controller;
  bool needsWebSocket = false;
  try {
    if (impl_->preRoutingAdvice) {
      answer = impl_->preRoutingAdvice(*request);
    }
    if (!answer && request->Method() == HttpMethod::Get) {
      if (const Impl::WebSocketRoute* route = impl_->FindWebSocketRoute(request->EncodedPath())) {
        // A WebSocket path takes only upgrades and the plain GETs that no HTTP route serves. A
        // plain GET that Match found a route for goes on to normal routing, and so does an upgrade
        // to a path with no WebSocket route.
        controller = isUpgrade ? route->controller : nullptr;
        needsWebSocket = !isUpgrade && match.route == nullptr;
      }
    }
  } catch (...) {
    ReportServerFailure("routing " + request->Target() + " failed: " + DescribeFailure(std::current_exception()));
    answer = MakeInternalErrorResponse();
  }
  if (answer) {
    // A pre-routing answer, or the 500 from a failure above, goes out as it is, without the
    // post-handling advice.
    respond(std::move(*answer));
    return;
  }
  if (controller) {
    // The upgrade callback takes the place of respond: the router gives this request no HTTP
    // answer.
    upgrade(std::move(controller));
    return;
  }
  if (needsWebSocket) {
    // A plain GET of a WebSocket route is no missing resource: the route answers only an upgrade.
    HttpServerResponse response = MakeErrorResponse(
        426, "UpgradeRequired", "GET " + request->Path() + " needs a WebSocket: send it as a WebSocket upgrade.");
    response.SetHeader("Upgrade", "websocket");
    response.SetHeader("Connection", "Upgrade");
    impl_->AnswerOwnError(request, respond, std::move(response));
    return;
  }
  impl_->RouteRequest(request, std::move(match), respond);
}

}  // namespace nuvesta::distributed::web
