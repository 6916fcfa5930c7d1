/*
 * Checks the device descriptor that the tracking code builds from a capability set: which devices
 * appear for each backend, how many values each carries, and the order, paths and stream names of
 * those values. Capabilities come from CapabilitiesForBackend and may be altered (a flag cleared,
 * the camera list replaced) before they go to BuildSourceDescriptor or BuildHeadsetDevice.
 * FlattenSourceBindings then turns the device list into one binding per value, and
 * BuildHapticSinkDescriptors gives the output side. The helpers project a device list onto one
 * field each, so gmock matchers can compare whole ordered sequences at once.
 */
#include "vive_publisher/tracking/vive_source_descriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/bindings.h"
#include "contracts/descriptors.h"
#include "vive_publisher/tracking/stream_mapping.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::SourceDeviceDescriptor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps the descriptor's device order, so ElementsAreArray checks the order as well as the names;
// an empty list gives an empty result.
std::vector<std::string> DeviceNames(const std::vector<SourceDeviceDescriptor>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) {
    names.push_back(device.displayName);
  }
  return names;
}

// Entry i is the number of values of device i, which lets one matcher check every device's size in
// a single comparison.
std::vector<std::size_t> ValueCounts(const std::vector<SourceDeviceDescriptor>& devices) {
  std::vector<std::size_t> counts;
  for (const auto& device : devices) {
    counts.push_back(device.values.size());
  }
  return counts;
}

// Paths in the device's value order, used where the test must see which value is missing or where
// it sits.
std::vector<std::string> ValuePaths(const SourceDeviceDescriptor& device) {
  std::vector<std::string> paths;
  for (const auto& value : device.values) {
    paths.push_back(value.path);
  }
  return paths;
}

// Same walk as ValuePaths, but over stream names, which are compared against literals or against
// RightControllerStreamNames.
std::vector<std::string> StreamNames(const SourceDeviceDescriptor& device) {
  std::vector<std::string> names;
  for (const auto& value : device.values) {
    names.push_back(value.streamName);
  }
  return names;
}

// One row per backend; devices and valueCounts run in parallel, and bindingCount is the sum of
// valueCounts. For example, OpenVr gives 8+9+9+9 = 35, OpenXr gives 2+10+10+3+1+1 = 27 and Fake
// gives 8+10+10+9+3+1+1 = 42.
struct BackendTable {
  BackendMode backend;
  std::vector<std::string> devices;
  std::vector<std::size_t> valueCounts;
  std::size_t bindingCount;
};

TEST(ViveSourceDescriptor, DevicesAndBindingCountsByBackend) {
  const std::vector<BackendTable> table = {
      {BackendMode::OpenVr, {"Vive Headset", "Left Controller", "Right Controller", "Head Camera 0"}, {8, 9, 9, 9}, 35},
      {BackendMode::OpenXr,
       {"Vive Headset", "Left Controller", "Right Controller", "Eyes", "Face Tracker", "Lip Tracker"},
       {2, 10, 10, 3, 1, 1},
       27},
      {BackendMode::Fake,
       {"Vive Headset", "Left Controller", "Right Controller", "Head Camera 0", "Eyes", "Face Tracker", "Lip Tracker"},
       {8, 10, 10, 9, 3, 1, 1},
       42},
  };
  // SCOPED_TRACE tags each failure with the backend name, because all three rows run inside one
  // test.
  for (const BackendTable& row : table) {
    SCOPED_TRACE(BackendModeName(row.backend));
    const auto devices = BuildSourceDescriptor(CapabilitiesForBackend(row.backend));
    EXPECT_THAT(DeviceNames(devices), ElementsAreArray(row.devices));
    EXPECT_THAT(ValueCounts(devices), ElementsAreArray(row.valueCounts));
    // Flattening gives one binding per value, so its size must equal the row's sum of value
    // counts.
    EXPECT_EQ(FlattenSourceBindings(devices).size(), row.bindingCount);
    // Every descriptor is one the server accepts: canonical, unique paths.
    EXPECT_NO_THROW(contracts::ValidateSourceDescriptor(devices));
    EXPECT_NO_THROW(contracts::ValidateUniqueSourcePaths(devices));
  }
}

// These flags explain the table above: OpenVr has no aim pose, so each of its controllers has 9
// values instead of 10; OpenXr keeps only pose and presence on the headset, which gives 2 values.
TEST(ViveSourceDescriptor, StartingCapabilities) {
  const TrackingCapabilities openVr = CapabilitiesForBackend(BackendMode::OpenVr);
  EXPECT_FALSE(openVr.aimPose);
  EXPECT_FALSE(openVr.eyes || openVr.face || openVr.lips);
  EXPECT_THAT(openVr.cameras, ElementsAre(0));

  const TrackingCapabilities openXr = CapabilitiesForBackend(BackendMode::OpenXr);
  EXPECT_TRUE(openXr.headPresence);
  EXPECT_FALSE(openXr.batteryValue || openXr.batteryCharging || openXr.displayFrequency ||
               openXr.displayTimeSinceVsync || openXr.displayVsyncToPhotons || openXr.ipd);
  EXPECT_TRUE(openXr.cameras.empty());
  // The Fake capabilities are only checked for their backend tag here; the Fake table row and the
  // headset test show that they enable every headset value.
  EXPECT_EQ(CapabilitiesForBackend(BackendMode::Fake).backend, BackendMode::Fake);
}

TEST(ViveSourceDescriptor, HeadsetValuesInOrder) {
  // Fake enables all seven optional headset flags, so all eight streams appear, with the pose
  // first and no flag to remove it.
  const auto headset = BuildHeadsetDevice(CapabilitiesForBackend(BackendMode::Fake));
  EXPECT_EQ(headset.deviceClass, "hmd");
  EXPECT_EQ(headset.devicePath, "/user/head");
  EXPECT_THAT(StreamNames(headset), ElementsAre("vive-head-pose", "vive-head-presence", "vive-head-battery-value",
                                                "vive-head-battery-charging", "vive-head-display-frequency",
                                                "vive-head-display-time-since-vsync",
                                                "vive-head-display-vsync-to-photons", "vive-head-ipd-value"));
}

TEST(ViveSourceDescriptor, EachHeadsetFlagRemovesExactlyItsValue) {
  // Pointers to bool members let one loop clear each flag in turn, and each flag is paired with
  // the single path it governs.
  const std::vector<std::pair<bool TrackingCapabilities::*, std::string>> flags = {
      {&TrackingCapabilities::headPresence, "/user/head/input/presence"},
      {&TrackingCapabilities::batteryValue, "/user/head/input/battery/value"},
      {&TrackingCapabilities::batteryCharging, "/user/head/input/battery/charging"},
      {&TrackingCapabilities::displayFrequency, "/user/head/input/display/frequency"},
      {&TrackingCapabilities::displayTimeSinceVsync, "/user/head/input/display/time-since-vsync"},
      {&TrackingCapabilities::displayVsyncToPhotons, "/user/head/input/display/vsync-to-photons"},
      {&TrackingCapabilities::ipd, "/user/head/input/ipd/value"},
  };
  const auto allPaths = ValuePaths(BuildHeadsetDevice(CapabilitiesForBackend(BackendMode::Fake)));
  for (const auto& [flag, path] : flags) {
    SCOPED_TRACE(path);
    TrackingCapabilities capabilities = CapabilitiesForBackend(BackendMode::Fake);
    // A fresh capability set on each pass means exactly one flag is off, so the test can show that
    // no flag removes a neighbouring value.
    capabilities.*flag = false;
    std::vector<std::string> expected = allPaths;
    // std::erase removes every match; the size check below shows the path was in the baseline
    // exactly once, so a mistyped path fails instead of passing unchanged.
    std::erase(expected, path);
    EXPECT_EQ(expected.size(), allPaths.size() - 1);
    // Comparing against the baseline with one entry erased also shows that the remaining values
    // keep their order.
    EXPECT_EQ(ValuePaths(BuildHeadsetDevice(capabilities)), expected);
  }
}

TEST(ViveSourceDescriptor, ControllerValuesFollowTheEnvelopeOrder) {
  const auto devices = BuildSourceDescriptor(CapabilitiesForBackend(BackendMode::Fake));
  // Index 1 relies on the headset coming first; the right controller follows at index 2.
  const SourceDeviceDescriptor& left = devices[1];
  EXPECT_EQ(left.deviceClass, "vr-controller");
  EXPECT_EQ(left.devicePath, "/user/hand/left");
  EXPECT_THAT(ValuePaths(left),
              ElementsAre("/user/hand/left/input/grip/pose", "/user/hand/left/input/aim/pose",
                          "/user/hand/left/input/squeeze/click", "/user/hand/left/input/menu/click",
                          "/user/hand/left/input/trigger/click", "/user/hand/left/input/trigger/value",
                          "/user/hand/left/input/trackpad/x", "/user/hand/left/input/trackpad/y",
                          "/user/hand/left/input/trackpad/click", "/user/hand/left/input/trackpad/touch"));
  // The expected names come from RightControllerStreamNames, so this checks order against that
  // table, and the line after it pins one literal name.
  const ControllerStreamNames& right = RightControllerStreamNames();
  EXPECT_THAT(StreamNames(devices[2]), ElementsAre(right.gripPose, right.aimPose, right.squeezeClick, right.menuClick,
                                                   right.triggerClick, right.triggerValue, right.trackpadX,
                                                   right.trackpadY, right.trackpadClick, right.trackpadTouch));
  EXPECT_EQ(right.aimPose, "vive-right-aim-pose");
  EXPECT_EQ(devices[2].values[1].semantic, "aim-pose");

  // OpenVr has no aim pose, so the squeeze click moves up to index 1: the missing value leaves no
  // gap.
  const auto withoutAim = BuildSourceDescriptor(CapabilitiesForBackend(BackendMode::OpenVr));
  EXPECT_EQ(withoutAim[1].values[1].path, "/user/hand/left/input/squeeze/click");
}

TEST(ViveSourceDescriptor, HeadCamerasFollowTheirIndices) {
  EXPECT_EQ(HeadCameraDevicePath(3), "/user/head/camera/3");
  EXPECT_EQ(HeadCameraStreamName("image", 3), "vive-head-camera-3-image");

  TrackingCapabilities capabilities = CapabilitiesForBackend(BackendMode::OpenVr);
  // With the camera list replaced, the list is headset, two controllers and two cameras, 5
  // devices, because OpenVr adds no eyes, face or lips.
  capabilities.cameras = {0, 1};
  const auto devices = BuildSourceDescriptor(capabilities);
  ASSERT_EQ(devices.size(), 5U);
  EXPECT_EQ(devices[3].displayName, "Head Camera 0");
  EXPECT_EQ(devices[4].displayName, "Head Camera 1");
  EXPECT_EQ(devices[4].devicePath, "/user/head/camera/1");
  EXPECT_EQ(devices[4].deviceClass, "camera-sensor");
  EXPECT_THAT(StreamNames(devices[3]),
              ElementsAre("vive-head-camera-0-image", "vive-head-camera-0-pose", "vive-head-camera-0-state",
                          "vive-head-camera-0-exposure-time", "vive-head-camera-0-global-gain",
                          "vive-head-camera-0-stream-format", "vive-head-camera-0-frame-layout",
                          "vive-head-camera-0-compatibility-mode", "vive-head-camera-0-calibration"));
  // Camera 1's names are camera 0's names with the first "-0-" changed to "-1-", for example
  // vive-head-camera-0-pose becomes vive-head-camera-1-pose.
  for (std::size_t index = 0; index < devices[3].values.size(); ++index) {
    std::string renamed = devices[3].values[index].streamName;
    renamed.replace(renamed.find("-0-"), 3, "-1-");
    EXPECT_EQ(devices[4].values[index].streamName, renamed);
    // rfind with position 0 returns 0 only when the path starts with camera 1's input prefix.
    EXPECT_EQ(devices[4].values[index].path.rfind("/user/head/camera/1/input/", 0), 0U);
  }
  EXPECT_EQ(devices[3].values[0].payloadType, "ViveCameraFrame");
  EXPECT_EQ(devices[3].values[0].shape, "image2d");
}

TEST(ViveSourceDescriptor, FlatBindingsCarryTheSourceIdAndDeviceInDescriptorOrder) {
  const auto devices = BuildSourceDescriptor(CapabilitiesForBackend(BackendMode::Fake));
  const auto bindings = FlattenSourceBindings(devices);
  std::size_t next = 0;
  // Walks devices and values in lockstep with the flat list; at() throws if the list is short, and
  // the check after the loop catches extra entries.
  for (const auto& device : devices) {
    for (const auto& value : device.values) {
      const contracts::SourceBinding& binding = bindings.at(next++);
      EXPECT_EQ(binding.sourceId, "vive");
      EXPECT_EQ(binding.deviceDisplayName, device.displayName);
      EXPECT_EQ(binding.deviceClass, device.deviceClass);
      EXPECT_EQ(binding.devicePath, device.devicePath);
      EXPECT_EQ(binding.path, value.path);
      EXPECT_EQ(binding.streamName, value.streamName);
      EXPECT_EQ(binding.payloadType, value.payloadType);
    }
  }
  EXPECT_EQ(next, bindings.size());
  EXPECT_EQ(bindings.front().streamName, "vive-head-pose");
  // Eyes, face and lips close the list; face and lips share a device class.
  EXPECT_EQ(bindings.back().streamName, "vive-lips-expressions");
  EXPECT_EQ(bindings.back().deviceClass, "face-tracker");
  // The entry before the lips stream belongs to the face tracker, which shares the lips' device
  // class but has its own semantic.
  EXPECT_EQ(bindings[bindings.size() - 2].semantic, "face-tracking");
}

TEST(ViveSourceDescriptor, HapticSinks) {
  // Takes no capabilities, so the left and right sinks are the same for every backend.
  const auto sinks = BuildHapticSinkDescriptors();
  ASSERT_EQ(sinks.size(), 2U);
  // Each row lists sinkId, display name, device path, path and stream name, in the order that the
  // vector below assembles them.
  const std::vector<std::vector<std::string>> expected = {
      {"vive-haptics-left", "Left Controller", "/user/hand/left", "/user/hand/left/output/haptic", "vive-left-haptic"},
      {"vive-haptics-right", "Right Controller", "/user/hand/right", "/user/hand/right/output/haptic",
       "vive-right-haptic"},
  };
  for (std::size_t index = 0; index < sinks.size(); ++index) {
    const contracts::SinkBinding& sink = sinks[index];
    EXPECT_THAT(
        (std::vector<std::string>{sink.sinkId, sink.deviceDisplayName, sink.devicePath, sink.path, sink.streamName}),
        ElementsAreArray(expected[index]));
    EXPECT_EQ(sink.deviceClass, "vr-controller");
    EXPECT_EQ(sink.shape, "vibration");
    EXPECT_EQ(sink.semantic, "haptic");
    EXPECT_EQ(sink.payloadType, "HapticCommandValue");
  }
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
