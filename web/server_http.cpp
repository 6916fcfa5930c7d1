/*
 * Request and response models for the HTTP server. The request constructor splits the target at
 * the first '?' into a percent-decoded path and a query parsed into ordered name and value pairs.
 * Header lookups ignore ASCII case, typed query accessors reject partly numeric text, and the JSON
 * body is parsed lazily, at most once. Responses check their status range and keep one header per
 * name, compared without case.
 */
#include "web/server_http.h"

#include <algorithm>
#include <stdexcept>

#include "contracts/json_helpers.h"

namespace nuvesta::distributed::web {
namespace {

// Folds only ASCII letters, with no dependence on locale.
char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerAscii(x) == ToLowerAscii(y); });
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// When a header repeats, the first match is returned.
std::optional<std::string> FindHeader(const HttpHeaderList& headers, std::string_view name) {
  for (const auto& [fieldName, value] : headers) {
    if (EqualsIgnoringCase(fieldName, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> parameters;
  while (!query.empty()) {
    // find gives npos when there is no '&', and min clamps it to the size so the last pair takes
    // the rest.
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    // end + 1 skips the '&', clamped so the final pair empties the view.
    query.remove_prefix(std::min(end + 1, query.size()));
    // Skips the empty pairs that come from "a=1&&b=2" or a trailing '&'.
    if (pair.empty()) {
      continue;
    }
    // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c", while "flag" gives an
    // empty value.
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      parameters.emplace_back(PercentDecode(pair, true), std::string());
    } else {
      parameters.emplace_back(PercentDecode(pair.substr(0, equals), true),
                              PercentDecode(pair.substr(equals + 1), true));
    }
  }
  return parameters;
}

}  // namespace

std::string_view HttpMethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Head:
      return "HEAD";
    case HttpMethod::Options:
      return "OPTIONS";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Other:
      break;
  }
  // Other, and any value outside the listed cases, ends up here.
  return "OTHER";
}

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' decodes only when two hex digits follow it, so "%2F" becomes '/'. "%zz" or a '%' near
    // the end is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // '+' becomes a space only with plusAsSpace, as for query parts. Paths keep it.
    decoded.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return decoded;
}

std::string NormalizeMediaType(std::string_view contentType) {
  // Drops parameters after ';', trims spaces and tabs, and lowercases, so "Application/JSON;
  // charset=utf-8" gives "application/json".
  std::string_view type = contentType.substr(0, std::min(contentType.find(';'), contentType.size()));
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && isBlank(type.front())) type.remove_prefix(1);
  while (!type.empty() && isBlank(type.back())) type.remove_suffix(1);
  std::string normalized(type);
  std::transform(normalized.begin(), normalized.end(), normalized.begin(), ToLowerAscii);
  return normalized;
}

HttpServerRequest::HttpServerRequest(HttpMethod method, std::string target, HttpHeaderList headers, std::string body,
                                     std::string methodName)
    : method_(method),
      methodName_(methodName.empty() ? std::string(HttpMethodName(method)) : std::move(methodName)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  // Only the first '?' splits, and later ones stay in the query. The path is decoded without
  // plusAsSpace.
  const std::size_t questionMark = target_.find('?');
  encodedPath_ = target_.substr(0, questionMark);
  path_ = PercentDecode(encodedPath_);
  if (questionMark != std::string::npos) {
    query_ = target_.substr(questionMark + 1);
  }
  queryParameters_ = ParseQuery(query_);
}

std::optional<std::string> HttpServerRequest::Header(std::string_view name) const { return FindHeader(headers_, name); }

std::optional<std::string> HttpServerRequest::QueryParameter(std::string_view name) const {
  for (const auto& [parameterName, value] : queryParameters_) {
    // Exact, case-sensitive match, and the first occurrence wins.
    if (parameterName == name) {
      return value;
    }
  }
  return std::nullopt;
}

template <>
std::optional<std::string> HttpServerRequest::QueryParameterAs<std::string>(std::string_view name) const {
  return QueryParameter(name);
}

template <>
std::optional<double> HttpServerRequest::QueryParameterAs<double>(std::string_view name) const {
  const std::optional<std::string> text = QueryParameter(name);
  if (!text) {
    return std::nullopt;
  }
  try {
    std::size_t used = 0;
    const double value = std::stod(*text, &used);
    // Comparing used with the size rejects trailing text such as "1.5x". stod skips leading
    // whitespace, so " 1.5" is accepted.
    return used == text->size() ? std::optional<double>(value) : std::nullopt;
  } catch (const std::logic_error&) {  // no number at all, or out of the double range
    return std::nullopt;
  }
}

template <>
std::optional<std::int64_t> HttpServerRequest::QueryParameterAs<std::int64_t>(std::string_view name) const {
  const std::optional<std::string> text = QueryParameter(name);
  if (!text) {
    return std::nullopt;
  }
  try {
    std::size_t used = 0;
    // Same rule for integers, so "12abc" gives nothing. An out-of-range value throws
    // std::out_of_range, a logic_error, and is caught.
    const long long value = std::stoll(*text, &used);
    return used == text->size() ? std::optional<std::int64_t>(value) : std::nullopt;
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

std::shared_ptr<const Json::Value> HttpServerRequest::JsonBody() const {
  // call_once parses at most once, even across threads. Later calls return the cached pointer,
  // which stays null for another media type or for a body that failed to parse.
  std::call_once(jsonParsed_, [this] {
    const std::string mediaType = NormalizeMediaType(Header("content-type").value_or(""));
    // A missing or empty Content-Type is still parsed as JSON. Only another media type skips
    // parsing.
    if (!mediaType.empty() && mediaType != "application/json") {
      return;
    }
    try {
      jsonBody_ = std::make_shared<const Json::Value>(contracts::ParseJson(body_));
    } catch (const std::invalid_argument&) {
      // Not JSON: the body stays available as bytes.
    }
  });
  return jsonBody_;
}

HttpServerResponse::HttpServerResponse(int status) { SetStatus(status); }

HttpServerResponse HttpServerResponse::Json(int status, const Json::Value& body) {
  HttpServerResponse response(status);
  response.SetBody(contracts::WriteJson(body), "application/json; charset=utf-8");
  return response;
}

HttpServerResponse HttpServerResponse::Text(int status, std::string body) {
  HttpServerResponse response(status);
  response.SetBody(std::move(body), "text/plain; charset=utf-8");
  return response;
}

void HttpServerResponse::SetStatus(int status) {
  // Accepts 100 through 999 and throws std::invalid_argument otherwise, leaving status_ unchanged.
  if (status < 100 || status > 999) {
    throw std::invalid_argument("HTTP status " + std::to_string(status) + " is out of range");
  }
  status_ = status;
}

void HttpServerResponse::SetHeader(std::string name, std::string value) {
  // Erases earlier values under the same name in any case, so exactly one header remains, placed
  // last.
  std::erase_if(headers_, [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
  headers_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpServerResponse::Header(std::string_view name) const {
  return FindHeader(headers_, name);
}

void HttpServerResponse::SetBody(std::string body, std::string contentType) {
  body_ = std::move(body);
  // Replaces any Content-Type set before.
  SetHeader("Content-Type", std::move(contentType));
}

}  // namespace nuvesta::distributed::web
