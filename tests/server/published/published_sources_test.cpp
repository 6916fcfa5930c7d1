/*
 * These tests cover the registry of published sources and its helpers. They check identifier
 * rules, percent-encoded attach and sink URLs, grouping bindings into sorted devices, and refusals
 * that leave stored entries untouched. They also check unpublishing, lookup with a fallback server
 * URL, attach request parsing, and cutting a descriptor down to requested value paths. The helpers
 * DeviceNames, ValuePaths and Stored turn registry contents into plain strings and vectors so a
 * whole grouping can be compared in one expectation.
 */
#include "server/published/published_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "server/published/published_registry.h"
#include "tests/server/published_test_support.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::SourceAttachDescriptor;
using contracts::SourceDeviceDescriptor;
using published_testing::MakeSourceBinding;
using published_testing::MessageOf;

// Refusal messages are the field name passed to RequireIdentifier followed by this text.
constexpr const char* kIdentifierRule = " must be a non-empty identifier without whitespace, '/', '.' or '..'";

// Gives "name class path" for each device, in stored order, so both order and grouping are checked
// at once.
std::vector<std::string> DeviceNames(const std::vector<SourceDeviceDescriptor>& devices) {
  std::vector<std::string> names;
  for (const SourceDeviceDescriptor& device : devices) {
    names.push_back(device.displayName + " " + device.deviceClass + " " + device.devicePath);
  }
  return names;
}

std::vector<std::string> ValuePaths(const SourceDeviceDescriptor& device) {
  std::vector<std::string> paths;
  for (const contracts::SourceValueDescriptor& value : device.values) {
    paths.push_back(value.path);
  }
  return paths;
}

const PublishedSource& Stored(const PublishedRegistry& registry, const std::string& id) {
  // at() throws for a missing id, which fails the test instead of reading a default entry.
  return registry.publishedSources.at(id);
}

TEST(PublishedIdentifierTest, AcceptsIdsWithInnerDotsAndRefusesTheRest) {
  // Inner or leading dots, '+', '%' and non-ASCII bytes are accepted. Only "." and ".." as the
  // whole id are refused, along with empty ids, whitespace and '/'.
  for (const std::string id : {"vive", "a.b", "a..b", "..a", "vive+1", "50%", "ü"}) {
    EXPECT_NO_THROW(RequireIdentifier(id, "sourceId")) << id;
  }
  for (const std::string id : {"", ".", "..", "a b", "a\tb", "a\nb", "a/b", "/"}) {
    EXPECT_EQ(MessageOf([&] { RequireIdentifier(id, "sinkId"); }), std::string("sinkId") + kIdentifierRule)
        << "'" << id << "'";
  }
}

TEST(PublishedUrlTest, EncodesIdsAsOnePathSegmentOnTheBaseOrigin) {
  struct Row {
    std::string id;
    std::string segment;
  };
  // The unreserved characters ~ - . _ and alphanumerics are kept. Every other byte, including '/',
  // '%', '+', space and bytes above 0x7f, becomes %XX in upper-case hex.
  for (const Row& row : {Row{"vive", "vive"}, Row{"a b", "a%20b"}, Row{"a+b", "a%2Bb"}, Row{"50%", "50%25"},
                         Row{"x/y", "x%2Fy"}, Row{"~-._", "~-._"}, Row{"\xC3\xBC", "%C3%BC"}}) {
    EXPECT_EQ(PercentEncodePathSegment(row.id), row.segment) << row.id;
    // The base URL's path, query and fragment are dropped, and only its origin is kept.
    EXPECT_EQ(PublishedSourceAttachUrl("http://10.0.0.5:8080/ignored?q#f", row.id),
              "http://10.0.0.5:8080/__nuvesta/publishers/" + row.segment + "/attach");
    // The base's trailing slash is not doubled, and IPv6 brackets stay.
    EXPECT_EQ(PublishedSinkUrl("http://[::1]:9000/", row.id), "http://[::1]:9000/__nuvesta/sinks/" + row.segment);
  }
  EXPECT_EQ(MessageOf([] { PublishedSinkUrl("not a url", "x"); }), "URL must be an absolute URL");
}

TEST(PublishSourceTest, GroupsBindingsIntoDevicesSortedByKeyWithValuesInInputOrder) {
  PublishedRegistry registry;
  PublishSourceBindings(
      registry,
      {MakeSourceBinding("vive", "Right", "/right", "/right/aim", "vive-right-aim"),
       MakeSourceBinding("vive", "Head", "/head", "/head/pose", "vive-head-pose", "TrackedPoseFrame", "hmd"),
       MakeSourceBinding("vive", "Left", "/left", "/left/grip", "vive-left-grip"),
       MakeSourceBinding("vive", "Left", "/left", "/left/aim", "vive-left-aim")},
      "");
  const PublishedSource& vive = Stored(registry, "vive");
  // Devices are sorted by name, class and path, so Head, Left, Right comes out even though the
  // input order is Right, Head, Left. Bindings built without a class argument show up as
  // vr-controller.
  EXPECT_EQ(DeviceNames(vive.devices),
            (std::vector<std::string>{"Head hmd /head", "Left vr-controller /left", "Right vr-controller /right"}));
  // Values within a device keep the input order, so grip comes before aim.
  EXPECT_EQ(ValuePaths(vive.devices[1]), (std::vector<std::string>{"/left/grip", "/left/aim"}));
  EXPECT_EQ(vive.serverUrl, "");
  // The metadata lists each device class once, sorted: three devices give two classes.
  EXPECT_EQ(vive.metadata["deviceClasses"], contracts::ParseJson(R"(["hmd","vr-controller"])"));
}

TEST(PublishSourceTest, SameDevicePathWithAnotherNameIsAnotherDeviceAndPathsMustStayUnique) {
  PublishedRegistry registry;
  PublishSourceBindings(registry,
                        {MakeSourceBinding("vive", "Left", "/left", "/left/aim", "a"),
                         MakeSourceBinding("vive", "Left hand", "/left", "/left/grip", "b")},
                        "");
  // The same device path with a different display name forms a separate device.
  EXPECT_EQ(Stored(registry, "vive").devices.size(), 2u);

  // A value path repeated anywhere in the source is refused.
  EXPECT_EQ(MessageOf([&] {
              PublishSourceBindings(registry,
                                    {MakeSourceBinding("vive", "Left", "/left", "/left/aim", "a"),
                                     MakeSourceBinding("vive", "Left hand", "/left", "/left/aim", "b")},
                                    "");
            }),
            "source descriptor path '/left/aim' must be unique");
  // The refusal leaves the earlier entry for "vive" as it was.
  EXPECT_EQ(Stored(registry, "vive").devices.size(), 2u) << "a refused source replaced the stored one";
  EXPECT_EQ(MessageOf([&] { PublishSourceBindings(registry, {}, ""); }), "At least one source binding is required.");
}

TEST(PublishSourceTest, PublishesSourceIdsInOrderAndKeepsThoseBeforeAFailure) {
  PublishedRegistry registry;
  // Source ids are handled in byte order, not input order. '-' (0x2D) sorts before '.', so
  // "-first" is stored before "." fails and ".." is never reached.
  EXPECT_EQ(MessageOf([&] {
              PublishSourceBindings(registry,
                                    {MakeSourceBinding("..", "B", "/b", "/b/pose", "b"),
                                     MakeSourceBinding(".", "A", "/a", "/a/pose", "a"),
                                     MakeSourceBinding("-first", "C", "/c", "/c/pose", "c")},
                                    "");
            }),
            std::string("sourceId") + kIdentifierRule);
  // The error does not roll back what was stored before it.
  EXPECT_EQ(registry.publishedSources.size(), 1u);
  EXPECT_TRUE(registry.publishedSources.contains("-first"));
}

TEST(PublishSourceTest, KeepsTheOriginOfTheServerUrlAndRefusesWhatIsNoAbsoluteUrl) {
  PublishedRegistry registry;
  // Each URL is reduced to its scheme, host and port.
  for (const std::string url :
       {"http://10.0.0.7:8080/path", "http://10.0.0.7:8080?query", "http://10.0.0.7:8080#f", "http://10.0.0.7:8080"}) {
    PublishSourceDescriptor(registry, "vive", {}, url);
    EXPECT_EQ(Stored(registry, "vive").serverUrl, "http://10.0.0.7:8080") << url;
  }
  for (const std::string url : {"://host:1", "http://", "host:8080", "http://a b:1", "ht"}) {
    EXPECT_EQ(MessageOf([&] { PublishSourceDescriptor(registry, "other", {}, url); }), "URL must be an absolute URL")
        << url;
  }
  // None of the refused URLs created an entry.
  EXPECT_FALSE(registry.publishedSources.contains("other"));
}

TEST(PublishSourceTest, RefusesAnInvalidDeviceListWithoutStoringIt) {
  PublishedRegistry registry;
  // "head" lacks a leading slash, so it is not a canonical path.
  const SourceDeviceDescriptor relative{"Head", "hmd", "head", {}};
  EXPECT_EQ(MessageOf([&] { PublishSourceDescriptor(registry, "vive", {relative}, ""); }),
            "source descriptor devicePath 'head' must be a canonical path");
  EXPECT_TRUE(registry.publishedSources.empty());
}

TEST(PublishSourceTest, UnpublishRemovesTheEntryAndChecksTheId) {
  PublishedRegistry registry;
  PublishSourceDescriptor(registry, "vive", {}, "");
  UnpublishSource(registry, "vive");
  EXPECT_TRUE(registry.publishedSources.empty());
  // Removing an unknown id does nothing, but the id is still validated.
  EXPECT_NO_THROW(UnpublishSource(registry, "never-published"));
  EXPECT_EQ(MessageOf([&] { UnpublishSource(registry, "a/b"); }), std::string("sourceId") + kIdentifierRule);
}

TEST(FindPublishedSourceTest, TakesTheIdAsGivenAndFallsBackToTheAskersOrigin) {
  PublishedRegistry registry;
  PublishSourceDescriptor(registry, "a+b%20c", {}, "");
  PublishSourceDescriptor(registry, "remote", {}, "https://tracking.example:9443/x");

  SourceAttachDescriptor found;
  // The id is matched exactly as given. A source stored with an empty serverUrl takes the asker's
  // origin instead.
  ASSERT_TRUE(FindPublishedSource(registry, "a+b%20c", "http://127.0.0.1:7000/any", found));
  EXPECT_EQ(found.serverUrl, "http://127.0.0.1:7000");
  EXPECT_TRUE(found.devices.empty());
  // Route parameters arrive decoded; decoding them again would find another source.
  SourceAttachDescriptor untouched{"unchanged", {}};
  // Decoding either way ("a b c" or "a+b c") no longer matches the stored id.
  EXPECT_FALSE(FindPublishedSource(registry, "a b c", "http://127.0.0.1:7000", untouched));
  EXPECT_FALSE(FindPublishedSource(registry, "a+b c", "http://127.0.0.1:7000", untouched));
  // A failed lookup leaves the output argument untouched.
  EXPECT_EQ(untouched.serverUrl, "unchanged");

  ASSERT_TRUE(FindPublishedSource(registry, "remote", "http://127.0.0.1:7000", found));
  // A stored serverUrl wins over the asker's, already reduced to its origin when published.
  EXPECT_EQ(found.serverUrl, "https://tracking.example:9443");
}

TEST(SourceAttachRequestTest, ReadsPathsInRequestOrder) {
  // A missing, null or empty paths field all give an empty list. BuildSourceAttachDescriptor
  // treats that empty list as a request for every value.
  EXPECT_TRUE(ParseSourceAttachRequest(contracts::ParseJson("{}")).empty());
  EXPECT_TRUE(ParseSourceAttachRequest(contracts::ParseJson(R"({"paths":null})")).empty());
  EXPECT_TRUE(ParseSourceAttachRequest(contracts::ParseJson(R"({"paths":[]})")).empty());
  EXPECT_EQ(ParseSourceAttachRequest(contracts::ParseJson(R"({"paths":["/b","/a/x"],"other":1})")),
            (std::vector<std::string>{"/b", "/a/x"}));
}

TEST(SourceAttachRequestTest, RefusesBadBodiesWithTheFirstFailure) {
  struct Row {
    std::string body;
    std::string message;
  };
  // Whitespace-only paths count as empty, and a trailing slash is not canonical. For duplicates,
  // '/b' is reported although '/z' repeats first in the request, so the smallest repeated path in
  // byte order is named.
  for (const Row& row : {
           Row{"[]", "source attach request must be a JSON object"},
           Row{R"({"paths":"/a"})", "source attach 'paths' must be an array"},
           Row{R"({"paths":{}})", "source attach 'paths' must be an array"},
           Row{R"({"paths":[1]})", "source attach path must be a non-empty string"},
           Row{R"({"paths":[""]})", "source attach path must be a non-empty string"},
           Row{R"({"paths":["  \t"]})", "source attach path must be a non-empty string"},
           Row{R"({"paths":["a/b"]})", "source attach path 'a/b' must be a canonical path"},
           Row{R"({"paths":["/a/"]})", "source attach path '/a/' must be a canonical path"},
           Row{R"({"paths":["/z","/b","/z","/b"]})", "source attach path '/b' must not be duplicated"},
       }) {
    EXPECT_EQ(MessageOf([&] { ParseSourceAttachRequest(contracts::ParseJson(row.body)); }), row.message) << row.body;
  }
}

TEST(SourceAttachDescriptorTest, CutsToTheRequestedValuesAndDropsEmptiedDevices) {
  const SourceAttachDescriptor source{
      "http://10.0.0.7:8080",
      {{"Head", "hmd", "/head", {{"/head/pose", "pose", "tracking", "vive-head-pose", "TrackedPoseFrame"}}},
       {"Left",
        "vr-controller",
        "/left",
        {{"/left/aim", "pose", "tracking", "vive-left-aim", "TrackedPoseFrame"},
         {"/left/grip", "pose", "tracking", "vive-left-grip", "TrackedPoseFrame"},
         {"/left/trigger", "scalar", "trigger", "vive-left-trigger", "ScalarInputFrame"}}}}};

  // The result keeps the descriptor's value order (aim before trigger), not the request's order.
  // An unknown path is ignored. Head is dropped because none of its values were requested.
  const SourceAttachDescriptor cut = BuildSourceAttachDescriptor(source, {"/left/trigger", "/left/aim", "/nothing"});
  EXPECT_EQ(cut.serverUrl, source.serverUrl);
  EXPECT_EQ(DeviceNames(cut.devices), std::vector<std::string>{"Left vr-controller /left"});
  EXPECT_EQ(ValuePaths(cut.devices[0]), (std::vector<std::string>{"/left/aim", "/left/trigger"}));

  EXPECT_TRUE(BuildSourceAttachDescriptor(source, {"/nothing"}).devices.empty());
  // An empty request keeps both devices whole.
  EXPECT_EQ(BuildSourceAttachDescriptor(source, {}).devices.size(), 2u);

  SourceAttachDescriptor invalid = source;
  invalid.devices[0].values[0].streamName.clear();
  // The cleared stream name belongs to Head, which the request would drop, yet the call still
  // throws. So the whole source is validated, not only what is kept.
  EXPECT_THROW(BuildSourceAttachDescriptor(invalid, {"/left/aim"}), std::invalid_argument);
}

TEST(DeviceKeyTest, ComparesNameThenClassThenPathByBytes) {
  EXPECT_TRUE(CompareDeviceKey({"A", "z", "/z"}, {"B", "a", "/a"}));
  EXPECT_TRUE(CompareDeviceKey({"A", "a", "/z"}, {"A", "b", "/a"}));
  EXPECT_TRUE(CompareDeviceKey({"A", "a", "/a"}, {"A", "a", "/b"}));
  // Comparison is by bytes, so 'Z' (0x5A) sorts before 'a' (0x61).
  EXPECT_TRUE(CompareDeviceKey({"Z", "a", "/a"}, {"a", "a", "/a"})) << "upper case sorts first by bytes";
  EXPECT_FALSE(CompareDeviceKey({"A", "a", "/a"}, {"A", "a", "/a"}));
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
