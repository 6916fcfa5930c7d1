/*
 * Each test here checks one step on the way from a heard heartbeat to the server URL this machine
 * should use, or the whole way at once. First the host is read out of an address text or a URL,
 * and it is compared with loopback and this machine's addresses. Each capability is then filtered
 * into a candidate that records whether its URL names the sender's own host. One candidate is
 * picked per scope, and SelectServerEndpoint ties the steps to a heartbeat observation. The tests
 * share no state, and each checks one function through a table of inputs with expected results.
 */
#include "publisher_infrastructure/server_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using heartbeats::HeartbeatCapability;

// Only std::invalid_argument is caught, so any other exception escapes and fails the test instead
// of being mistaken for the expected message.
std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "no exception";
}

// Builds a server capability that passes every filter, with kind "service", protocol
// "nuvesta.server.v1" and the given URL and scope. Tests then change one field at a time to get a
// variant that is rejected.
HeartbeatCapability Service(const std::string& url, const std::string& scope) {
  return HeartbeatCapability{"service", "nuvesta.server.v1", {url, scope}, Json::Value(Json::objectValue)};
}

TEST(ParseAuthorityHost, TakesTheHostOutOfAddressTexts) {
  struct Case {
    std::string text;
    bool found;
    std::string host;
  };
  // The port is cut only after a single colon with a non-empty, all-digit port, so "a:b:1",
  // "host:" and "host:8x" keep their whole text. Brackets are stripped even without a closing one.
  // found is false only when the host comes out empty.
  const Case cases[] = {
      {"192.168.1.20", true, "192.168.1.20"},
      {"server:8080", true, "server"},
      {":8080", false, ""},
      {"[fe80::1]:8080", true, "fe80::1"},
      {"[fe80::1", true, "fe80::1"},
      {"fe80::1", true, "fe80::1"},
      {"a:b:1", true, "a:b:1"},
      {"host:", true, "host:"},
      {"host:8x", true, "host:8x"},
      {"[]:80", true, "[]"},  // empty brackets fall through to the port rule
      {"[ab", true, "[ab"},   // too short for the bracket rule
      {"", false, ""},
  };
  // The text is streamed into each message so that a failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    const auto [found, host] = ParseAuthorityHost(c.text);
    EXPECT_EQ(found, c.found) << "text '" << c.text << "'";
    EXPECT_EQ(host, c.host) << "text '" << c.text << "'";
  }
}

// The host keeps its case and loses its brackets, path and query. Each kind of bad URL has its own
// std::invalid_argument message.
TEST(ExtractUrlHost, NeedsAnExplicitHostAndPort) {
  EXPECT_EQ(ExtractUrlHost("http://10.0.0.5:8080/x?y"), "10.0.0.5");
  EXPECT_EQ(ExtractUrlHost("http://[fe80::1]:8080"), "fe80::1");
  EXPECT_EQ(ExtractUrlHost("http://Server.Lab:1"), "Server.Lab");
  EXPECT_EQ(FailureOf([] { ExtractUrlHost("http://server"); }), "URL must include an explicit host and port");
  EXPECT_EQ(FailureOf([] { ExtractUrlHost("http://:8080"); }), "URL must include an explicit host and port");
  EXPECT_EQ(FailureOf([] { ExtractUrlHost("http://[]:8080"); }), "URL must include a valid IPv6 host");
  EXPECT_EQ(FailureOf([] { ExtractUrlHost("http://[::1"); }), "URL must include a valid IPv6 host");
  // A host and port without a scheme still fails, because the text must be an absolute URL.
  EXPECT_EQ(FailureOf([] { ExtractUrlHost("server:8080"); }), "URL must be an absolute URL");
}

TEST(IsLocalHost, LoopbackAndTheListedAddressesIgnoringCase) {
  const std::vector<std::string> local{"127.0.0.1", "192.168.1.20", "FE80::AB"};
  EXPECT_TRUE(IsLocalHost("127.0.0.1", {}));
  EXPECT_TRUE(IsLocalHost("[::1]:80", {}));
  EXPECT_TRUE(IsLocalHost("192.168.1.20", local));
  EXPECT_TRUE(IsLocalHost("192.168.1.20:37771", local));
  EXPECT_TRUE(IsLocalHost("fe80::ab", local));
  EXPECT_FALSE(IsLocalHost("192.168.1.21", local));
  EXPECT_FALSE(IsLocalHost("127.0.0.2", local));
  EXPECT_FALSE(IsLocalHost("", local));
  EXPECT_FALSE(IsLocalHost(":80", local));
  // The list entry is lower-cased for the comparison, but the host argument is not, so "HOST" in
  // the list matches "host" but not the other way round.
  EXPECT_TRUE(MatchesAnyHostIgnoringCase({"HOST"}, "host"));
  EXPECT_FALSE(MatchesAnyHostIgnoringCase({"host"}, "HOST"));  // the host is the caller's to lower-case
  EXPECT_FALSE(MatchesAnyHostIgnoringCase({}, "host"));
}

// A capability is kept only if its kind, its protocol and a scope of exactly "lan" or "loopback"
// all match. Anything else gives std::nullopt rather than an error.
TEST(ToServerEndpointCandidate, OnlyServerServiceCapabilitiesWithAKnownScope) {
  EXPECT_EQ(ToServerEndpointCandidate(Service("http://10.0.0.5:8080/path?q", "lan"), "10.0.0.5"),
            (ServerEndpointCandidate{"http://10.0.0.5:8080", "lan", true}));
  // The URL host keeps its case, but "Lab.Host" still matches the sender "lab.host", so the host
  // comparison ignores case.
  EXPECT_EQ(ToServerEndpointCandidate(Service("http://Lab.Host:8080", "lan"), "lab.host"),
            (ServerEndpointCandidate{"http://Lab.Host:8080", "lan", true}));
  // An empty sender host never matches, so the flag is false.
  EXPECT_EQ(ToServerEndpointCandidate(Service("http://127.0.0.1:8080", "loopback"), ""),
            (ServerEndpointCandidate{"http://127.0.0.1:8080", "loopback", false}));

  HeartbeatCapability source = Service("http://10.0.0.5:8080", "lan");
  source.kind = "source";
  HeartbeatCapability otherProtocol = Service("http://10.0.0.5:8080", "lan");
  otherProtocol.protocol = "nuvesta.server.v2";
  for (const HeartbeatCapability& capability :
       {source, otherProtocol, Service("http://10.0.0.5:8080", "LAN"), Service("http://10.0.0.5:8080", "wan")}) {
    EXPECT_EQ(ToServerEndpointCandidate(capability, "10.0.0.5"), std::nullopt) << capability.kind;
  }
  // A URL without a port throws here, unlike SelectServerEndpoint, which skips such a capability.
  EXPECT_EQ(FailureOf([] { ToServerEndpointCandidate(Service("http://10.0.0.5", "lan"), ""); }),
            "URL must include an explicit host and port");
}

// The scope must match exactly. Candidates flagged as the sender's own host win, and among those
// the lowest URL string wins.
TEST(ChooseEndpointByScope, PrefersTheSendersOwnHostThenTheLowestUrl) {
  const std::vector<ServerEndpointCandidate> candidates{
      {"http://10.0.0.9:8080", "lan", true},
      {"http://10.0.0.1:8080", "lan", false},
      {"http://127.0.0.1:8080", "loopback", false},
      {"http://10.0.0.7:8080", "lan", true},
  };
  EXPECT_EQ(ChooseEndpointByScope(candidates, "lan"), (ServerEndpoint{"http://10.0.0.7:8080", "lan"}));
  EXPECT_EQ(ChooseEndpointByScope(candidates, "loopback"), (ServerEndpoint{"http://127.0.0.1:8080", "loopback"}));
  EXPECT_EQ(ChooseEndpointByScope(candidates, "LAN"), std::nullopt);
  EXPECT_EQ(ChooseEndpointByScope({{"http://b:1", "lan", false}, {"http://a:1", "lan", false}}, "lan"),
            (ServerEndpoint{"http://a:1", "lan"}));
  EXPECT_EQ(ChooseEndpointByScope({}, "lan"), std::nullopt);
}

// Only the sender address and the capabilities vary between cases. The other fields are fixed
// values that are valid for a heartbeat.
heartbeats::HeartbeatObservation HeardFrom(const std::string& sender, std::vector<HeartbeatCapability> capabilities) {
  heartbeats::HeartbeatObservation observation;
  observation.kind = "nuvesta.heartbeat.v2";
  observation.instanceId = "0123456789abcdef0123456789abcdef";
  observation.sequence = 1;
  observation.ttlMs = 6000;
  observation.displayName = "Lab";
  observation.capabilities = std::move(capabilities);
  observation.sourceAddress = sender;
  observation.sourcePort = 40000;
  return observation;
}

// If the sender is one of this machine's addresses, a loopback endpoint is preferred. A remote
// sender's loopback URLs are useless here and are dropped.
TEST(SelectServerEndpoint, OffersTheUrlThatSuitsThisMachine) {
  const std::vector<std::string> local{"127.0.0.1", "192.168.1.20"};
  HeartbeatCapability source = Service("http://192.168.1.30:7000", "lan");
  source.kind = "source";
  struct Case {
    const char* name;
    std::string sender;
    std::vector<HeartbeatCapability> capabilities;
    std::optional<ServerEndpoint> endpoint;
  };
  const Case cases[] = {
      {"local server: loopback endpoint", "192.168.1.20",
       {Service("http://192.168.1.20:8080", "lan"), Service("http://127.0.0.1:8080", "loopback")},
       ServerEndpoint{"http://127.0.0.1:8080", "loopback"}},
      {"same server heard from elsewhere: LAN endpoint", "192.168.1.30",
       {Service("http://192.168.1.30:8080", "lan"), Service("http://127.0.0.1:8080", "loopback")},
       ServerEndpoint{"http://192.168.1.30:8080", "lan"}},
      {"remote server with loopback only: nothing", "192.168.1.30",
       {Service("http://127.0.0.1:8080", "loopback")}, std::nullopt},
      {"local server with LAN only: LAN endpoint", "127.0.0.1",
       {Service("http://192.168.1.20:8080", "lan")}, ServerEndpoint{"http://192.168.1.20:8080", "lan"}},
      {"sender's own host wins over a lower URL", "192.168.1.30",
       {Service("http://192.168.1.10:8080", "lan"), Service("http://192.168.1.30:8080", "lan")},
       ServerEndpoint{"http://192.168.1.30:8080", "lan"}},
      {"path cut to the origin", "192.168.1.30", {Service("http://192.168.1.30:8080/api/x?y=1", "lan")},
       ServerEndpoint{"http://192.168.1.30:8080", "lan"}},
      {"sources are not servers", "192.168.1.30", {source}, std::nullopt},
      // The heartbeat check lets a space after the authority through; such a URL, or one without a
      // port, is skipped instead of ending discovery.
      {"unreadable URLs skipped", "192.168.1.30",
       {Service("http://192.168.1.30:8080/a b", "lan"), Service("http://192.168.1.30", "lan"),
        Service("http://192.168.1.31:8080", "lan")},
       ServerEndpoint{"http://192.168.1.31:8080", "lan"}},
      {"only unreadable URLs: nothing", "192.168.1.30", {Service("http://192.168.1.30", "lan")}, std::nullopt},
      {"no capabilities", "192.168.1.30", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectServerEndpoint(HeardFrom(c.sender, c.capabilities), local), c.endpoint) << c.name;
  }
}

TEST(ListLocalIpv4Addresses, SortedWithoutRepeatsAndAlwaysWithLoopback) {
  using platform::LocalIpv4Network;
  EXPECT_EQ(ListLocalIpv4Addresses([] { return std::vector<LocalIpv4Network>{}; }),
            std::vector<std::string>{"127.0.0.1"});
  const auto networks = [] {
    return std::vector<LocalIpv4Network>{{"eth1", "192.168.1.20", 24, false, true},
                                         {"lo", "127.0.0.1", 8, true, true},
                                         {"eth0", "10.0.0.5", 8, false, true},
                                         {"eth0", "192.168.1.20", 24, false, true}};
  };
  EXPECT_EQ(ListLocalIpv4Addresses(networks),
            (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "192.168.1.20"}));
  // The overload without an argument reads the real machine, whose interfaces vary, so only
  // loopback is asserted.
  EXPECT_THAT(ListLocalIpv4Addresses(), ::testing::Contains("127.0.0.1"));
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
