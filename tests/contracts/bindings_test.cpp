/*
 * Tests the canonical path rules, splitting paths into segments, and the order in which binding
 * constructors check their fields. Each failing case breaks one field and every later one, so the
 * message shows which check runs first. The value binding builders are also checked to flatten
 * back to the same nine texts.
 */
#include "contracts/bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/contracts/exception_message.h"

namespace nuvesta::distributed::contracts {
namespace {

using test_helpers::MessageCase;
using test_helpers::MessageCaseName;
using test_helpers::MessageOf;

// An empty type, used only as the template argument of the stream and value bindings.
struct Haptic {};

TEST(CanonicalPath, SixRules) {
  // A ".." segment and non-ASCII bytes are accepted.
  for (const std::string path : {"/a", "/a/b.c/..", "/A/\xC3\xA9", "/a-b/c_d"}) {
    EXPECT_TRUE(IsCanonicalPath(path)) << path;
  }
  // Rejected: empty or bare "/", missing leading slash, trailing or doubled slashes, and any
  // whitespace character.
  for (const std::string path : {"", "/", "a", "/a/", "//a", "/a//b", "/a b", "/a\tb", "/a\nb", "/a\vb", "/a\fb",
                                 "/a\rb", "a/b"}) {
    EXPECT_FALSE(IsCanonicalPath(path)) << path;
  }
}

TEST(CanonicalPath, SplitPathSegments) {
  EXPECT_EQ(SplitPathSegments("/a/b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitPathSegments("/a/b.c/.."), (std::vector<std::string>{"a", "b.c", ".."}));
  // Malformed paths give an empty list rather than an error.
  for (const std::string path : {"", "/", "/a//b", "/a/", "//"}) {
    EXPECT_TRUE(SplitPathSegments(path).empty()) << path;
  }
}

// Passes the nine fields in kValid's order to the constructor.
SourceBinding Source(const std::vector<std::string>& f) {
  return SourceBinding(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
}

SinkBinding Sink(const std::vector<std::string>& f) {
  return SinkBinding(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
}

// Nine valid fields in constructor order: ids, device name and class, device path, value path,
// shape, semantic, stream name and payload type.
const std::vector<std::string> kValid = {"src", "Head", "vr-headset", "/user/head", "/user/head/pose",
                                         "pose3d", "head-pose", "vive-head-pose", "TrackedPoseFrame"};

// The nine fields with field i replaced, and every later field broken too, so only the order decides.
std::vector<std::string> BrokenFrom(std::size_t index, const std::string& value) {
  std::vector<std::string> fields = kValid;
  fields[index] = value;
  for (std::size_t later = index + 1; later < fields.size(); ++later) fields[later] = "";
  return fields;
}

class FlatBindingCheckOrder : public ::testing::TestWithParam<MessageCase> {};

// The thrown text must be exactly the expected message, with nothing from later failed checks.
TEST_P(FlatBindingCheckOrder, FirstFailedCheckIsTheOnlyMessage) {
  EXPECT_EQ(MessageOf(GetParam().action), GetParam().expectedMessage);
}

// Source and Sink cases alternate, and the empty first field names each one's own id field. The
// "Make" cases show the builder checks stream name before the flat fields, because only
// payloadType is set there. A valid StreamBinding does not keep the flat checks from running.
INSTANTIATE_TEST_SUITE_P(
    SourceAndSink, FlatBindingCheckOrder,
    ::testing::Values(
        MessageCase{"SourceId", [] { Source(BrokenFrom(0, "")); }, "sourceId is required"},
        MessageCase{"SinkId", [] { Sink(BrokenFrom(0, "")); }, "sinkId is required"},
        MessageCase{"DisplayName", [] { Source(BrokenFrom(1, "")); }, "deviceDisplayName is required"},
        MessageCase{"DeviceClass", [] { Sink(BrokenFrom(2, "")); }, "deviceClass is required"},
        MessageCase{"DevicePath", [] { Source(BrokenFrom(3, "/dev/")); }, "devicePath '/dev/' must be a canonical path"},
        MessageCase{"Path", [] { Sink(BrokenFrom(4, "/a b")); }, "path '/a b' must be a canonical path"},
        MessageCase{"Shape", [] { Source(BrokenFrom(5, "")); }, "shape is required"},
        MessageCase{"Semantic", [] { Sink(BrokenFrom(6, "")); }, "semantic is required"},
        MessageCase{"StreamName", [] { Source(BrokenFrom(7, "")); }, "streamName is required"},
        MessageCase{"PayloadType", [] { Sink(BrokenFrom(8, "")); }, "payloadType is required"},
        MessageCase{"StreamBindingStreamName", [] { StreamBinding<Haptic>("", ""); }, "streamName is required"},
        MessageCase{"StreamBindingPayloadType", [] { StreamBinding<Haptic>("s", ""); }, "payloadType is required"},
        MessageCase{"MakeChecksStreamFirst",
                    [] { MakeSourceValueBinding<Haptic>("", "", "", "", "", "", "", "", "t"); },
                    "streamName is required"},
        MessageCase{"ValueBindingChecksFlatForm",
                    [] {
                      SourceValueBinding<Haptic>("", "Head", "c", "/d", "/p", "s", "m",
                                                 StreamBinding<Haptic>("stream", "type"));
                    },
                    "sourceId is required"},
        MessageCase{"MakeValueDevicePath",
                    [] { MakeSourceValueBinding<Haptic>("id", "Head", "c", "//d", "/p", "s", "m", "st", "t"); },
                    "devicePath '//d' must be a canonical path"}),
    MessageCaseName);

// Flattening the value binding gives back exactly the nine kValid texts.
TEST(SourceValueBinding, FlattensToTheSameTexts) {
  const auto binding =
      MakeSourceValueBinding<Haptic>("src", "Head", "vr-headset", "/user/head", "/user/head/pose", "pose3d",
                                     "head-pose", "vive-head-pose", "TrackedPoseFrame");
  EXPECT_EQ(binding.stream.streamName, "vive-head-pose");
  const SourceBinding flat = binding.ToSourceBinding();
  const std::vector<std::string> fields = {flat.sourceId, flat.deviceDisplayName, flat.deviceClass,
                                           flat.devicePath, flat.path, flat.shape,
                                           flat.semantic, flat.streamName, flat.payloadType};
  EXPECT_EQ(fields, kValid);
  // A value path need not lie under its device path.
  EXPECT_NO_THROW(SinkBinding("k", "L", "c", "/x", "/y/z", "s", "m", "st", "t"));
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
