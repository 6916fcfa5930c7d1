/*
 * Checks how HttpServerRequest splits and decodes a request target, looks up headers, converts
 * query parameters and parses a JSON body, and how HttpServerResponse replaces headers and
 * validates its status. Each test builds a request directly through MakeRequest, so no server or
 * socket is involved. Table-driven tests loop over their cases and stream the target or content
 * type into each failure message, so a failing row identifies itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "web/server_http.h"

namespace nuvesta::distributed::web {
namespace {

// Always uses GET, so only the target, headers and body vary between tests. Headers and body
// default to empty and are moved into the request.
HttpServerRequest MakeRequest(const std::string& target, HttpHeaderList headers = {}, std::string body = {}) {
  return HttpServerRequest(HttpMethod::Get, target, std::move(headers), std::move(body));
}

TEST(ServerRequestTest, PathIsDecodedOnceAndQueryIsSplitOff) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  // The path is percent-decoded exactly once and the query is returned raw. For example "/x/%2541"
  // becomes "/x/%41", not "/x/A". A "?" only splits the target when it appears literally.
  const Case cases[] = {
      {"/x/a%20b", "/x/a b", ""},
      {"/x/%2541", "/x/%41", ""},  // decoded exactly once
      {"/x/a+b", "/x/a+b", ""},    // "+" is a space only in queries
      {"/x/caf%C3%A9", "/x/caf\xC3\xA9", ""},
      {"/x/%zz%4", "/x/%zz%4", ""},       // broken escapes stay as they are
      {"/x/a%3Fb?c=d", "/x/a?b", "c=d"},  // an encoded "?" belongs to the path
      {"/x?", "/x", ""},
      {"/x?a=1&b", "/x", "a=1&b"},
  };
  for (const Case& test : cases) {
    const HttpServerRequest request = MakeRequest(test.target);
    EXPECT_EQ(request.Path(), test.path) << test.target;
    EXPECT_EQ(request.Query(), test.query) << test.target;
    // Target is returned unchanged, trailing "?" included, even when Path and Query drop parts of
    // it.
    EXPECT_EQ(request.Target(), test.target);
  }
}

// Duplicate fields differing only in case are kept as given, but a lookup returns the first one.
// An absent field yields nullopt rather than an empty string.
TEST(ServerRequestTest, HeadersCompareWithoutCaseAndFirstFieldWins) {
  const HttpServerRequest request = MakeRequest("/", {{"X-Custom", "one"}, {"x-custom", "two"}, {"Host", "h:1"}});
  EXPECT_EQ(request.Header("x-CUSTOM"), "one");
  EXPECT_EQ(request.Header("HOST"), "h:1");
  EXPECT_EQ(request.Header("missing"), std::nullopt);
}

// Query values are decoded with "+" as a space, so "a%20b+c" gives "a b c". Numeric conversion
// must consume the whole value: "30abc" and "abc" fail, "1e999" fails because it overflows a
// double, and "4.2" fails as an int64. "flag" without "=" yields an empty string, and an empty
// value converts to no number at all.
TEST(ServerRequestTest, QueryParametersAreDecodedAndTyped) {
  const HttpServerRequest request = MakeRequest(
      "/?name=a%20b+c&rate=30&rate=60&whole=-2.5e1&tail=30abc&word=abc&huge=1e999&nan=nan&n=42&fraction=4.2&"
      "flag&empty=");
  EXPECT_EQ(request.QueryParameter("name"), "a b c");
  EXPECT_EQ(request.QueryParameterAs<std::string>("name"), "a b c");
  EXPECT_EQ(request.QueryParameterAs<double>("rate"), 30.0);  // the first occurrence wins
  EXPECT_EQ(request.QueryParameterAs<double>("whole"), -25.0);
  EXPECT_EQ(request.QueryParameterAs<double>("tail"), std::nullopt);
  EXPECT_EQ(request.QueryParameterAs<double>("word"), std::nullopt);
  EXPECT_EQ(request.QueryParameterAs<double>("huge"), std::nullopt);
  EXPECT_EQ(request.QueryParameterAs<double>("missing"), std::nullopt);
  // NaN never compares equal to itself, so presence and NaN-ness are checked separately instead of
  // with EXPECT_EQ.
  const std::optional<double> notANumber = request.QueryParameterAs<double>("nan");
  ASSERT_TRUE(notANumber.has_value());
  EXPECT_TRUE(std::isnan(*notANumber));
  EXPECT_EQ(request.QueryParameterAs<std::int64_t>("n"), 42);
  EXPECT_EQ(request.QueryParameterAs<std::int64_t>("fraction"), std::nullopt);
  EXPECT_EQ(request.QueryParameter("flag"), "");
  EXPECT_EQ(request.QueryParameter("empty"), "");
  EXPECT_EQ(request.QueryParameterAs<double>("empty"), std::nullopt);
}

TEST(ServerRequestTest, JsonBodyDependsOnTheMediaType) {
  struct Case {
    std::optional<std::string> contentType;
    std::string body;
    bool parsed;
  };
  // JSON is parsed when Content-Type is absent or empty, or when it is application/json in any
  // case with surrounding spaces and parameters. Any other type, vendor types included, gives
  // nullptr, as do a truncated body and an empty body.
  const Case cases[] = {
      {std::nullopt, R"({"a":1})", true},
      {"application/json", R"({"a":1})", true},
      {" APPLICATION/JSON ; charset=utf-8", R"({"a":1})", true},
      {"", R"([1,2])", true},
      {"text/plain", R"({"a":1})", false},
      {"application/vnd.nuvesta.stream", R"({"a":1})", false},
      {"application/json", R"({"a":)", false},
      {std::nullopt, "", false},
  };
  for (const Case& test : cases) {
    HttpHeaderList headers;
    if (test.contentType) {
      headers.emplace_back("Content-Type", *test.contentType);
    }
    const HttpServerRequest request = MakeRequest("/", headers, test.body);
    EXPECT_EQ(request.JsonBody() != nullptr, test.parsed) << test.contentType.value_or("(none)") << " " << test.body;
  }
}

TEST(ServerRequestTest, JsonNestedBeyondTheDepthLimitIsAParseFailure) {
  // The 5000 nested arrays are well-formed, so a null result can only come from the nesting depth.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(MakeRequest("/", {}, deep).JsonBody(), nullptr);
}

TEST(ServerRequestTest, BodyIsKeptByteForByte) {
  // The explicit length keeps the embedded NUL. The plain const char* constructor would stop at
  // the first byte.
  const std::string bytes("\0\x01\xff\r\n", 5);
  EXPECT_EQ(MakeRequest("/", {}, bytes).Body(), bytes);
}

// The Json factory serializes the value and sets the JSON content type. SetHeader matches names
// case-insensitively, so the second call replaces X-A and only two fields remain. Status codes 99
// and 1000 are both rejected with std::invalid_argument.
TEST(ServerResponseTest, SetHeaderReplacesAFieldOfAnyCase) {
  HttpServerResponse response = HttpServerResponse::Json(201, Json::Value("x"));
  EXPECT_EQ(response.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.Body(), "\"x\"");
  response.SetHeader("X-A", "1");
  response.SetHeader("x-a", "2");
  EXPECT_EQ(response.Header("X-A"), "2");
  EXPECT_EQ(response.Headers().size(), 2u);
  EXPECT_THROW(response.SetStatus(99), std::invalid_argument);
  EXPECT_THROW(response.SetStatus(1000), std::invalid_argument);
}

}  // namespace
}  // namespace nuvesta::distributed::web
