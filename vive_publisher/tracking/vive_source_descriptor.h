#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contracts/bindings.h"
#include "contracts/descriptors.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher {

inline constexpr const char* kViveSourceId = "vive";
inline constexpr const char* kLeftHapticSinkId = "vive-haptics-left";
inline constexpr const char* kRightHapticSinkId = "vive-haptics-right";
inline constexpr const char* kHapticPayloadType = "HapticCommandValue";

// Headset, left and right controller, the head cameras in order, then eyes, face and lips when offered.
std::vector<contracts::SourceDeviceDescriptor> BuildSourceDescriptor(const TrackingCapabilities& capabilities);

contracts::SourceDeviceDescriptor BuildHeadsetDevice(const TrackingCapabilities& capabilities);
contracts::SourceDeviceDescriptor BuildHeadCameraDevice(std::int32_t cameraIndex);
contracts::SourceDeviceDescriptor BuildEyeTrackerDevice();
contracts::SourceDeviceDescriptor BuildFaceTrackerDevice();
contracts::SourceDeviceDescriptor BuildLipTrackerDevice();

// "/user/head/camera/<index>".
std::string HeadCameraDevicePath(std::int32_t cameraIndex);
// "vive-head-camera-<index>-<suffix>".
std::string HeadCameraStreamName(const std::string& suffix, std::int32_t cameraIndex);

// One binding of the source "vive" per value, in descriptor order.
std::vector<contracts::SourceBinding> FlattenSourceBindings(
    const std::vector<contracts::SourceDeviceDescriptor>& devices);

contracts::SinkBinding BuildHapticSinkDescriptor(std::string sinkId, std::string displayName, std::string devicePath,
                                                 std::string valuePath, std::string streamName,
                                                 std::string payloadType);
// Left first, right second.
std::vector<contracts::SinkBinding> BuildHapticSinkDescriptors();

}  // namespace nuvesta::distributed::vive_publisher
