/*
 * Checks, through tables of cases, how the server turns a configured bind host and the listener's
 * actual address into URL hosts and advertised endpoints, and how LAN IPv4 addresses are picked
 * from an injected interface list. It also checks how published sources and sinks become
 * capability metadata, heartbeat capabilities and inventory entries. The free-function tests keep
 * no state. The fixture builds one PublishedRegistry with a single source and two sinks, plus a
 * fixed http base on port 8080, and each TEST_F gets a fresh copy. Expected values are written out
 * whole, so any change in order, deduplication or formatting shows as a mismatch.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/json_helpers.h"
#include "contracts/state_records.h"
#include "contracts/stream_envelope.h"
#include "server/published/server_heartbeat_capabilities.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::SinkDeviceDescriptor;
using contracts::SourceDeviceDescriptor;
using heartbeats::HeartbeatCapability;

// Builds a sink descriptor whose only value sits at the given path; the caller picks the path so
// that a non-canonical one can reach the metadata builder and make it throw.
SinkDeviceDescriptor HapticSink(const std::string& path) {
  return {"Left controller",
          "vr-controller",
          "/controllers/left",
          {{path, "vibration", "haptic", "HapticCommandValue"}}};
}

// Builds a source descriptor with one pose value at path + "/pose", so every device made here
// shares value shape and semantics and only class, path and stream name differ.
SourceDeviceDescriptor Device(const std::string& name, const std::string& deviceClass, const std::string& path,
                              const std::string& streamName) {
  return {name, deviceClass, path, {{path + "/pose", "pose", "tracked-pose", streamName, "TrackedPoseFrame"}}};
}

TEST(ServerHostRulesTest, ListenerHostToUrlHostPrefersASpecificListenerAddress) {
  struct Row {
    std::string configured;
    std::string listener;
    std::string expected;
  };
  for (const Row& row : {Row{"0.0.0.0", "192.0.2.4", "192.0.2.4"}, Row{"::", "[fe80::1]", "fe80::1"},
                         Row{"0.0.0.0", "0.0.0.0", "127.0.0.1"}, Row{"::", "::", "::1"},
                         Row{"[::]", "", "::1"}, Row{"", "", "127.0.0.1"}, Row{"*", "*", "127.0.0.1"},
                         Row{"+", "0.0.0.0", "127.0.0.1"}, Row{"LocalHost", "", "localhost"},
                         Row{"[FE80::2]", "", "FE80::2"}, Row{"Example.Host", "Example.Host", "Example.Host"}}) {
    // The streamed pair names the failing row, since every row runs under one test name.
    EXPECT_EQ(ListenerHostToUrlHost(row.configured, row.listener), row.expected)
        << row.configured << " / " << row.listener;
  }
}

TEST(ServerHostRulesTest, UrlHostsBracketIpv6AndLoopbackFollowsTheWildcardFamily) {
  EXPECT_EQ(FormatUrlHost("::1"), "[::1]");
  EXPECT_EQ(FormatUrlHost("[::1]"), "[::1]");
  EXPECT_EQ(FormatUrlHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(LoopbackHostFor("0.0.0.0", "::"), "::1");
  EXPECT_EQ(LoopbackHostFor("::", ""), "::1");
  EXPECT_EQ(LoopbackHostFor("::", "0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(LoopbackHostFor("", ""), "127.0.0.1");
  // Sorting is by byte value, so upper-case "B" precedes "a"; the repeated "b" is kept once.
  EXPECT_EQ(SortUniqueStrings({"b", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(ServerHostRulesTest, AdvertisedEndpointsFollowTheListenerThenTheConfiguredHost) {
  // The LAN list holds a duplicate, an empty entry, a loopback and a wildcard, so that the last
  // two rows show only the two real LAN addresses surviving, sorted and once each.
  const std::vector<std::string> lan = {"198.51.100.7", "", "127.0.0.1", "0.0.0.0", "192.0.2.10", "198.51.100.7"};
  struct Row {
    std::string configured;
    std::string listener;
    std::vector<AdvertisedEndpoint> expected;
  };
  const std::vector<Row> rows = {
      {"0.0.0.0", "127.0.0.1", {{"127.0.0.1", "loopback"}}},
      {"0.0.0.0", "[::1]", {{"::1", "loopback"}}},
      {"0.0.0.0", "LOCALHOST", {{"127.0.0.1", "loopback"}}},
      {"0.0.0.0", "127.0.0.2", {{"127.0.0.2", "lan"}}},
      {"192.0.2.99", "192.0.2.99", {{"192.0.2.99", "lan"}}},
      {"192.0.2.99", "0.0.0.0", {{"192.0.2.99", "lan"}}},
      {"localhost", "", {{"127.0.0.1", "loopback"}}},
      {"0.0.0.0",
       "0.0.0.0",
       {{"127.0.0.1", "loopback"}, {"192.0.2.10", "lan"}, {"198.51.100.7", "lan"}}},
      {"::", "::", {{"::1", "loopback"}, {"192.0.2.10", "lan"}, {"198.51.100.7", "lan"}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ListAdvertisedEndpoints(row.configured, row.listener, lan), row.expected)
        << row.configured << " / " << row.listener;
  }

  std::vector<AdvertisedEndpoint> endpoints;
  AddAdvertisedEndpoint(endpoints, "localhost", "loopback");
  AddAdvertisedEndpoint(endpoints, "127.0.0.1", "loopback");
  AddAdvertisedEndpoint(endpoints, "127.0.0.1", "lan");
  AddAdvertisedEndpoint(endpoints, "", "lan");
  EXPECT_EQ(endpoints, (std::vector<AdvertisedEndpoint>{{"127.0.0.1", "loopback"}, {"127.0.0.1", "lan"}}));
}

TEST(ServerHostRulesTest, LanAddressesLeaveLoopbackInterfacesOut) {
  const platform::LocalNetworkLister networks = [] {
    return std::vector<platform::LocalIpv4Network>{{"lo", "127.0.0.1", 8, true, true},
                                                   {"eth1", "198.51.100.7", 24, false, true},
                                                   {"eth0", "192.0.2.10", 24, false, false},
                                                   {"eth2", "192.0.2.10", 24, false, true}};
  };
  EXPECT_EQ(ListLanIpv4Addresses(networks), (std::vector<std::string>{"192.0.2.10", "198.51.100.7"}));
  // An empty interface list yields an empty address list, not an error.
  EXPECT_TRUE(ListLanIpv4Addresses([] { return std::vector<platform::LocalIpv4Network>{}; }).empty());
}

// Three devices with two classes collapse to sorted, deduplicated arrays. Source metadata has no
// payloadTypes key while sink metadata has one. An empty device list still yields every key, each
// with an empty array.
TEST(ServerCapabilityMetadataTest, SummarisesDeviceClassesShapesSemanticsAndPayloadTypes) {
  const Json::Value source = BuildSourceCapabilityMetadata(
      {Device("Headset", "hmd", "/head", "vive-head-pose"), Device("Left", "vr-controller", "/left", "l"),
       Device("Right", "vr-controller", "/right", "r")});
  EXPECT_EQ(source, contracts::ParseJson(R"({"deviceClasses":["hmd","vr-controller"],
                                              "valueShapes":["pose"],"valueSemantics":["tracked-pose"]})"));

  EXPECT_EQ(BuildSinkCapabilityMetadata({HapticSink("/haptic")}),
            contracts::ParseJson(R"({"deviceClasses":["vr-controller"],"payloadTypes":["HapticCommandValue"],
                                     "valueSemantics":["haptic"],"valueShapes":["vibration"]})"));
  EXPECT_EQ(BuildSourceCapabilityMetadata({}),
            contracts::ParseJson(R"({"deviceClasses":[],"valueShapes":[],"valueSemantics":[]})"));
  // A sink value path that is not canonical makes the builder throw std::invalid_argument instead
  // of summarising it.
  EXPECT_THROW(BuildSinkCapabilityMetadata({HapticSink("not canonical")}), std::invalid_argument);
}

// Each test gets one source, vive, whose metadata is built from its devices, and two sinks sharing
// one device but differing in stream name. Right is inserted before left, so the ordering test
// shows that output follows id order, not insertion order.
class PublishedCapabilitiesTest : public ::testing::Test {
 protected:
  PublishedCapabilitiesTest() {
    PublishedSource vive;
    vive.devices = {Device("Headset", "hmd", "/head", "vive-head-pose")};
    vive.metadata = BuildSourceCapabilityMetadata(vive.devices);
    registry_.publishedSources["vive"] = vive;
    for (const std::string id : {"vive-haptics-right", "vive-haptics-left"}) {
      PublishedSink sink;
      sink.device = HapticSink("/haptic");
      sink.streamName = id == "vive-haptics-left" ? "vive-left-haptic" : "vive-right-haptic";
      sink.payloadType = "HapticCommandValue";
      sink.metadata = BuildSinkCapabilityMetadata({sink.device});
      registry_.publishedSinks[id] = sink;
    }
  }

  PublishedRegistry registry_;
  // Scheme with its separator, host and port are kept apart so the builders can put each
  // endpoint's host between the base scheme and port.
  const contracts::BaseUriParts base_{"http://", "127.0.0.1", "8080"};
};

// Capabilities come out source by source, then sink by sink, each once per endpoint in endpoint
// order. The URL joins the base scheme and port, the endpoint host and the fixed /__nuvesta route,
// and the scope is copied from the endpoint.
TEST_F(PublishedCapabilitiesTest, SourcesThenSinksInIdOrderEachOnEveryEndpoint) {
  const std::vector<AdvertisedEndpoint> endpoints = {{"127.0.0.1", "loopback"}, {"192.0.2.10", "lan"}};
  const std::vector<HeartbeatCapability> capabilities = BuildPublishedCapabilities(registry_, base_, endpoints);

  std::vector<std::string> described;
  for (const HeartbeatCapability& capability : capabilities) {
    described.push_back(capability.kind + " " + capability.protocol + " " + capability.endpoint.url + " " +
                        capability.endpoint.scope);
  }
  EXPECT_EQ(described,
            (std::vector<std::string>{
                "source nuvesta.publisher-attach.v1 http://127.0.0.1:8080/__nuvesta/publishers/vive/attach loopback",
                "source nuvesta.publisher-attach.v1 http://192.0.2.10:8080/__nuvesta/publishers/vive/attach lan",
                "sink nuvesta.sink.v1 http://127.0.0.1:8080/__nuvesta/sinks/vive-haptics-left loopback",
                "sink nuvesta.sink.v1 http://192.0.2.10:8080/__nuvesta/sinks/vive-haptics-left lan",
                "sink nuvesta.sink.v1 http://127.0.0.1:8080/__nuvesta/sinks/vive-haptics-right loopback",
                "sink nuvesta.sink.v1 http://192.0.2.10:8080/__nuvesta/sinks/vive-haptics-right lan",
            }));
  // Registry metadata is carried over unchanged, and every produced capability must also pass
  // heartbeat validation.
  EXPECT_EQ(capabilities.front().metadata, registry_.publishedSources["vive"].metadata);
  EXPECT_EQ(capabilities.back().metadata, registry_.publishedSinks["vive-haptics-right"].metadata);
  for (const HeartbeatCapability& capability : capabilities) {
    EXPECT_NO_THROW(heartbeats::ValidateHeartbeatCapability(capability)) << capability.endpoint.url;
  }
}

// Service capabilities carry only scheme, host and port with no path, plus empty-object metadata;
// the ::1 endpoint shows IPv6 hosts bracketed inside the URL.
TEST_F(PublishedCapabilitiesTest, ServiceCapabilitiesUseTheBaseSchemeAndPort) {
  const std::vector<HeartbeatCapability> capabilities =
      BuildServerCapabilities(base_, {{"::1", "loopback"}, {"192.0.2.10", "lan"}});
  ASSERT_EQ(capabilities.size(), 2u);
  EXPECT_EQ(capabilities[0].endpoint.url, "http://[::1]:8080");
  EXPECT_EQ(capabilities[1].endpoint.url, "http://192.0.2.10:8080");
  EXPECT_EQ(capabilities[1].metadata, Json::Value(Json::objectValue));
}

// One sink's metadata turned into an array makes the whole build throw, so no partial list is
// returned; the message text is compared exactly.
TEST_F(PublishedCapabilitiesTest, MetadataThatIsNotAnObjectIsRefused) {
  registry_.publishedSinks["vive-haptics-left"].metadata = Json::Value(Json::arrayValue);
  try {
    BuildPublishedCapabilities(registry_, base_, {{"127.0.0.1", "loopback"}});
    FAIL() << "array metadata was announced";
  } catch (const std::invalid_argument& failure) {
    EXPECT_STREQ(failure.what(), "published capability metadata must be a JSON object");
  }
}

// Both sink stream names appear though nothing was published on them, merged with the posted
// streams in name order.
TEST_F(PublishedCapabilitiesTest, InventoryListsPublishedStreamsBeforeAnythingWasPosted) {
  ServerStateRuntime states{ServerRuntimeOptions{}};
  ServerStreamRuntime streams{ServerRuntimeOptions{}};
  states.GetOrInit(contracts::StateEnvelope("lamp", "Lamp", Json::Value(Json::objectValue), "", ""));
  streams.Publish(contracts::MakeJsonStreamEnvelope("vive-head-pose", "TrackedPoseFrame",
                                                    Json::Value(Json::objectValue)));
  streams.Publish(contracts::MakeJsonStreamEnvelope("aux", "Other", Json::Value(Json::objectValue)));

  const ServerInventory inventory = CollectInventory(states, streams, registry_);
  EXPECT_EQ(inventory.states, (std::vector<StateListEntry>{{"lamp", "Lamp", 0}}));
  EXPECT_EQ(inventory.streams, (std::vector<StreamListEntry>{{"aux", "Other"},
                                                             {"vive-head-pose", "TrackedPoseFrame"},
                                                             {"vive-left-haptic", "HapticCommandValue"},
                                                             {"vive-right-haptic", "HapticCommandValue"}}));
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
