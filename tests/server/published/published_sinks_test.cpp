/*
 * These tests cover helpers that publish a sink. They name its relay stream after the sink id,
 * reduce a sink binding to a device descriptor, and write that descriptor as JSON. They also
 * decide whether a URL points back at this server, find the source id in an attach route, parse
 * sink connection requests and write connection state as JSON. Most tests are tables of rows, each
 * checked with the row echoed on failure. Refusals are compared by the exception message that
 * MessageOf reports. IsThisServerUrl gets its interface list from an injected lister, so results
 * do not depend on the machine running the test.
 */
#include "server/published/published_sinks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/server/published_test_support.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using client::SinkConnectionState;
using client::SinkConnectionStatus;
using published_testing::MakeSinkBinding;
using published_testing::MessageOf;

// The relay name is a fixed prefix followed by two upper-case hex digits for every byte of the id,
// so spaces, '+', '%' and bytes above 0x7f all turn into plain hex characters.
TEST(PublishedSinkRelayNameTest, WritesEveryByteOfTheIdAsTwoUpperCaseHexDigits) {
  struct Row {
    std::string sinkId;
    std::string relayName;
  };
  for (const Row& row : {
           // In the third row, 'a', ' ', 'b', '+' and '%' give 61, 20, 62, 2B and 25.
           Row{"vive-haptics-left", "__nuvesta.published-sink.766976652D686170746963732D6C656674"},
           Row{"a", "__nuvesta.published-sink.61"},
           Row{"a b+%", "__nuvesta.published-sink.6120622B25"},
           Row{"\xC3\xBC\xFF", "__nuvesta.published-sink.C3BCFF"},
       }) {
    EXPECT_EQ(PublishedSinkRelayName(row.sinkId), row.relayName) << row.sinkId;
  }
  // "vive-haptics-left" is 17 bytes, so the name is the prefix plus 34 characters.
  EXPECT_EQ(PublishedSinkRelayName("vive-haptics-left").size(), std::string("__nuvesta.published-sink.").size() + 34);
}

TEST(PublishedSinkDeviceTest, KeepsTheDeviceAndItsOneValueWithoutStreamOrId) {
  const contracts::SinkDeviceDescriptor device = ToPublishedSink(MakeSinkBinding("left", "vive-left-haptic"));
  EXPECT_EQ(device.displayName, "Left Controller");
  EXPECT_EQ(device.deviceClass, "vr-controller");
  EXPECT_EQ(device.devicePath, "/user/hand/left");
  // The device keeps exactly one value, and the descriptor has no stream name or sink id.
  ASSERT_EQ(device.values.size(), 1u);
  EXPECT_EQ(device.values[0].path, "/user/hand/left/output/haptic");
  EXPECT_EQ(device.values[0].shape, "vibration");
  EXPECT_EQ(device.values[0].semantic, "haptic");
  EXPECT_EQ(device.values[0].payloadType, "HapticCommandValue");
}

TEST(SinkDescriptorJsonTest, WritesTheDeviceWithoutStreamAndRefusesAnInvalidOne) {
  const contracts::SinkDeviceDescriptor device = ToPublishedSink(MakeSinkBinding("left", "vive-left-haptic"));
  // The JSON holds only devices and their values, in the shape a reader parses back at the check
  // below.
  const Json::Value json = SinkDescriptorToJson({device});
  EXPECT_EQ(json, contracts::ParseJson(R"({"devices":[{"displayName":"Left Controller","deviceClass":"vr-controller",
      "devicePath":"/user/hand/left","values":[{"path":"/user/hand/left/output/haptic","shape":"vibration",
      "semantic":"haptic","payloadType":"HapticCommandValue"}]}]})"));
  EXPECT_EQ(contracts::ParseSinkDescriptor(json).at(0).values.at(0).path, "/user/hand/left/output/haptic");

  contracts::SinkDeviceDescriptor invalid = device;
  invalid.values[0].payloadType.clear();
  // Clearing payloadType makes writing throw invalid_argument, so the descriptor is validated as
  // it is written.
  EXPECT_THROW(SinkDescriptorToJson({invalid}), std::invalid_argument);
}

// Returns a fixed list with a loopback address and two LAN addresses. This lets locality checks
// see known interfaces no matter where the test runs.
platform::LocalNetworkLister FixedNetworks() {
  return [] {
    return std::vector<platform::LocalIpv4Network>{
        {"lo", "127.0.0.1", 8, true, true},
        {"eth0", "192.168.1.20", 24, false, true},
        {"wlan0", "10.9.8.7", 16, false, true},
    };
  };
}

TEST(IsThisServerUrlTest, DecidesLocalityFromPortHostsAndTheInjectedInterfaceList) {
  struct Row {
    std::string host;
    std::string port;
    std::string urlHost;
    std::string configuredHost;
    bool local;
  };
  const std::vector<Row> rows = {
      // All interfaces: loopback hosts and the machine's addresses lead here, on the server's port only.
      {"localhost", "8080", "127.0.0.1", "0.0.0.0", true},
      {"127.0.0.1", "8080", "127.0.0.1", "0.0.0.0", true},
      {"127.0.0.2", "8080", "127.0.0.1", "0.0.0.0", true},
      {"192.168.1.20", "8080", "127.0.0.1", "0.0.0.0", true},
      {"10.9.8.7", "8080", "127.0.0.1", "::", true},
      {"192.168.1.21", "8080", "127.0.0.1", "0.0.0.0", false},
      {"192.168.1.20", "8081", "127.0.0.1", "0.0.0.0", false},
      {"localhost", "08080", "127.0.0.1", "0.0.0.0", false},
      {"192.168.1.20", "8080", "127.0.0.1", "", true},
      // One specific address: that address, its configured spelling, or a loopback host for a loopback server.
      {"192.168.1.20", "8080", "192.168.1.20", "192.168.1.20", true},
      {"LOCALHOST", "8080", "192.168.1.20", "192.168.1.20", false},
      {"10.9.8.7", "8080", "192.168.1.20", "192.168.1.20", false},
      {"localhost", "8080", "127.0.0.1", "127.0.0.1", true},
      {"[::1]", "8080", "::1", "::1", true},
      {"[::1]", "8080", "127.0.0.1", "127.0.0.1", true},
      {"Tracker.Local", "8080", "10.0.0.1", "tracker.local", true},
  };
  for (const Row& row : rows) {
    // The URL parts are given as scheme, host and port text. 8080 is this server's own port.
    EXPECT_EQ(IsThisServerUrl({"http://", row.host, row.port}, row.urlHost, 8080, row.configuredHost, FixedNetworks()),
              row.local)
        << row.host << ":" << row.port << " on " << row.urlHost << " configured " << row.configuredHost;
  }
}

TEST(IsThisServerUrlTest, ListsInterfacesOnlyWhenTheHostsDoNotDecide) {
  int listed = 0;
  const platform::LocalNetworkLister counting = [&] {
    ++listed;
    return FixedNetworks()();
  };
  EXPECT_TRUE(IsThisServerUrl({"http://", "127.0.0.1", "80"}, "127.0.0.1", 80, "0.0.0.0", counting));
  EXPECT_FALSE(IsThisServerUrl({"http://", "192.168.1.20", "81"}, "127.0.0.1", 80, "0.0.0.0", counting));
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(IsThisServerUrl({"http://", "192.168.1.20", "80"}, "127.0.0.1", 80, "0.0.0.0", counting));
  EXPECT_EQ(listed, 1);
}

TEST(LocalAttachPathTest, FindsTheDecodedSourceIdOfAnAttachRoute) {
  struct Row {
    std::string pathAndQuery;
    std::optional<std::string> sourceId;
  };
  // Percent escapes in the id are decoded, but '+' stays a plus, and a query is ignored. An empty
  // id, a missing id, extra segments, a trailing slash or any leading prefix gives no match.
  for (const Row& row : {
           Row{"/__nuvesta/publishers/vive/attach", "vive"},
           Row{"/__nuvesta/publishers/vive/attach?paths=x", "vive"},
           Row{"/__nuvesta/publishers/a%20b%2Bc%25/attach", "a b+c%"},
           Row{"/__nuvesta/publishers/a+b/attach", "a+b"},
           Row{"/__nuvesta/publishers/x/attach", "x"},
           Row{"/__nuvesta/publishers//attach", std::nullopt},
           Row{"/__nuvesta/publishers/attach", std::nullopt},
           Row{"/__nuvesta/publishers/a/b/attach", std::nullopt},
           Row{"/__nuvesta/sinks/vive-haptics-left", std::nullopt},
           Row{"/__nuvesta/publishers/vive/attach/", std::nullopt},
           Row{"/x/__nuvesta/publishers/vive/attach", std::nullopt},
           Row{"/", std::nullopt},
       }) {
    EXPECT_EQ(ParseLocalAttachPath(row.pathAndQuery), row.sourceId) << row.pathAndQuery;
  }
}

TEST(SinkConnectionRequestTest, ReadsTheAttachUrlAndTheCanonicalPath) {
  // Unknown fields such as "x" are ignored.
  const client::SinkConnectionRequest request = ParseSinkConnectionRequest(contracts::ParseJson(
      R"({"sourceAttachUrl":"http://127.0.0.1:8080/__nuvesta/publishers/vive/attach","path":"/a/b","x":1})"));
  EXPECT_EQ(request.sourceAttachUrl, "http://127.0.0.1:8080/__nuvesta/publishers/vive/attach");
  EXPECT_EQ(request.path, "/a/b");
}

TEST(SinkConnectionRequestTest, RefusesBadBodiesWithTheFirstFailure) {
  struct Row {
    std::string body;
    std::string message;
  };
  // Checks run in order: the body is an object, sourceAttachUrl is a non-empty string, it is an
  // absolute URL, it has no user information, path is a non-empty string, and path is canonical.
  // Only the first failure is reported.
  for (const Row& row : {
           Row{"[]", "sink connection request must be a JSON object"},
           Row{R"({"path":"/a"})", "sourceAttachUrl must be a non-empty string"},
           Row{R"({"sourceAttachUrl":7,"path":"/a"})", "sourceAttachUrl must be a non-empty string"},
           Row{R"({"sourceAttachUrl":"relative/attach","path":"/a"})", "URL must be an absolute URL"},
           Row{R"({"sourceAttachUrl":"http://u:p@host:1/x","path":"/a"})", "URL must not include user information"},
           Row{R"({"sourceAttachUrl":"http://h:1/x"})", "path must be a non-empty string"},
           Row{R"({"sourceAttachUrl":"http://h:1/x","path":""})", "path must be a non-empty string"},
           Row{R"({"sourceAttachUrl":"http://h:1/x","path":"a"})", "sink connection path 'a' must be a canonical path"},
       }) {
    EXPECT_EQ(MessageOf([&] { ParseSinkConnectionRequest(contracts::ParseJson(row.body)); }), row.message) << row.body;
  }
}

TEST(SinkConnectionStateJsonTest, WritesEmptyUrlsAsNullAndTheStatusAsText) {
  SinkConnectionState unbound;
  unbound.payloadType = "HapticCommandValue";
  // In a default state, the status is written as "unbound", empty URLs become null, and other
  // empty strings stay "".
  EXPECT_EQ(SinkConnectionStateToJson(unbound),
            contracts::ParseJson(R"({"status":"unbound","sourceAttachUrl":null,"path":"","serverUrl":null,
                                     "streamName":"","payloadType":"HapticCommandValue","lastError":"",
                                     "connectedAtUtc":"","lastMessageAtUtc":""})"));

  // The fields are status, sourceAttachUrl, path, serverUrl, streamName, payloadType, lastError,
  // connectedAtUtc and lastMessageAtUtc.
  SinkConnectionState running{SinkConnectionStatus::Running,
                              "http://h:1/__nuvesta/publishers/s/attach",
                              "/a",
                              "http://h:1/ignored",
                              "stream",
                              "T",
                              "",
                              "2026-01-01T00:00:00Z",
                              "2026-01-01T00:00:01Z"};
  const Json::Value json = SinkConnectionStateToJson(running);
  EXPECT_EQ(json["status"], "running");
  EXPECT_EQ(json["sourceAttachUrl"], "http://h:1/__nuvesta/publishers/s/attach");
  // serverUrl is written as its origin only, so the path "/ignored" is dropped.
  EXPECT_EQ(json["serverUrl"], "http://h:1");
  // Reading the JSON back with the client parser gives the same timestamp.
  EXPECT_EQ(client::ParseSinkConnectionState(json).connectedAtUtc, "2026-01-01T00:00:00Z");

  for (const auto& [status, text] : {std::pair{SinkConnectionStatus::Connecting, "connecting"},
                                     std::pair{SinkConnectionStatus::Faulted, "faulted"}}) {
    running.status = status;
    EXPECT_EQ(SinkConnectionStateToJson(running)["status"], text);
  }
  running.status = static_cast<SinkConnectionStatus>(9);
  // A status value with no text makes the writer throw rather than write something.
  EXPECT_EQ(MessageOf([&] { SinkConnectionStateToJson(running); }), "unsupported sink connection status");
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
