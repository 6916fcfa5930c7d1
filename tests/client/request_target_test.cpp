#include "client/request_target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "client/nuvesta_client.h"
#include "client/remote_text.h"
#include "tests/client/failure_text.h"

namespace nuvesta::distributed::runtime::client {
namespace {

using test_support::FailureOf;

constexpr char kBase[] = "http://127.0.0.1:8080";

TEST(ResolveRequestTarget, SplitsRelativeAndAbsolutePaths) {
  struct Case {
    std::string path;
    std::string origin;
    std::string target;
  };
  const Case cases[] = {
      {"health", kBase, "/health"},
      {"/stream/a?x=1", kBase, "/stream/a?x=1"},
      {"ws://127.0.0.1:9090/ws/a?maxRateHz=5", "http://127.0.0.1:9090", "/ws/a?maxRateHz=5"},
      {"wss://h:1/p", "https://h:1", "/p"},
      {"https://h:2", "https://h:2", "/"},
      {"http://h:3?x=1", "http://h:3", "/?x=1"},
      {"http://h:4/a#frag?not-a-query", "http://h:4", "/a"},
      {"http://h:5#only-fragment", "http://h:5", "/"},
      // The scheme in any case, as the server reads an attach URL: never a path "/HTTP://..." on the base server.
      {"HTTP://h:1/__nuvesta/publishers/vive/attach", "http://h:1", "/__nuvesta/publishers/vive/attach"},
      {"Wss://h:6?x", "https://h:6", "/?x"},
      // Another scheme is not absolute for a request: it is a path on the base server.
      {"ftp://h/x", kBase, "/ftp://h/x"},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(ResolveRequestTarget(kBase, testCase.path), std::make_pair(testCase.origin, testCase.target))
        << testCase.path;
  }
  EXPECT_EQ(FailureOf([] { ResolveRequestTarget(kBase, ""); }), "invalid_argument: path is required");
}

TEST(PercentEncodePathSegment, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(PercentEncodePathSegment("head pose"), "head%20pose");
  EXPECT_EQ(PercentEncodePathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(PercentEncodePathSegment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(PercentEncodePathSegment("100%?#"), "100%25%3F%23");
  EXPECT_EQ(PercentEncodePathSegment("\xC3\xA9\x01"), "%C3%A9%01");
}

TEST(ToWebSocketUrl, SwapsOnlyHttpSchemes) {
  EXPECT_EQ(ToWebSocketUrl("http://h:1/p"), "ws://h:1/p");
  EXPECT_EQ(ToWebSocketUrl("https://h:1"), "wss://h:1");
  EXPECT_EQ(ToWebSocketUrl("ws://h:1"), "ws://h:1");
  EXPECT_EQ(ToWebSocketUrl("HTTP://h:1"), "HTTP://h:1");
}

TEST(ParseHttpMethod, AcceptsTheSevenMethodsInAnyCase) {
  EXPECT_EQ(ParseHttpMethod("get"), web::HttpMethod::Get);
  EXPECT_EQ(ParseHttpMethod("Post"), web::HttpMethod::Post);
  EXPECT_EQ(ParseHttpMethod("HEAD"), web::HttpMethod::Head);
  EXPECT_EQ(ParseHttpMethod("put"), web::HttpMethod::Put);
  EXPECT_EQ(ParseHttpMethod("delete"), web::HttpMethod::Delete);
  EXPECT_EQ(ParseHttpMethod("options"), web::HttpMethod::Options);
  EXPECT_EQ(ParseHttpMethod("pAtCh"), web::HttpMethod::Patch);
  EXPECT_EQ(FailureOf([] { ParseHttpMethod("Connect"); }), "invalid_argument: unsupported HTTP method 'Connect'");
  EXPECT_EQ(FailureOf([] { ParseHttpMethod(""); }), "invalid_argument: unsupported HTTP method ''");
}

TEST(CapRemoteText, EscapesControlCharactersAndCapsLength) {
  EXPECT_EQ(CapRemoteText("plain {\"error\":1}"), "plain {\"error\":1}");
  EXPECT_EQ(CapRemoteText("a\nb\rc\td\x01\x7F"), "a\\nb\\rc\\td\\x01\\x7F");

  const std::string exact(kRemoteTextLimit, 'x');
  EXPECT_EQ(CapRemoteText(exact), exact);

  const std::string flood(100000, 'y');
  EXPECT_EQ(CapRemoteText(flood), std::string(kRemoteTextLimit, 'y') + "... (100000 bytes)");

  // Escapes count against the limit, so a flood of control bytes stays as short.
  std::string escapedFlood;
  for (std::size_t i = 0; i < kRemoteTextLimit / 4; ++i) {
    escapedFlood += "\\x01";
  }
  EXPECT_EQ(CapRemoteText(std::string(1000, '\x01')), escapedFlood + "... (1000 bytes)");

  // A cut inside a two-byte UTF-8 character keeps the character whole or leaves it out.
  const std::string accents = std::string(kRemoteTextLimit - 1, 'z') + "\xC3\xA9" + "tail";
  EXPECT_EQ(CapRemoteText(accents), std::string(kRemoteTextLimit - 1, 'z') + "... (" +
                                        std::to_string(accents.size()) + " bytes)");
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::client
