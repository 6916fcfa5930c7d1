/*
 * Describes, as data, every device and value this publisher can offer: the headset, the two
 * controllers, one device per head camera, and eye, face and lip trackers when the runtime reports
 * them. Each value records an input path, a shape, a semantic, a stream name and the payload frame
 * type its samples travel in. BuildSourceDescriptor puts the devices together from
 * TrackingCapabilities. FlattenSourceBindings then turns them into one flat SourceBinding per
 * value under the source id "vive". The two controller haptic outputs are described separately, as
 * sink bindings whose device paths match the controllers' paths.
 */
#include "vive_publisher/tracking/vive_source_descriptor.h"

#include <utility>

#include "vive_publisher/tracking/stream_mapping.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::SourceDeviceDescriptor;
using contracts::SourceValueDescriptor;

// Payload-type names attached to each value. Values of the same kind share one name across
// devices: head, controller, camera and gaze poses all carry kPoseFrame, and every bool input
// carries kButtonFrame.
constexpr const char* kPoseFrame = "TrackedPoseFrame";
constexpr const char* kButtonFrame = "ButtonInputFrame";
constexpr const char* kScalarFrame = "ScalarInputFrame";
constexpr const char* kEnumFrame = "EnumInputFrame";
constexpr const char* kScalarSetFrame = "ScalarSetFrame";

// Pairs a headset value with the capability flag that decides whether it is listed. This lets
// BuildHeadsetDevice keep one fixed table order and skip the values the runtime does not offer.
struct OptionalValue {
  bool offered;
  SourceValueDescriptor value;
};

// For side "left" this yields device path "/user/hand/left" and values such as
// "/user/hand/left/input/grip/pose". Stream names come from MakeControllerStreamNames(side). The
// device has nine values, or ten with the aim pose.
SourceDeviceDescriptor BuildControllerDevice(const std::string& side, const std::string& displayName, bool aimPose) {
  const std::string devicePath = "/user/hand/" + side;
  const std::string input = devicePath + "/input/";
  const ControllerStreamNames names = MakeControllerStreamNames(side);
  // The device class "vr-controller" is the same class BuildHapticSinkDescriptor gives the haptic
  // sinks on these device paths.
  SourceDeviceDescriptor device{displayName, "vr-controller", devicePath, {}};
  device.values = {
      {input + "grip/pose", "pose3d", "grip-pose", names.gripPose, kPoseFrame},
      {input + "squeeze/click", "bool", "button", names.squeezeClick, kButtonFrame},
      {input + "menu/click", "bool", "button", names.menuClick, kButtonFrame},
      {input + "trigger/click", "bool", "button", names.triggerClick, kButtonFrame},
      {input + "trigger/value", "scalar", "trigger", names.triggerValue, kScalarFrame},
      {input + "trackpad/x", "scalar", "trackpad", names.trackpadX, kScalarFrame},
      {input + "trackpad/y", "scalar", "trackpad", names.trackpadY, kScalarFrame},
      {input + "trackpad/click", "bool", "trackpad", names.trackpadClick, kButtonFrame},
      {input + "trackpad/touch", "bool", "trackpad", names.trackpadTouch, kButtonFrame},
  };
  // Inserting at begin() + 1 shifts every later value back by one. The order becomes grip pose,
  // aim pose, squeeze click, and so on, so anything that counts positions must allow for this
  // flag.
  if (aimPose) {
    // Second, like the aim pose's envelope.
    device.values.insert(device.values.begin() + 1,
                         SourceValueDescriptor(input + "aim/pose", "pose3d", "aim-pose", names.aimPose, kPoseFrame));
  }
  return device;
}

}  // namespace

// An empty camera list still yields three devices. A camera index that appears twice yields two
// devices with the same path and the same stream names.
std::vector<SourceDeviceDescriptor> BuildSourceDescriptor(const TrackingCapabilities& capabilities) {
  std::vector<SourceDeviceDescriptor> devices;
  devices.push_back(BuildHeadsetDevice(capabilities));
  devices.push_back(BuildControllerDevice("left", "Left Controller", capabilities.aimPose));
  devices.push_back(BuildControllerDevice("right", "Right Controller", capabilities.aimPose));
  for (const std::int32_t cameraIndex : capabilities.cameras) {
    devices.push_back(BuildHeadCameraDevice(cameraIndex));
  }
  if (capabilities.eyes) {
    devices.push_back(BuildEyeTrackerDevice());
  }
  if (capabilities.face) {
    devices.push_back(BuildFaceTrackerDevice());
  }
  if (capabilities.lips) {
    devices.push_back(BuildLipTrackerDevice());
  }
  return devices;
}

// The head pose is always value zero. Gated values follow in table order, and only those whose
// flag is true. For example, with only batteryValue and ipd set, the values are pose, battery
// value, ipd.
SourceDeviceDescriptor BuildHeadsetDevice(const TrackingCapabilities& capabilities) {
  const std::vector<OptionalValue> gatedValues = {
      {capabilities.headPresence,
       {"/user/head/input/presence", "bool", "presence", "vive-head-presence", kButtonFrame}},
      {capabilities.batteryValue,
       {"/user/head/input/battery/value", "scalar", "battery", "vive-head-battery-value", kScalarFrame}},
      {capabilities.batteryCharging,
       {"/user/head/input/battery/charging", "bool", "charging", "vive-head-battery-charging", kButtonFrame}},
      {capabilities.displayFrequency,
       {"/user/head/input/display/frequency", "scalar", "display-frequency", "vive-head-display-frequency",
        kScalarFrame}},
      {capabilities.displayTimeSinceVsync,
       {"/user/head/input/display/time-since-vsync", "scalar", "display-latency", "vive-head-display-time-since-vsync",
        kScalarFrame}},
      {capabilities.displayVsyncToPhotons,
       {"/user/head/input/display/vsync-to-photons", "scalar", "display-latency", "vive-head-display-vsync-to-photons",
        kScalarFrame}},
      {capabilities.ipd, {"/user/head/input/ipd/value", "scalar", "ipd", "vive-head-ipd-value", kScalarFrame}},
  };
  SourceDeviceDescriptor device{"Vive Headset", "hmd", "/user/head", {}};
  device.values.emplace_back("/user/head/input/pose", "pose3d", "head-pose", kHeadPoseStreamName, kPoseFrame);
  for (const OptionalValue& gated : gatedValues) {
    if (gated.offered) {
      device.values.push_back(gated.value);
    }
  }
  return device;
}

// Every camera gets the same nine values. Paths and stream names are built from the index: index 1
// gives "/user/head/camera/1/input/image" and stream "vive-head-camera-1-image". Only the image
// value uses its own payload type, "ViveCameraFrame".
SourceDeviceDescriptor BuildHeadCameraDevice(std::int32_t cameraIndex) {
  struct CameraValue {
    const char* tail;
    const char* shape;
    const char* semantic;
    const char* suffix;
    const char* payloadType;
  };
  // A static table shared by every call. Its order is the order of the camera's values.
  static constexpr CameraValue kCameraValues[] = {
      {"/input/image", "image2d", "camera-frame", "image", "ViveCameraFrame"},
      {"/input/pose", "pose3d", "camera-pose", "pose", kPoseFrame},
      {"/input/state", "enum", "camera-state", "state", kEnumFrame},
      {"/input/exposure-time", "scalar", "camera-state", "exposure-time", kScalarFrame},
      {"/input/global-gain", "scalar", "camera-state", "global-gain", kScalarFrame},
      {"/input/stream-format", "enum", "camera-state", "stream-format", kEnumFrame},
      {"/input/frame-layout", "enum", "camera-state", "frame-layout", kEnumFrame},
      {"/input/compatibility-mode", "enum", "camera-state", "compatibility-mode", kEnumFrame},
      {"/input/calibration", "scalar-set", "camera-calibration", "calibration", kScalarSetFrame},
  };
  const std::string devicePath = HeadCameraDevicePath(cameraIndex);
  SourceDeviceDescriptor device{"Head Camera " + std::to_string(cameraIndex), "camera-sensor", devicePath, {}};
  for (const CameraValue& value : kCameraValues) {
    device.values.emplace_back(devicePath + value.tail, value.shape, value.semantic,
                               HeadCameraStreamName(value.suffix, cameraIndex), value.payloadType);
  }
  return device;
}

// These three devices take no capability input; the caller decides whether to include them. Face
// and lip trackers share the device class "face-tracker" but differ in path and stream.
SourceDeviceDescriptor BuildEyeTrackerDevice() {
  SourceDeviceDescriptor device{"Eyes", "eye-tracker", "/user/eyes", {}};
  device.values = {
      {"/user/eyes/input/combined/gaze/pose", "pose3d", "eye-gaze", "vive-eyes-combined-gaze-pose", kPoseFrame},
      {"/user/eyes/left/input/gaze/pose", "pose3d", "eye-gaze", "vive-eyes-left-gaze-pose", kPoseFrame},
      {"/user/eyes/right/input/gaze/pose", "pose3d", "eye-gaze", "vive-eyes-right-gaze-pose", kPoseFrame},
  };
  return device;
}

SourceDeviceDescriptor BuildFaceTrackerDevice() {
  SourceDeviceDescriptor device{"Face Tracker", "face-tracker", "/user/face", {}};
  device.values = {
      {"/user/face/input/expressions", "scalar-set", "face-tracking", "vive-face-expressions", kScalarSetFrame}};
  return device;
}

SourceDeviceDescriptor BuildLipTrackerDevice() {
  SourceDeviceDescriptor device{"Lip Tracker", "face-tracker", "/user/lips", {}};
  device.values = {
      {"/user/lips/input/expressions", "scalar-set", "lip-tracking", "vive-lips-expressions", kScalarSetFrame}};
  return device;
}

// Built with std::to_string, so the path carries the index exactly as passed, a negative one
// included.
std::string HeadCameraDevicePath(std::int32_t cameraIndex) {
  return "/user/head/camera/" + std::to_string(cameraIndex);
}

std::string HeadCameraStreamName(const std::string& suffix, std::int32_t cameraIndex) {
  return "vive-head-camera-" + std::to_string(cameraIndex) + "-" + suffix;
}

// Walks devices in order and then their values in order, copying the owning device's name, class
// and path into each binding. A device with no values contributes nothing, and an empty list gives
// an empty result.
std::vector<contracts::SourceBinding> FlattenSourceBindings(const std::vector<SourceDeviceDescriptor>& devices) {
  std::vector<contracts::SourceBinding> bindings;
  for (const SourceDeviceDescriptor& device : devices) {
    for (const SourceValueDescriptor& value : device.values) {
      bindings.emplace_back(kViveSourceId, device.displayName, device.deviceClass, device.devicePath, value.path,
                            value.shape, value.semantic, value.streamName, value.payloadType);
    }
  }
  return bindings;
}

// Only ids, names, paths, stream and payload type vary. Class "vr-controller", shape "vibration"
// and semantic "haptic" are fixed. The by-value parameters are moved into the binding.
contracts::SinkBinding BuildHapticSinkDescriptor(std::string sinkId, std::string displayName, std::string devicePath,
                                                 std::string valuePath, std::string streamName,
                                                 std::string payloadType) {
  return contracts::SinkBinding(std::move(sinkId), std::move(displayName), "vr-controller", std::move(devicePath),
                                std::move(valuePath), "vibration", "haptic", std::move(streamName),
                                std::move(payloadType));
}

// The device paths "/user/hand/left" and "/user/hand/right" equal those built by
// BuildControllerDevice, so each sink sits on its controller's device.
std::vector<contracts::SinkBinding> BuildHapticSinkDescriptors() {
  return {BuildHapticSinkDescriptor(kLeftHapticSinkId, "Left Controller", "/user/hand/left",
                                    "/user/hand/left/output/haptic", "vive-left-haptic", kHapticPayloadType),
          BuildHapticSinkDescriptor(kRightHapticSinkId, "Right Controller", "/user/hand/right",
                                    "/user/hand/right/output/haptic", "vive-right-haptic", kHapticPayloadType)};
}

}  // namespace nuvesta::distributed::vive_publisher
