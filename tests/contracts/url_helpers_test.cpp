#include "contracts/url_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/contracts/exception_message.h"

namespace nuvesta::distributed::contracts {
namespace {

using test_helpers::MessageOf;

constexpr const char* kNotAbsolute = "URL must be an absolute URL";
constexpr const char* kUserInfo = "URL must not include user information";
constexpr const char* kBadPort = "URL port must be a decimal number from 1 to 65535";

TEST(AbsoluteUrlOrigin, CutsBeforePathQueryOrFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://h:8080/a/b?x=1#f", "ws://h:8080"},
      {"ws://h?x", "ws://h"},
      {"ws://h", "ws://h"},
      {"http://Host:1#frag", "http://Host:1"},
      {"wss://[::1]:443/p", "wss://[::1]:443"},
      {"x+y://h/", "x+y://h"},
      {"http://h:65535", "http://h:65535"},
      {"http://h:1", "http://h:1"},
      {"http://h:", "http://h:"},
      {"http://[::1", "http://[::1"},
  };
  for (const auto& [url, origin] : cases) {
    EXPECT_EQ(AbsoluteUrlOrigin(url), origin) << url;
  }
  EXPECT_EQ(RequireAbsoluteUrl("ws://h:1/p?q"), "ws://h:1/p?q");
}

TEST(AbsoluteUrlOrigin, RefusesWhatIsNotASafeAbsoluteUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kNotAbsolute},
      {"ab", kNotAbsolute},
      {"://h", kNotAbsolute},
      {"ws://", kNotAbsolute},
      {"ws:///p", kNotAbsolute},
      {"h:1/x", kNotAbsolute},
      {"ws://h/a b", kNotAbsolute},
      {" ws://h", kNotAbsolute},
      {"ws://h\t", kNotAbsolute},
      {"ws://h:1/a\r\nHost: other", kNotAbsolute},
      {std::string("ws://h/\0x", 8), kNotAbsolute},
      {"ws://h/\x7f", kNotAbsolute},
      {"ws://h/#\x01", kNotAbsolute},
      {"http://user:pass@h:1/", kUserInfo},
      {"http://u@h", kUserInfo},
      {"http://@h", kUserInfo},
      {"ws://h:abc", kBadPort},
      {"ws://h:0", kBadPort},
      {"ws://h:65536", kBadPort},
      {"ws://h:99999999999999999999", kBadPort},
      {"ws://h:-1", kBadPort},
      {"ws://h:+80", kBadPort},
      {"ws://h:1:2", kBadPort},
      {"ws://[::1]:x", kBadPort},
      {"ws://::1", kBadPort},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(MessageOf([&] { AbsoluteUrlOrigin(url); }), message) << url;
    EXPECT_EQ(MessageOf([&] { RequireAbsoluteUrl(url); }), message) << url;
  }
}

TEST(SplitBaseUri, SplitsSchemeHostAndPort) {
  const BaseUriParts named = SplitBaseUri("ws://h:8080/x");
  EXPECT_EQ(named.schemePrefix, "ws://");
  EXPECT_EQ(named.host, "h");
  EXPECT_EQ(named.port, "8080");
  const BaseUriParts literal = SplitBaseUri("wss://[::1]:443");
  EXPECT_EQ(literal.schemePrefix, "wss://");
  EXPECT_EQ(literal.host, "[::1]");
  EXPECT_EQ(literal.port, "443");
}

TEST(SplitBaseUri, RequiresHostAndValidPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://h", "baseUri must include an explicit port"},
      {"ws://[::1]", "baseUri must include an explicit port"},
      {"ws://:80", "baseUri must include an explicit host and port"},
      {"ws://h:", "baseUri must include an explicit host and port"},
      {"ws://h:abc", kBadPort},
      {"ws://u@h:1", kUserInfo},
      {"ws:/h:1", kNotAbsolute},
  };
  for (const auto& [uri, message] : cases) {
    EXPECT_EQ(MessageOf([&] { SplitBaseUri(uri); }), message) << uri;
  }
}

TEST(ParseAbsoluteUri, SplitsOriginAndPath) {
  struct Case {
    std::string uri;
    std::string origin;
    std::string host;
    std::string port;
    std::string pathAndQuery;
  };
  const std::vector<Case> cases = {
      {"ws://h:1?x=1#f", "ws://h:1", "h", "1", "/?x=1"},
      {"ws://h:1", "ws://h:1", "h", "1", "/"},
      {"ws://h:1#f", "ws://h:1", "h", "1", "/"},
      {"http://[::1]:8/a/b?c=d#e", "http://[::1]:8", "[::1]", "8", "/a/b?c=d"},
  };
  for (const Case& expected : cases) {
    const AbsoluteUri uri = ParseAbsoluteUri(expected.uri);
    EXPECT_EQ(uri.origin, expected.origin) << expected.uri;
    EXPECT_EQ(uri.base.host, expected.host) << expected.uri;
    EXPECT_EQ(uri.base.port, expected.port) << expected.uri;
    EXPECT_EQ(uri.pathAndQuery, expected.pathAndQuery) << expected.uri;
  }
}

TEST(ParseAbsoluteUri, RefusesUrisThatCannotBecomeARequestLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"h:1/x", "absolute URI must include a scheme"},
      {"ws#://h:1", "absolute URI must include a scheme"},
      {"://h:1/x", kNotAbsolute},
      {"ws://h:1/a b", kNotAbsolute},
      {"ws://h:1/a\r\nX-Injected: 1", kNotAbsolute},
      {"ws://h:1/a?q=\x7f", kNotAbsolute},
      {"ws://h/x", "baseUri must include an explicit port"},
      {"ws://u:p@h:1/x", kUserInfo},
      {"ws://h:70000/x", kBadPort},
  };
  for (const auto& [uri, message] : cases) {
    EXPECT_EQ(MessageOf([&] { ParseAbsoluteUri(uri); }), message) << uri;
  }
}

TEST(LowerCaseUrlScheme, ReadsTheSchemeInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://h:1/x", "http"}, {"Wss://h", "wss"},   {"svn+SSH://h", "svn+ssh"}, {"http:/h", ""},
      {"://h", ""},             {"1http://h", ""},    {"ht tp://h", ""},          {"/HTTP://h:1/x", ""},
      {"", ""},                 {"h:1/a://b", ""},    {"http://", "http"},
  };
  for (const auto& [url, scheme] : cases) {
    EXPECT_EQ(LowerCaseUrlScheme(url), scheme) << url;
  }
}

TEST(HostText, BracketsAndCase) {
  EXPECT_EQ(StripIpv6Brackets("["), "[");
  EXPECT_EQ(StripIpv6Brackets("[]"), "");
  EXPECT_EQ(StripIpv6Brackets("[::1]"), "::1");
  EXPECT_EQ(StripIpv6Brackets("[::1"), "[::1");
  EXPECT_EQ(TrimHostBrackets("[a]"), "a");
  EXPECT_EQ(ToLowerAscii("AbZ-\xC3\x89"), "abz-\xC3\x89");
  EXPECT_EQ(NormalizeHost("[FE80::1]"), "fe80::1");
  EXPECT_EQ(NormalizeLocalhost("LocalHost"), "127.0.0.1");
  EXPECT_EQ(NormalizeLocalhost("[localhost]"), "127.0.0.1");
  EXPECT_EQ(NormalizeLocalhost("[FE80::1]"), "FE80::1");
  EXPECT_EQ(NormalizeLocalhost("Example"), "Example");
}

TEST(HostText, FourDistinctClassifiers) {
  struct Case {
    std::string host;
    bool loopbackHost;
    bool loopbackAddress;
    bool wildcardAddress;
    bool wildcardHost;
  };
  const std::vector<Case> cases = {
      {"localhost", true, false, false, false},
      {"LOCALHOST", true, false, false, false},
      {"127.0.0.1", true, true, false, false},
      {"127.0.0.2", true, false, false, false},
      {"127.1.2.3", true, false, false, false},
      {"127", false, false, false, false},
      {"128.0.0.1", false, false, false, false},
      {"::1", true, true, false, false},
      {"[::1]", true, true, false, false},
      {"0:0:0:0:0:0:0:1", true, false, false, false},
      {"0.0.0.0", false, false, true, true},
      {"::", false, false, true, true},
      {"[::]", false, false, true, true},
      {"0:0:0:0:0:0:0:0", false, false, true, false},
      {"", false, false, false, true},
      {"*", false, false, false, true},
      {"+", false, false, false, true},
      {"example.org", false, false, false, false},
  };
  for (const Case& expected : cases) {
    EXPECT_EQ(IsLoopbackHost(expected.host), expected.loopbackHost) << expected.host;
    EXPECT_EQ(IsLoopbackAddress(expected.host), expected.loopbackAddress) << expected.host;
    EXPECT_EQ(IsWildcardAddress(expected.host), expected.wildcardAddress) << expected.host;
    EXPECT_EQ(IsWildcardHost(expected.host), expected.wildcardHost) << expected.host;
  }
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
