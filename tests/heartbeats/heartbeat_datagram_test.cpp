/*
 * Tests the heartbeat wire format: writing a packet as compact JSON with sorted keys, reading it
 * back with ParseHeartbeatPacket, the order in which read checks fail, and the
 * ValidateHeartbeatCapability rules for endpoint URLs and per-kind metadata. ReadFailure and
 * CapabilityFailure reduce the first invalid_argument to its message, so each case table compares
 * a single string; any other exception fails the test. WithMember and WithCapability start from a
 * valid serialized packet and change one member, so each read case fails for exactly one reason.
 */
#include "heartbeats/heartbeat_datagram.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "contracts/json_helpers.h"
#include "tests/heartbeats/heartbeat_test_helpers.h"

namespace nuvesta::distributed::heartbeats {
namespace {

using test_helpers::MakePacket;
using test_helpers::ToDatagram;

Json::Value Parse(const std::string& text) { return contracts::ParseJson(text); }

// "(accepted)" stands for a successful parse, and no error message uses that text.
std::string ReadFailure(const std::string& datagram) {
  try {
    ParseHeartbeatPacket(datagram);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(accepted)";
}

std::string CapabilityFailure(const HeartbeatCapability& capability) {
  try {
    ValidateHeartbeatCapability(capability);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(valid)";
}

TEST(HeartbeatDatagramTest, WritesCompactSortedUtf8AndReadsBackEqual) {
  // The arguments give instanceId, sequence and ttlMs, as the expected text below shows.
  HeartbeatPacket packet = MakePacket("0123456789abcdef0123456789abcdef", 7, 6000);
  // The non-ASCII display name checks that UTF-8 is written as raw bytes, since the expected text
  // contains it unescaped.
  packet.displayName = "Bühne";
  packet.capabilities = {};

  const std::string datagram = ToDatagram(packet);

  // Keys are in alphabetical order at every level, with no whitespace anywhere.
  EXPECT_EQ(
      datagram,
      "{\"capabilities\":[],\"instanceId\":\"0123456789abcdef0123456789abcdef\",\"kind\":\"nuvesta.heartbeat.v2\","
      "\"node\":{\"displayName\":\"Bühne\"},\"sequence\":7,\"ttlMs\":6000}");
  EXPECT_EQ(ParseHeartbeatPacket(datagram), packet);
}

TEST(HeartbeatDatagramTest, CapabilitiesOfEveryKindSurviveTheRoundTrip) {
  // The largest uint64 sequence and the largest int32 ttlMs must both survive the round trip
  // without loss.
  HeartbeatPacket packet = MakePacket("node", 18446744073709551615ULL, 2147483647);
  packet.capabilities = {
      test_helpers::ServiceCapability("http://10.0.0.5:24001"),
      {"source",
       "nuvesta.publisher-attach.v1",
       {"http://10.0.0.5:24001/__nuvesta/publishers/vive/attach", "lan"},
       Parse(R"({"deviceClasses":["hmd"],"roles":["head"],"valueShapes":["pose"],"valueSemantics":["tracking"]})")},
      {"sink",
       "nuvesta.sink.v1",
       {"http://127.0.0.1:24001/__nuvesta/sinks/left", "loopback"},
       Parse(
           R"({"devices":[{"displayName":"Left","deviceClass":"vr-controller","devicePath":"/left",)"
           R"("values":[{"path":"/haptic","shape":"command","semantic":"haptic","payloadType":"HapticCommandValue"}]}]})")},
  };

  const std::string datagram = ToDatagram(packet);

  EXPECT_EQ(ParseHeartbeatPacket(datagram), packet);
  // In the endpoint object "scope" is written before "url", so keys nested inside capabilities are
  // sorted too.
  EXPECT_NE(datagram.find(R"({"endpoint":{"scope":"lan","url":)"), std::string::npos) << datagram;
}

struct ReadCase {
  const char* name;
  std::string datagram;
  std::string expected;
};

// An empty json argument removes the member. Any other text is parsed and stored, so "" means
// missing, not an empty string value.
std::string WithMember(const std::string& key, const std::string& json) {
  Json::Value root = SerializeHeartbeatPacket(MakePacket("node", 1));
  if (json.empty()) {
    root.removeMember(key);
  } else {
    root[key] = Parse(json);
  }
  return contracts::WriteJson(root);
}

// Replaces the whole capabilities array with one entry given as raw JSON.
std::string WithCapability(const std::string& capabilityJson) {
  return WithMember("capabilities", "[" + capabilityJson + "]");
}

TEST(HeartbeatDatagramTest, ReadingStopsAtTheFirstFailedCheckInOrder) {
  // Each case breaks one thing, and the list follows the order of the read checks. The order is:
  // structure, then sequence, ttlMs type, kind presence, instanceId, node and displayName, and
  // capability structure (metadata, protocol, endpoint, url). After those come the kind value,
  // ttlMs > 0, and last the capability validation. In "ttlMs missing before kind", kind is the
  // number 5, yet the ttlMs error wins. 2147483648 is one past the int32 maximum, so it is refused
  // as "not an int".
  const std::vector<ReadCase> cases = {
      {"array root", "[1]", "Heartbeat payload must be a JSON object"},
      {"negative sequence", WithMember("sequence", "-1"), "Heartbeat field 'sequence' must be an unsigned integer"},
      {"sequence as text", WithMember("sequence", "\"5\""), "Heartbeat field 'sequence' must be an unsigned integer"},
      {"sequence missing", WithMember("sequence", ""), "Heartbeat field 'sequence' must be an unsigned integer"},
      {"ttlMs missing before kind is looked at", R"({"sequence":1,"kind":5})",
       "Heartbeat field 'ttlMs' must be an int"},
      {"ttlMs beyond 32 bits", WithMember("ttlMs", "2147483648"), "Heartbeat field 'ttlMs' must be an int"},
      {"kind missing", WithMember("kind", ""), "Heartbeat field 'kind' is required"},
      {"instanceId empty", WithMember("instanceId", "\"\""), "Heartbeat field 'instanceId' is required"},
      {"node not an object", WithMember("node", "\"n\""), "Heartbeat node is required"},
      {"display name empty", WithMember("node", R"({"displayName":""})"), "Heartbeat field 'displayName' is required"},
      {"capabilities missing", WithMember("capabilities", ""), "Heartbeat capabilities must be an array"},
      {"capability entry not an object", WithMember("capabilities", "[5]"),
       "Heartbeat capability entries must be objects"},
      {"metadata missing",
       WithCapability(R"({"kind":"service","protocol":"p","endpoint":{"url":"a://b","scope":"lan"}})"),
       "Heartbeat capability metadata is required"},
      {"protocol empty", WithCapability(R"({"kind":"service","protocol":"","metadata":{}})"),
       "Heartbeat field 'protocol' is required"},
      {"endpoint missing", WithCapability(R"({"kind":"service","protocol":"p","metadata":{}})"),
       "Heartbeat capability endpoint is required"},
      {"endpoint url missing",
       WithCapability(R"({"kind":"service","protocol":"p","metadata":{},"endpoint":{"scope":"lan"}})"),
       "Heartbeat field 'url' is required"},
      {"another version of the format", WithMember("kind", "\"nuvesta.heartbeat.v3\""),
       "Unsupported heartbeat kind 'nuvesta.heartbeat.v3'"},
      {"ttlMs zero", WithMember("ttlMs", "0"), "Heartbeat ttlMs must be > 0"},
      {"capability checks come last",
       WithCapability(R"({"kind":"Service","protocol":"p","metadata":{},"endpoint":{"url":"a://b","scope":"lan"}})"),
       "Unsupported heartbeat capability kind 'Service'"},
  };
  // The case name and datagram are printed with each mismatch, so a failure shows which case it
  // was.
  for (const ReadCase& testCase : cases) {
    EXPECT_EQ(ReadFailure(testCase.datagram), testCase.expected) << testCase.name << ": " << testCase.datagram;
  }
}

TEST(HeartbeatDatagramTest, TextThatIsNotJsonNamesTheParserFailure) {
  // 100000 opening brackets go beyond the parser's depth limit. The empty and plain-text inputs
  // also fail in the parser, and all three must carry the same lead before the parser's own
  // message.
  const std::string deeplyNested(100000, '[');
  for (const std::string& datagram : {std::string("not json"), std::string(), deeplyNested}) {
    EXPECT_TRUE(ReadFailure(datagram).starts_with("Heartbeat payload must be valid JSON: ")) << ReadFailure(datagram);
  }
}

// The protocol is fixed so that each case varies only kind, url, scope or metadata.
HeartbeatCapability Capability(const std::string& kind, const std::string& url, const std::string& scope,
                               const std::string& metadataJson) {
  return HeartbeatCapability{kind, "nuvesta.test.v1", {url, scope}, Parse(metadataJson)};
}

struct CapabilityCase {
  const char* name;
  HeartbeatCapability capability;
  std::string expected;
};

TEST(HeartbeatDatagramTest, EndpointUrlsMustBeAbsolute) {
  const std::string absolute = "(valid)";
  const std::string refused = "Heartbeat capability endpoint URL must be absolute";
  // To be absolute, a URL needs a non-empty scheme, "://", and a non-empty host without
  // whitespace. The path may contain spaces, which is why the second case passes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a://b", absolute},
      {"http://host:1/path with space", absolute},
      {"://host", refused},
      {"http:/host", refused},
      {"http://", refused},
      {"http:///path", refused},
      {"http://ho st/path", refused},
      {"http://host\t:1", refused},
      {"ab", refused},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(CapabilityFailure(Capability("service", url, "lan", "{}")), expected) << url;
  }
}

TEST(HeartbeatDatagramTest, CapabilityChecksGiveTheirMessages) {
  const std::string url = "http://127.0.0.1:1";
  const std::string device = R"({"displayName":"D","deviceClass":"c","devicePath":"/d","values":[)";
  // These cases show the metadata rules. Kinds and scopes are matched case-sensitively, and a
  // service needs an empty object. A source must use exactly one of the summary or detailed forms,
  // and a present member selects the summary form even when it is null. A sink's "roles" does not
  // select the summary form. Sinks check payloadTypes but sources ignore them. Sink values need a
  // payloadType and source values do not. Paths are not checked for form.
  const std::vector<CapabilityCase> cases = {
      {"kinds are case-sensitive", Capability("Service", url, "lan", "{}"),
       "Unsupported heartbeat capability kind 'Service'"},
      {"scopes are case-sensitive", Capability("service", url, "LAN", "{}"),
       "Unsupported heartbeat endpoint scope 'LAN'"},
      {"protocol empty",
       {"service", "", {url, "lan"}, Json::Value(Json::objectValue)},
       "Heartbeat capability protocol is required"},
      {"metadata not an object",
       {"source", "p", {url, "lan"}, Json::Value(3)},
       "Heartbeat capability metadata must be an object"},
      {"service with metadata", Capability("service", url, "lan", R"({"x":1})"),
       "Service capability metadata must be an empty object"},
      {"source in both forms", Capability("source", url, "lan", R"({"devices":[],"roles":[]})"),
       "Heartbeat source capability metadata must use exactly one of summary or detailed form"},
      {"source in neither form", Capability("source", url, "lan", R"({"payloadTypes":["x"]})"),
       "Heartbeat source capability metadata must use exactly one of summary or detailed form"},
      {"a sink's roles do not count as summary", Capability("sink", url, "lan", R"({"devices":[],"roles":5})"),
       "(valid)"},
      {"a null member counts", Capability("source", url, "lan", R"({"roles":null})"),
       "Heartbeat capability metadata 'deviceClasses' must be an array"},
      {"sink summary without device classes", Capability("sink", url, "lan", R"({"payloadTypes":[]})"),
       "Heartbeat capability metadata 'deviceClasses' must be an array"},
      {"empty value shape", Capability("source", url, "lan", R"({"deviceClasses":[],"valueShapes":["pose",""]})"),
       "Heartbeat capability metadata 'valueShapes' entries must be non-empty strings"},
      {"sink payload types checked", Capability("sink", url, "lan", R"({"deviceClasses":["c"],"payloadTypes":[1]})"),
       "Heartbeat capability metadata 'payloadTypes' entries must be non-empty strings"},
      {"source payload types ignored", Capability("source", url, "lan", R"({"deviceClasses":["c"],"payloadTypes":1})"),
       "(valid)"},
      {"devices not an array", Capability("sink", url, "lan", R"({"devices":{}})"),
       "Heartbeat sink capability devices must be an array"},
      {"device not an object", Capability("source", url, "lan", R"({"devices":[1]})"),
       "Heartbeat source capability devices must contain objects"},
      {"device path missing",
       Capability("source", url, "lan", R"({"devices":[{"displayName":"D","deviceClass":"c"}]})"),
       "Heartbeat field 'devicePath' is required"},
      {"values not an array",
       Capability("source", url, "lan", R"({"devices":[{"displayName":"D","deviceClass":"c","devicePath":"/d"}]})"),
       "Heartbeat source capability 'values' must be an array"},
      {"value not an object", Capability("source", url, "lan", R"({"devices":[)" + device + "[]]}]}"),
       "Heartbeat source capability 'values' must contain objects"},
      {"sink value without payload type",
       Capability("sink", url, "lan", R"({"devices":[)" + device + R"({"path":"/p","shape":"s","semantic":"m"}]}]})"),
       "Heartbeat field 'payloadType' is required"},
      {"source value without payload type",
       Capability("source", url, "lan", R"({"devices":[)" + device + R"({"path":"/p","shape":"s","semantic":"m"}]}]})"),
       "(valid)"},
      {"paths are not checked for form",
       Capability("source", url, "lan", R"({"devices":[)" + device + R"({"path":"p/","shape":"s","semantic":"m"}]}]})"),
       "(valid)"},
  };
  // Each case is printed by name on mismatch.
  for (const CapabilityCase& testCase : cases) {
    EXPECT_EQ(CapabilityFailure(testCase.capability), testCase.expected) << testCase.name;
  }
}

TEST(HeartbeatDatagramTest, DeepMetadataWithinTheParserLimitIsRefusedByForm) {
  // Nesting 900 deep stays within the parser limit, unlike the 100000 case above. The datagram
  // therefore parses, and the read goes on to the service-metadata form check.
  const std::string nested = std::string(900, '[') + std::string(900, ']');
  const std::string datagram = WithCapability(
      R"({"kind":"service","protocol":"p","endpoint":{"url":"a://b","scope":"lan"},"metadata":{"x":)" + nested + "}}");

  EXPECT_EQ(ReadFailure(datagram), "Service capability metadata must be an empty object");
}

}  // namespace
}  // namespace nuvesta::distributed::heartbeats
