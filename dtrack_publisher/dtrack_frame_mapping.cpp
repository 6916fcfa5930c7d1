#include "dtrack_publisher/dtrack_frame_mapping.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

constexpr const char* kBackend = "dtrack";
constexpr double kMillimetresPerMetre = 1000.0;

struct FamilyNames {
  const char* token;
  const char* displayWord;
};

const FamilyNames& NamesOf(DTrackFamily family) {
  static const FamilyNames kNames[] = {
      {"body", "Body"},
      {"flystick", "Flystick"},
      {"measurement-tool", "Measurement Tool"},
      {"measurement-ref", "Measurement Ref"},
      {"inertial", "Inertial"},
  };
  const auto index = static_cast<std::int32_t>(family);
  if (index < 0 || index >= static_cast<std::int32_t>(std::size(kNames))) {
    throw std::invalid_argument("unsupported DTrack family");
  }
  return kNames[index];
}

DTrackPose PoseOf(const DTrackLocation& location, const DTrackRotation& rotation) {
  if (!IsDTrackRotation(rotation)) {
    return DTrackPose{location, std::nullopt};
  }
  const DTrackQuaternion q = RotationToQuaternion(rotation);
  return DTrackPose{location, contracts::Quaternion{q.x, q.y, q.z, q.w}};
}

using Column = std::array<double, 3>;

Column ColumnOf(const DTrackRotation& rotation, std::size_t index) {
  return {rotation[3 * index], rotation[3 * index + 1], rotation[3 * index + 2]};
}

double Dot(const Column& a, const Column& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Column Cross(const Column& a, const Column& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

bool Near(double value, double expected) { return std::abs(value - expected) <= kDTrackRotationTolerance; }

// Bodies and measurement references: a pose and nothing else.
template <typename Record>
DTrackDeviceSample SamplePoseOnly(DTrackFamily family, const Record& record, bool tracked) {
  DTrackDeviceSample sample;
  sample.family = family;
  sample.id = record.id;
  sample.tracked = tracked;
  if (tracked) {
    sample.pose = PoseOf(record.location, record.rotation);
  }
  return sample;
}

template <std::size_t N>
std::vector<std::int32_t> PressedFlags(const std::array<std::int32_t, N>& states, std::int32_t count) {
  std::vector<std::int32_t> flags;
  flags.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    flags.push_back(states[static_cast<std::size_t>(i)] != 0 ? 1 : 0);
  }
  return flags;
}

// Counts never read past the kit's arrays, whatever a record claims.
template <std::size_t N>
std::int32_t Bounded(std::int32_t count) {
  return std::clamp<std::int32_t>(count, 0, static_cast<std::int32_t>(N));
}

template <typename Record, typename Sample>
void AppendFamily(int count, const Record* (DTrackSDK::*recordAt)(int) const, const DTrackSDK& sdk,
                  std::vector<DTrackDeviceSample>& samples, Sample sample) {
  for (int index = 0; index < count; ++index) {
    if (const Record* record = (sdk.*recordAt)(index)) {
      samples.push_back(sample(*record));
    }
  }
}

bool IsTracked(double quality) { return quality >= 0.0; }

template <typename Entry>
void SortDevices(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& left, const Entry& right) {
    return DTrackDeviceLess(left.family, left.id, right.family, right.id);
  });
}

std::string CountsText(std::int32_t buttonCount, std::int32_t axisCount) {
  std::string text;
  if (buttonCount > 0) {
    text += " buttons=" + std::to_string(buttonCount);
  }
  if (axisCount > 0) {
    text += " axes=" + std::to_string(axisCount);
  }
  return text;
}

std::string StatusWord(DTrackDeviceStatus status) {
  switch (status) {
    case DTrackDeviceStatus::Tracked:
      return "tracked";
    case DTrackDeviceStatus::Untracked:
      return "untracked";
  }
  throw std::invalid_argument("unsupported DTrack device status");
}

}  // namespace

bool IsDTrackRotation(const DTrackRotation& rotation) {
  const Column x = ColumnOf(rotation, 0);
  const Column y = ColumnOf(rotation, 1);
  const Column z = ColumnOf(rotation, 2);
  // A reflection has orthonormal columns too: the determinant tells it apart.
  return Near(Dot(x, x), 1.0) && Near(Dot(y, y), 1.0) && Near(Dot(z, z), 1.0) && Near(Dot(x, y), 0.0) &&
         Near(Dot(x, z), 0.0) && Near(Dot(y, z), 0.0) && Near(Dot(Cross(x, y), z), 1.0);
}

std::vector<DTrackDeviceSample> SnapshotDTrackFrame(const DTrackSDK& sdk) {
  std::vector<DTrackDeviceSample> samples;
  samples.reserve(static_cast<std::size_t>(sdk.BodyCount() + sdk.FlystickCount() + sdk.MeasurementToolCount() +
                                           sdk.MeasurementRefCount() + sdk.InertialBodyCount()));
  AppendFamily(sdk.BodyCount(), &DTrackSDK::Body, sdk, samples, [](const DTrackBody& body) {
    return SamplePoseOnly(DTrackFamily::Body, body, IsTracked(body.quality));
  });
  AppendFamily(sdk.FlystickCount(), &DTrackSDK::Flystick, sdk, samples, SampleDTrackFlystick);
  AppendFamily(sdk.MeasurementToolCount(), &DTrackSDK::MeasurementTool, sdk, samples, SampleDTrackMeasurementTool);
  AppendFamily(sdk.MeasurementRefCount(), &DTrackSDK::MeasurementRef, sdk, samples, [](const DTrackMeasurementRef& ref) {
    return SamplePoseOnly(DTrackFamily::MeasurementRef, ref, IsTracked(ref.quality));
  });
  AppendFamily(sdk.InertialBodyCount(), &DTrackSDK::InertialBody, sdk, samples, [](const DTrackInertialBody& body) {
    return SamplePoseOnly(DTrackFamily::Inertial, body, body.state > 0);
  });
  return samples;
}

DTrackDeviceSample SampleDTrackFlystick(const DTrackFlystick& flystick) {
  DTrackDeviceSample sample = SamplePoseOnly(DTrackFamily::Flystick, flystick, IsTracked(flystick.quality));
  sample.buttonCount = Bounded<kDTrackMaxFlystickButtons>(flystick.buttonCount);
  sample.axisCount = Bounded<kDTrackMaxFlystickJoysticks>(flystick.joystickCount);
  if (sample.tracked) {
    sample.buttons = PressedFlags(flystick.buttons, sample.buttonCount);
    sample.axes.assign(flystick.joysticks.begin(), flystick.joysticks.begin() + sample.axisCount);
  }
  return sample;
}

DTrackDeviceSample SampleDTrackMeasurementTool(const DTrackMeasurementTool& tool) {
  DTrackDeviceSample sample = SamplePoseOnly(DTrackFamily::MeasurementTool, tool, IsTracked(tool.quality));
  sample.buttonCount = Bounded<kDTrackMaxMeasurementToolButtons>(tool.buttonCount);
  if (sample.tracked) {
    sample.buttons = PressedFlags(tool.buttons, sample.buttonCount);
  }
  return sample;
}

std::vector<DTrackDeviceInfo> BuildDTrackDeviceLayout(const std::vector<DTrackDeviceSample>& samples) {
  std::vector<DTrackDeviceInfo> layout;
  layout.reserve(samples.size());
  for (const DTrackDeviceSample& sample : samples) {
    NamesOf(sample.family);
    const auto existing = std::find_if(layout.begin(), layout.end(), [&](const DTrackDeviceInfo& entry) {
      return entry.family == sample.family && entry.id == sample.id;
    });
    if (existing != layout.end()) {
      existing->buttonCount = sample.buttonCount;
      existing->axisCount = sample.axisCount;
    } else {
      layout.push_back(DTrackDeviceInfo{sample.family, sample.id, sample.buttonCount, sample.axisCount});
    }
  }
  SortDevices(layout);
  return layout;
}

std::vector<DTrackDeviceFrameState> BuildDTrackFrameStates(const std::vector<DTrackDeviceSample>& samples) {
  std::vector<DTrackDeviceFrameState> states;
  states.reserve(samples.size());
  for (const DTrackDeviceSample& sample : samples) {
    NamesOf(sample.family);
    states.push_back(DTrackDeviceFrameState{
        sample.family, sample.id, sample.buttonCount, sample.axisCount,
        sample.tracked ? DTrackDeviceStatus::Tracked : DTrackDeviceStatus::Untracked});
  }
  SortDevices(states);
  return states;
}

int DTrackFamilySortOrder(DTrackFamily family) {
  NamesOf(family);
  return static_cast<int>(family);
}

bool DTrackDeviceLess(DTrackFamily leftFamily, std::int32_t leftId, DTrackFamily rightFamily, std::int32_t rightId) {
  const int left = DTrackFamilySortOrder(leftFamily);
  const int right = DTrackFamilySortOrder(rightFamily);
  return left != right ? left < right : leftId < rightId;
}

std::string DTrackFamilyToken(DTrackFamily family) { return NamesOf(family).token; }

std::string DTrackDeviceDisplayName(DTrackFamily family, std::int32_t id) {
  return std::string(NamesOf(family).displayWord) + " " + std::to_string(id);
}

std::string DTrackDevicePath(DTrackFamily family, std::int32_t id) {
  return "/dtrack/" + DTrackFamilyToken(family) + "/" + std::to_string(id);
}

std::string DTrackDeviceRole(DTrackFamily family, std::int32_t id) {
  return DTrackFamilyToken(family) + "-" + std::to_string(id);
}

std::string DTrackPoseStreamName(DTrackFamily family, std::int32_t id) {
  return "dtrack-" + DTrackDeviceRole(family, id) + "-pose";
}

std::string DTrackButtonValuePath(DTrackFamily family, std::int32_t id, std::int32_t index) {
  return DTrackDevicePath(family, id) + "/input/button/" + std::to_string(index);
}

std::string DTrackButtonStreamName(DTrackFamily family, std::int32_t id, std::int32_t index) {
  return "dtrack-" + DTrackDeviceRole(family, id) + "-button-" + std::to_string(index);
}

std::string DTrackAxisValuePath(DTrackFamily family, std::int32_t id, std::int32_t index) {
  return DTrackDevicePath(family, id) + "/input/axis/" + std::to_string(index);
}

std::string DTrackAxisStreamName(DTrackFamily family, std::int32_t id, std::int32_t index) {
  return "dtrack-" + DTrackDeviceRole(family, id) + "-axis-" + std::to_string(index);
}

std::vector<contracts::SourceDeviceDescriptor> BuildDTrackSourceDescriptor(std::vector<DTrackDeviceInfo> layout) {
  SortDevices(layout);
  std::vector<contracts::SourceDeviceDescriptor> devices;
  devices.reserve(layout.size());
  for (const DTrackDeviceInfo& device : layout) {
    contracts::SourceDeviceDescriptor descriptor;
    descriptor.displayName = DTrackDeviceDisplayName(device.family, device.id);
    descriptor.deviceClass = "dtrack-" + DTrackFamilyToken(device.family);
    descriptor.devicePath = DTrackDevicePath(device.family, device.id);
    descriptor.values.reserve(static_cast<std::size_t>(1 + device.buttonCount + device.axisCount));
    descriptor.values.emplace_back(descriptor.devicePath + "/input/pose", "pose3d", "dtrack-pose",
                                   DTrackPoseStreamName(device.family, device.id), "TrackedPoseFrame");
    for (std::int32_t button = 0; button < device.buttonCount; ++button) {
      descriptor.values.emplace_back(DTrackButtonValuePath(device.family, device.id, button), "bool", "dtrack-button",
                                     DTrackButtonStreamName(device.family, device.id, button), "ButtonInputFrame");
    }
    for (std::int32_t axis = 0; axis < device.axisCount; ++axis) {
      descriptor.values.emplace_back(DTrackAxisValuePath(device.family, device.id, axis), "scalar", "dtrack-axis-1d",
                                     DTrackAxisStreamName(device.family, device.id, axis), "ScalarInputFrame");
    }
    devices.push_back(std::move(descriptor));
  }
  return devices;
}

contracts::StreamEnvelope BuildDTrackPoseEnvelope(std::int64_t frameId, const DTrackDeviceInfo& device,
                                                  const std::optional<DTrackPose>& pose) {
  contracts::TrackedPoseFrame frame(frameId, kBackend, DTrackDeviceRole(device.family, device.id),
                                    DTrackFamilyToken(device.family));
  if (pose) {
    frame.isTracked = true;
    frame.positionValid = true;
    frame.orientationValid = pose->orientation.has_value();
    frame.position = contracts::Vector3{pose->position[0] / kMillimetresPerMetre,
                                        pose->position[1] / kMillimetresPerMetre,
                                        pose->position[2] / kMillimetresPerMetre};
    frame.orientation = pose->orientation;
  }
  return contracts::MakeTrackedPoseFrameEnvelope(DTrackPoseStreamName(device.family, device.id), frame);
}

contracts::StreamEnvelope BuildDTrackButtonEnvelope(std::int64_t frameId, const DTrackDeviceInfo& device,
                                                    std::int32_t index, bool isActive, bool pressed) {
  return contracts::MakeButtonInputFrameEnvelope(
      DTrackButtonStreamName(device.family, device.id, index),
      contracts::ButtonInputFrame(frameId, kBackend, DTrackDeviceRole(device.family, device.id), isActive, pressed));
}

contracts::StreamEnvelope BuildDTrackAxisEnvelope(std::int64_t frameId, const DTrackDeviceInfo& device,
                                                  std::int32_t index, bool isActive, double value) {
  return contracts::MakeScalarInputFrameEnvelope(
      DTrackAxisStreamName(device.family, device.id, index),
      contracts::ScalarInputFrame(frameId, kBackend, DTrackDeviceRole(device.family, device.id), isActive, value));
}

std::string DescribeDTrackDeviceCounts(const DTrackDeviceInfo& device) {
  return CountsText(device.buttonCount, device.axisCount);
}

std::string DescribeDTrackDeviceCounts(const DTrackDeviceFrameState& state) {
  return CountsText(state.buttonCount, state.axisCount);
}

std::string DescribeDTrackDescriptor(const std::vector<DTrackDeviceInfo>& layout) {
  std::int64_t values = 0;
  for (const DTrackDeviceInfo& device : layout) {
    values += 1 + device.buttonCount + device.axisCount;
  }
  std::string text = std::string("DTrack descriptor: source=") + kDTrackSourceId +
                     " devices=" + std::to_string(layout.size()) + " values=" + std::to_string(values);
  if (layout.empty()) {
    return text + " (no enumerated devices yet)";
  }
  text += " [";
  for (std::size_t i = 0; i < layout.size(); ++i) {
    text += (i == 0 ? "" : ", ") + DTrackDeviceDisplayName(layout[i].family, layout[i].id) +
            DescribeDTrackDeviceCounts(layout[i]);
  }
  return text + "]";
}

std::string DescribeDTrackFrameStates(const std::vector<DTrackDeviceFrameState>& states) {
  std::string text = "DTrack frame states:";
  if (states.empty()) {
    return text + " no enumerated devices";
  }
  for (const DTrackDeviceFrameState& state : states) {
    text += ' ';
    text += DTrackDeviceDisplayName(state.family, state.id) + "=" + StatusWord(state.status) +
            DescribeDTrackDeviceCounts(state) + ";";
  }
  return text;
}

}  // namespace nuvesta::distributed::dtrack_publisher
