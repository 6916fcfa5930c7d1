#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvesta::distributed::web {

enum class HttpMethod { Get, Post, Put, Delete, Head, Options, Patch, Other };

std::string_view HttpMethodName(HttpMethod method);

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is. With plusAsSpace, "+" becomes a
// space (the form encoding of query strings).
std::string PercentDecode(std::string_view text, bool plusAsSpace = false);

// The media type of a Content-Type value: the text before any ";", trimmed of spaces and tabs, lower-cased.
std::string NormalizeMediaType(std::string_view contentType);

// One received HTTP request. Immutable once built, so it can be read from several threads.
class HttpServerRequest {
 public:
  // target is the request target as received; its query is split off the path. methodName is the method as
  // received, for messages; empty means the name of method.
  HttpServerRequest(HttpMethod method, std::string target, HttpHeaderList headers, std::string body,
                    std::string methodName = {});

  HttpMethod Method() const { return method_; }
  // The method as received ("TRACE" for a method without an HttpMethod of its own).
  const std::string& MethodName() const { return methodName_; }
  const std::string& Target() const { return target_; }
  // The path as received (still percent-encoded), without the query. Routing splits it into segments and
  // decodes each segment once, so that "%2F" inside a name is not taken for a separator.
  const std::string& EncodedPath() const { return encodedPath_; }
  // The whole path decoded, without the query: for messages and logs only, since a decoded "/" can no longer
  // be told from a separator.
  const std::string& Path() const { return path_; }
  // The query as received (still encoded), without the "?".
  const std::string& Query() const { return query_; }

  // Header names compare without regard to case; the first field of that name wins.
  std::optional<std::string> Header(std::string_view name) const;
  const HttpHeaderList& Headers() const { return headers_; }

  // The body bytes, unchanged.
  const std::string& Body() const { return body_; }

  // A decoded query parameter; the first occurrence of the name wins.
  std::optional<std::string> QueryParameter(std::string_view name) const;
  // The parameter converted as a whole: T is std::string, double or std::int64_t. A value that is not
  // entirely a number of T's range reads as absent.
  template <typename T>
  std::optional<T> QueryParameterAs(std::string_view name) const;

  // The body parsed as JSON when the media type is absent or "application/json"; null for any other media
  // type or when the body is not valid JSON (nesting too deep included). Parsed on first use.
  std::shared_ptr<const Json::Value> JsonBody() const;

 private:
  HttpMethod method_;
  std::string methodName_;
  std::string target_;
  std::string encodedPath_;
  std::string path_;
  std::string query_;
  HttpHeaderList headers_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> queryParameters_;
  mutable std::once_flag jsonParsed_;
  mutable std::shared_ptr<const Json::Value> jsonBody_;
};

template <>
std::optional<std::string> HttpServerRequest::QueryParameterAs<std::string>(std::string_view name) const;
template <>
std::optional<double> HttpServerRequest::QueryParameterAs<double>(std::string_view name) const;
template <>
std::optional<std::int64_t> HttpServerRequest::QueryParameterAs<std::int64_t>(std::string_view name) const;

using HttpServerRequestPtr = std::shared_ptr<const HttpServerRequest>;

// A response to send. Content-Length and Connection are set when it is written.
class HttpServerResponse {
 public:
  explicit HttpServerResponse(int status = 200);

  // Compact JSON as "application/json; charset=utf-8".
  static HttpServerResponse Json(int status, const Json::Value& body);
  static HttpServerResponse Text(int status, std::string body);

  int Status() const { return status_; }
  // A status between 100 and 999; anything else throws std::invalid_argument.
  void SetStatus(int status);

  // Replaces every field of that name (any case), so advices can set a header without duplicating it.
  void SetHeader(std::string name, std::string value);
  std::optional<std::string> Header(std::string_view name) const;
  const HttpHeaderList& Headers() const { return headers_; }

  const std::string& Body() const { return body_; }
  void SetBody(std::string body, std::string contentType);

 private:
  int status_ = 200;
  HttpHeaderList headers_;
  std::string body_;
};

// Answers a request; call it exactly once, from any thread. Further calls are ignored, and a callback that
// is dropped without being called answers 500.
using HttpResponseCallback = std::function<void(HttpServerResponse)>;

// A route handler: the request, the response callback and the values of the route's "{n}" segments.
using HttpHandler = std::function<void(const HttpServerRequestPtr&, HttpResponseCallback, std::vector<std::string>)>;

// Whether a route handler may block. Handlers run on the handler pool, so that one that waits (on another server, on
// a disk) holds up no other request. A handler that never blocks (it reads the request, queues work that nobody waits
// for and answers at once) may instead run on the network thread that read its request, which saves two thread
// switches per request; the advices then run there too, and must not block either.
enum class HandlerBlocking { MayBlock, Never };

// Runs for every request before routing; a response it returns is sent instead of routing further.
using PreRoutingAdvice = std::function<std::optional<HttpServerResponse>(const HttpServerRequest&)>;

// Runs on every response of a route handler before it is sent.
using PostHandlingAdvice = std::function<void(const HttpServerRequest&, HttpServerResponse&)>;

}  // namespace nuvesta::distributed::web
