/*
 * Table-driven tests pin the exact error message that each descriptor validator and JSON reader
 * gives. Each row breaks several rules at once and names the one message expected to win, so the
 * rows fix the order of the checks. Small builders make valid source and sink devices and values,
 * and With edits one field of a built device. Further tests check that a device path may repeat a
 * value path, that the source writer cuts serverUrl down to its origin, and that the sink reader
 * skips members it does not use.
 */
#include "contracts/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/contracts/exception_message.h"

namespace nuvesta::distributed::contracts {
namespace {

using test_helpers::MessageCase;
using test_helpers::MessageCaseName;
using test_helpers::MessageOf;

// The builder fixes displayName and deviceClass, so a row varies only the device path and values.
// A bad path such as "bad" is allowed where an earlier check is meant to fail first.
SourceDeviceDescriptor SourceDevice(std::string devicePath, std::vector<SourceValueDescriptor> values) {
  return SourceDeviceDescriptor{"Device", "vr-controller", std::move(devicePath), std::move(values)};
}

SourceValueDescriptor SourceValue(std::string path) {
  // Every text field after the path is non-empty, so a row built from this value can only fail on
  // its path or on uniqueness.
  return SourceValueDescriptor(std::move(path), "bool", "button", "stream", "ButtonInputFrame");
}

SinkDeviceDescriptor SinkDevice(std::string devicePath, std::vector<SinkValueDescriptor> values) {
  // Like SourceDevice, this fixes displayName and deviceClass, so sink rows vary only the path and
  // values.
  return SinkDeviceDescriptor{"Left", "vr-controller", std::move(devicePath), std::move(values)};
}

SinkValueDescriptor SinkValue(std::string path) {
  // Sink values take four texts, with no streamName. All of them are set here, so only the path
  // can fail.
  return SinkValueDescriptor{std::move(path), "vibration", "haptic", "HapticCommandValue"};
}

template <typename Device, typename Change>
Device With(Device device, Change change) {
  // The device is taken by value, so the change edits a fresh copy and the caller's argument stays
  // as it was.
  change(device);
  return device;
}

class DescriptorValidation : public ::testing::TestWithParam<MessageCase> {};

// Each row must match its whole message exactly. The comparison fails if the validator ran its
// checks in another order or joined several failures into one text.
TEST_P(DescriptorValidation, FirstFailedCheckIsTheOnlyMessage) {
  EXPECT_EQ(MessageOf(GetParam().action), GetParam().expectedMessage);
}

INSTANTIATE_TEST_SUITE_P(
    SourceAndSink, DescriptorValidation,
    ::testing::Values(
        MessageCase{"SourceDisplayNameFirst",
                    [] {
                      // displayName and deviceClass are both empty and the path is "bad". The
                      // expected message still names displayName, so displayName is checked before
                      // deviceClass and before the device path.
                      ValidateSourceDescriptor({With(SourceDevice("bad", {}), [](auto& d) {
                        d.displayName.clear();
                        d.deviceClass.clear();
                      })});
                    },
                    "source descriptor device displayName is required"},
        MessageCase{"SourceDeviceClass",
                    [] {
                      // With displayName intact, the empty deviceClass is reported ahead of the
                      // non-canonical "bad" device path.
                      ValidateSourceDescriptor({With(
                          SourceDevice("bad", {}), [](auto& d) { d.deviceClass.clear(); })});
                    },
                    "source descriptor deviceClass is required"},
        MessageCase{"SourceDevicePath", [] { ValidateSourceDescriptor({SourceDevice("/d/", {SourceValue("x")})}); },
                    "source descriptor devicePath '/d/' must be a canonical path"},
        MessageCase{"SourceValuePath", [] { ValidateSourceDescriptor({SourceDevice("/d", {SourceValue("/a b")})}); },
                    "source descriptor path '/a b' must be a canonical path"},
        MessageCase{"SourceValueTexts",
                    [] {
                      // Only the fourth text is empty; in SourceValue's argument order that is
                      // streamName. The message names all four texts instead of the one that is
                      // missing.
                      ValidateSourceDescriptor({SourceDevice("/d", {SourceValueDescriptor("/v", "s", "m", "", "t")})});
                    },
                    "source descriptor values must include shape, semantic, streamName, and payloadType"},
        MessageCase{"SourceDeviceByDevice",
                    [] {
                      // The first device has a bad value path and the second device has a bad
                      // device path. The value error wins, so one device is checked fully, values
                      // included, before the next device is looked at.
                      ValidateSourceDescriptor(
                          {SourceDevice("/d", {SourceValue("//v")}), SourceDevice("/e/", {})});
                    },
                    "source descriptor path '//v' must be a canonical path"},
        MessageCase{"SourceUniqueSmallestNamed",
                    [] {
                      // Both /x/y and /z repeat across the two devices, and /z comes first in the
                      // first device's list. Yet /x/y is named, so the reported repeat is the
                      // smallest path in string order, not the first one met.
                      ValidateUniqueSourcePaths({SourceDevice("/d", {SourceValue("/z"), SourceValue("/x/y")}),
                                                 SourceDevice("/e", {SourceValue("/x/y"), SourceValue("/z")})});
                    },
                    "source descriptor path '/x/y' must be unique"},
        MessageCase{"SinkDisplayName",
                    [] {
                      // The sink validator gives its own "sink descriptor" prefix, but it checks
                      // displayName first in the same way the source validator does.
                      ValidateSinkDescriptor(
                          {With(SinkDevice("/d", {}), [](auto& d) { d.displayName.clear(); })});
                    },
                    "sink descriptor device displayName is required"},
        MessageCase{"SinkDevicePath", [] { ValidateSinkDescriptor({SinkDevice("d", {})}); },
                    "sink descriptor devicePath 'd' must be a canonical path"},
        MessageCase{"SinkValueTexts",
                    [] { ValidateSinkDescriptor({SinkDevice("/d", {SinkValueDescriptor{"/v", "s", "m", ""}})}); },
                    "sink descriptor values must include shape, semantic, and payloadType"},
        MessageCase{"SinkUnique",
                    [] { ValidateUniqueSinkPaths({SinkDevice("/d", {SinkValue("/h"), SinkValue("/h")})}); },
                    "sink descriptor path '/h' must be unique"},
        // The repeats are not neighbours, in the list nor when device order is kept.
        MessageCase{"SinkUniqueRepeatsApart",
                    [] {
                      // The expected message shows that repeats are found anywhere among all
                      // devices' values, not only within one device.
                      ValidateUniqueSinkPaths({SinkDevice("/d", {SinkValue("/a"), SinkValue("/b")}),
                                               SinkDevice("/e", {SinkValue("/c"), SinkValue("/a")})});
                    },
                    "sink descriptor path '/a' must be unique"}),
    MessageCaseName);

// Uniqueness covers value paths only. A device path may equal one of its own value paths, and two
// devices may share the device path /x, while both validators still pass.
TEST(DescriptorValidation, DevicePathMayEqualAValuePath) {
  const std::vector<SourceDeviceDescriptor> devices = {SourceDevice("/x", {SourceValue("/x")}),
                                                       SourceDevice("/x", {SourceValue("/y")})};
  EXPECT_NO_THROW(ValidateSourceDescriptor(devices));
  EXPECT_NO_THROW(ValidateUniqueSourcePaths(devices));
}

class DescriptorReaders : public ::testing::TestWithParam<MessageCase> {};

// Same one-message rule as the validators, applied to whole JSON documents.
TEST_P(DescriptorReaders, FirstBadMemberIsTheOnlyMessage) {
  EXPECT_EQ(MessageOf(GetParam().action), GetParam().expectedMessage);
}

// The text is parsed with ParseJson first, so rows test the descriptor reader's messages rather
// than syntax errors.
void ParseSource(const std::string& json) {
  ParseSourceAttachDescriptor(ParseJson(json));
}

void ParseSink(const std::string& json) {
  ParseSinkDescriptor(ParseJson(json));
}

// kValue holds every member a source value needs, so rows that embed it fail on something outside
// the value.
const std::string kValue = R"({"path":"/v","shape":"s","semantic":"m","streamName":"st","payloadType":"t"})";

// Taken together, the rows give the reading order. The root must be an object. Then serverUrl is
// read and must be an absolute URL without user information, before devices is touched. Each
// device's values must be an array before its text members are read. All members are read before
// any canonical-path or uniqueness check.
INSTANTIATE_TEST_SUITE_P(
    SourceAndSink, DescriptorReaders,
    ::testing::Values(
        MessageCase{"SourceNotObject", [] { ParseSource("[]"); }, "source attach descriptor must be a JSON object"},
        MessageCase{"SourceServerUrlFirst", [] { ParseSource(R"({"devices":5})"); },
                    "serverUrl must be a non-empty string"},
        MessageCase{"SourceServerUrlNotAbsolute", [] { ParseSource(R"({"serverUrl":"h:1","devices":5})"); },
                    "URL must be an absolute URL"},
        MessageCase{"SourceServerUrlUserInfo", [] { ParseSource(R"({"serverUrl":"http://u:p@h:1","devices":[]})"); },
                    "URL must not include user information"},
        MessageCase{"SourceDevicesNotArray", [] { ParseSource(R"({"serverUrl":"http://h:1","devices":{"a":1}})"); },
                    "source attach descriptor 'devices' must be an array"},
        MessageCase{"SourceDevicesMissing", [] { ParseSource(R"({"serverUrl":"http://h:1"})"); },
                    "source attach descriptor 'devices' must be an array"},
        MessageCase{"SourceDeviceNotObject", [] { ParseSource(R"({"serverUrl":"http://h:1","devices":[[]]})"); },
                    "source descriptor devices must contain objects"},
        MessageCase{"SourceValuesBeforeTexts", [] { ParseSource(R"({"serverUrl":"http://h:1","devices":[{}]})"); },
                    "source descriptor device 'values' must be an array"},
        MessageCase{"SourceDisplayName",
                    [] { ParseSource(R"({"serverUrl":"http://h:1","devices":[{"values":[],"displayName":7}]})"); },
                    "displayName must be a non-empty string"},
        MessageCase{"SourceDevicePathRead",
                    [] {
                      // devicePath is missing while the members read before it are present.
                      // Messages from the shared member readers carry only the member name, with
                      // no "source descriptor" prefix.
                      ParseSource(R"({"serverUrl":"http://h:1","devices":[{"values":[],"displayName":"D",)"
                                  R"("deviceClass":"c"}]})");
                    },
                    "devicePath must be a non-empty string"},
        MessageCase{"SourceValueNotObject",
                    [] {
                      // values holds a number. All three device texts are present, so the error
                      // comes from the element check and not from a device member.
                      ParseSource(R"({"serverUrl":"http://h:1","devices":[{"values":[1],"displayName":"D",)"
                                  R"("deviceClass":"c","devicePath":"/d"}]})");
                    },
                    "source descriptor values must contain objects"},
        MessageCase{"SourceValueStreamName",
                    [] {
                      // The value lacks only streamName, which the source reader requires.
                      ParseSource(R"({"serverUrl":"http://h:1","devices":[{"values":[{"path":"/v","shape":"s",)"
                                  R"("semantic":"m","payloadType":"t"}],"displayName":"D","deviceClass":"c",)"
                                  R"("devicePath":"/d"}]})");
                    },
                    "streamName must be a non-empty string"},
        MessageCase{"SourceCanonicalAfterReading",
                    [] {
                      // Every member reads correctly, so the trailing slash in devicePath is
                      // caught by the canonical-path check that runs after reading.
                      ParseSource(R"({"serverUrl":"http://h:1","devices":[{"values":[)" + kValue +
                                  R"(],"displayName":"D","deviceClass":"c","devicePath":"/d/"}]})");
                    },
                    "source descriptor devicePath '/d/' must be a canonical path"},
        MessageCase{"SourceDuplicateAcrossDevices",
                    [] {
                      // The same device text is used twice. Its devicePath "/d" repeats too, but
                      // only the value path is reported, which matches the test that lets device
                      // paths repeat.
                      const std::string device =
                          R"({"values":[)" + kValue + R"(],"displayName":"D","deviceClass":"c","devicePath":"/d"})";
                      ParseSource(R"({"serverUrl":"http://h:1","devices":[)" + device + "," + device + "]}");
                    },
                    "source descriptor path '/v' must be unique"},
        MessageCase{"SinkNotObject", [] { ParseSink("null"); }, "sink descriptor must be a JSON object"},
        MessageCase{"SinkDevicesNotArray", [] { ParseSink(R"({"devices":"x"})"); },
                    "sink descriptor 'devices' must be an array"},
        MessageCase{"SinkDeviceNotObject", [] { ParseSink(R"({"devices":[null]})"); },
                    "sink descriptor devices must contain objects"},
        MessageCase{"SinkValuesNotArray", [] { ParseSink(R"({"devices":[{"values":{}}]})"); },
                    "sink descriptor device 'values' must be an array"},
        MessageCase{"SinkValueNotObject",
                    [] {
                      // A sink document has no serverUrl, so device checks start right away. Here
                      // the values array holds a string.
                      ParseSink(R"({"devices":[{"values":["x"],"displayName":"D","deviceClass":"c",)"
                                R"("devicePath":"/d"}]})");
                    },
                    "sink descriptor values must contain objects"},
        MessageCase{"SinkPayloadType",
                    [] {
                      // The value lacks both streamName and payloadType, but only payloadType is
                      // reported, so the sink reader does not ask for streamName.
                      ParseSink(R"({"devices":[{"values":[{"path":"/v","shape":"s","semantic":"m"}],)"
                                R"("displayName":"D","deviceClass":"c","devicePath":"/d"}]})");
                    },
                    "payloadType must be a non-empty string"}),
    MessageCaseName);

// Reading keeps only the scheme, host and port of serverUrl and drops the path, query and
// fragment. The unknown member "extra" does not reach the written text.
TEST(SourceAttachDescriptor, RoundTripKeepsOnlyTheOrigin) {
  const std::string json = R"({"serverUrl":"http://127.0.0.1:8080/some/path?q#f","devices":[)"
                           R"({"displayName":"Head","deviceClass":"vr-headset","devicePath":"/user/head","values":[)"
                           R"({"path":"/user/head/pose","shape":"pose3d","semantic":"head-pose",)"
                           R"("streamName":"vive-head-pose","payloadType":"TrackedPoseFrame","extra":1}]},)"
                           R"({"displayName":"Empty","deviceClass":"c","devicePath":"/e","values":[]}]})";
  const SourceAttachDescriptor descriptor = ParseSourceAttachDescriptor(ParseJson(json));
  // "/some/path?q#f" has been removed from the URL.
  EXPECT_EQ(descriptor.serverUrl, "http://127.0.0.1:8080");
  ASSERT_EQ(descriptor.devices.size(), 2u);
  EXPECT_EQ(descriptor.devices[0].values.at(0).streamName, "vive-head-pose");
  EXPECT_TRUE(descriptor.devices[1].values.empty());
  // Members come out sorted by name at every level. The device with an empty values list is still
  // written, with "values":[].
  EXPECT_EQ(WriteJson(SourceAttachDescriptorToJson(descriptor)),
            R"({"devices":[{"deviceClass":"vr-headset","devicePath":"/user/head","displayName":"Head","values":[)"
            R"({"path":"/user/head/pose","payloadType":"TrackedPoseFrame","semantic":"head-pose","shape":"pose3d",)"
            R"("streamName":"vive-head-pose"}]},{"deviceClass":"c","devicePath":"/e","displayName":"Empty",)"
            R"("values":[]}],"serverUrl":"http://127.0.0.1:8080"})");
}

// The writer checks its input itself rather than trusting the struct it is given.
TEST(SourceAttachDescriptor, WriterValidatesFirst) {
  // A ws URL is accepted and cut down to its origin, just as on reading.
  EXPECT_EQ(WriteJson(SourceAttachDescriptorToJson(SourceAttachDescriptor{"ws://h:1/x", {}})),
            R"({"devices":[],"serverUrl":"ws://h:1"})");
  // With no devices, the empty URL fails the absolute-URL check.
  EXPECT_EQ(MessageOf([] { SourceAttachDescriptorToJson(SourceAttachDescriptor{"", {}}); }),
            "URL must be an absolute URL");
  // The URL is also empty here, yet the path message wins, so the writer checks the devices before
  // the URL.
  EXPECT_EQ(MessageOf([] {
              SourceAttachDescriptorToJson(SourceAttachDescriptor{"", {SourceDevice("/d", {SourceValue("/")})}});
            }),
            "source descriptor path '/' must be a canonical path");
}

// serverUrl and streamName hold numbers, but the sink reader never reads them, so parsing still
// succeeds.
TEST(SinkDescriptor, IgnoresStreamNamesAndServerUrl) {
  const auto devices = ParseSinkDescriptor(
      ParseJson(R"({"serverUrl":5,"devices":[{"displayName":"Left","deviceClass":"vr-controller",)"
                R"("devicePath":"/user/hand/left","values":[{"path":"/user/hand/left/output/haptic",)"
                R"("shape":"vibration","semantic":"haptic","payloadType":"HapticCommandValue","streamName":7}]}]})"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].displayName, "Left");
  ASSERT_EQ(devices[0].values.size(), 1u);
  EXPECT_EQ(devices[0].values[0].path, "/user/hand/left/output/haptic");
  EXPECT_EQ(devices[0].values[0].payloadType, "HapticCommandValue");
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
