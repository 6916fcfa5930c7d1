#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/descriptors.h"
#include "contracts/stream_envelope.h"
#include "contracts/tracking_frames.h"
#include "dtrack_publisher/controller/dtrack_sdk.h"

namespace nuvesta::distributed::dtrack_publisher {

// The pure functions that turn DTrack frames into the generic source "dtrack": samples, the device layout and
// tracking states, names, the source descriptor, the stream envelopes and the log lines. Every function that
// maps a family throws std::invalid_argument "unsupported DTrack family" for a value outside the enumeration.

inline constexpr const char* kDTrackSourceId = "dtrack";

// In the order the kit lists the families; the value is also the sort order.
enum class DTrackFamily : std::int32_t { Body = 0, Flystick = 1, MeasurementTool = 2, MeasurementRef = 3, Inertial = 4 };

// How far the columns of a reported rotation matrix may stray from unit length and from one another (and its
// determinant from 1) for it to count as a rotation. The controller's six-decimal output stays far below this.
inline constexpr double kDTrackRotationTolerance = 0.01;

struct DTrackPose {
  std::array<double, 3> position{};  // millimetres, as the kit reports them
  // Absent when the kit's matrix is not a rotation: the position still holds, the orientation does not.
  std::optional<contracts::Quaternion> orientation;
};

// Whether the column-wise matrix is orthonormal and right-handed within kDTrackRotationTolerance.
bool IsDTrackRotation(const DTrackRotation& rotation);

struct DTrackDeviceSample {
  DTrackFamily family = DTrackFamily::Body;
  std::int32_t id = 0;
  bool tracked = false;
  std::int32_t buttonCount = 0;  // filled whether or not the device is tracked
  std::int32_t axisCount = 0;
  std::optional<DTrackPose> pose;   // present exactly when tracked
  std::vector<std::int32_t> buttons;  // 0 or 1 each; only when tracked
  std::vector<double> axes;           // only when tracked
};

struct DTrackDeviceInfo {
  DTrackFamily family = DTrackFamily::Body;
  std::int32_t id = 0;
  std::int32_t buttonCount = 0;
  std::int32_t axisCount = 0;

  friend bool operator==(const DTrackDeviceInfo&, const DTrackDeviceInfo&) = default;
};

enum class DTrackDeviceStatus : std::int32_t { Tracked = 0, Untracked = 1 };

struct DTrackDeviceFrameState {
  DTrackFamily family = DTrackFamily::Body;
  std::int32_t id = 0;
  std::int32_t buttonCount = 0;
  std::int32_t axisCount = 0;
  DTrackDeviceStatus status = DTrackDeviceStatus::Untracked;

  friend bool operator==(const DTrackDeviceFrameState&, const DTrackDeviceFrameState&) = default;
};

// Every device of the kit's last frame, family by family (bodies, Flysticks, measurement tools, references,
// inertial bodies), each family by index.
std::vector<DTrackDeviceSample> SnapshotDTrackFrame(const DTrackSDK& sdk);
DTrackDeviceSample SampleDTrackFlystick(const DTrackFlystick& flystick);
DTrackDeviceSample SampleDTrackMeasurementTool(const DTrackMeasurementTool& tool);

// One entry per family and id (a device present twice keeps the later counts), sorted with DTrackDeviceLess.
std::vector<DTrackDeviceInfo> BuildDTrackDeviceLayout(const std::vector<DTrackDeviceSample>& samples);
// One state per sample, sorted with DTrackDeviceLess.
std::vector<DTrackDeviceFrameState> BuildDTrackFrameStates(const std::vector<DTrackDeviceSample>& samples);

// By family sort order, then by id as a signed number.
bool DTrackDeviceLess(DTrackFamily leftFamily, std::int32_t leftId, DTrackFamily rightFamily, std::int32_t rightId);
int DTrackFamilySortOrder(DTrackFamily family);

std::string DTrackFamilyToken(DTrackFamily family);
std::string DTrackDeviceDisplayName(DTrackFamily family, std::int32_t id);
std::string DTrackDevicePath(DTrackFamily family, std::int32_t id);
std::string DTrackDeviceRole(DTrackFamily family, std::int32_t id);
std::string DTrackPoseStreamName(DTrackFamily family, std::int32_t id);
std::string DTrackButtonValuePath(DTrackFamily family, std::int32_t id, std::int32_t index);
std::string DTrackButtonStreamName(DTrackFamily family, std::int32_t id, std::int32_t index);
std::string DTrackAxisValuePath(DTrackFamily family, std::int32_t id, std::int32_t index);
std::string DTrackAxisStreamName(DTrackFamily family, std::int32_t id, std::int32_t index);

std::vector<contracts::SourceDeviceDescriptor> BuildDTrackSourceDescriptor(std::vector<DTrackDeviceInfo> layout);

// Positions leave in metres; a device without a pose gives an untracked frame, a pose without an orientation a
// frame whose orientation is not valid.
contracts::StreamEnvelope BuildDTrackPoseEnvelope(std::int64_t frameId, const DTrackDeviceInfo& device,
                                                  const std::optional<DTrackPose>& pose);
contracts::StreamEnvelope BuildDTrackButtonEnvelope(std::int64_t frameId, const DTrackDeviceInfo& device,
                                                    std::int32_t index, bool isActive, bool pressed);
// A NaN or infinite value is published as 0.
contracts::StreamEnvelope BuildDTrackAxisEnvelope(std::int64_t frameId, const DTrackDeviceInfo& device,
                                                  std::int32_t index, bool isActive, double value);

// " buttons=<n>" and " axes=<n>" for the non-zero counts.
std::string DescribeDTrackDeviceCounts(const DTrackDeviceInfo& device);
std::string DescribeDTrackDeviceCounts(const DTrackDeviceFrameState& state);
std::string DescribeDTrackDescriptor(const std::vector<DTrackDeviceInfo>& layout);
// Throws std::invalid_argument "unsupported DTrack device status" for a status outside the enumeration.
std::string DescribeDTrackFrameStates(const std::vector<DTrackDeviceFrameState>& states);

}  // namespace nuvesta::distributed::dtrack_publisher
