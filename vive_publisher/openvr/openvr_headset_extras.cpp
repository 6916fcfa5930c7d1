// The part of the OpenVR source that decides which headset values and whether head camera 0 are offered, and
// that turns them into extra envelopes on every poll.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "vive_publisher/openvr/openvr_tracking_source.h"
#include "vive_publisher/openvr/png_encoder.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::StreamEnvelope;
using openvr::CameraVideoStreamFrameHeader_t;
using openvr::EVRTrackedCameraError;
using openvr::HmdMatrix34_t;
using openvr::TrackedDevicePose_t;

// Every frame built in this file carries this backend name; every camera frame carries
// kCameraRole.
constexpr const char* kBackend = "openvr";
constexpr const char* kHeadsetRole = "headset";
constexpr const char* kCameraRole = "head-camera-0";
constexpr std::int32_t kCameraIndex = 0;
// Frame types 0 to 2 are probed, and ValidateCameraFrameType and FrameTypeName accept only these.
constexpr std::int32_t kFrameTypeCount = 3;
// Textures with more pixels than this are refused. Since 4 × 0x3fffffff = 0xFFFFFFFC is below
// 2^32, an accepted texture's RGBA byte count always fits the 32-bit bufferSize.
constexpr std::uint64_t kMaxTexturePixels = 0x3fffffff;
// The warm-up gives the camera two seconds to deliver a first frame, pausing 16 ms between rounds
// that try every candidate frame type.
constexpr std::chrono::seconds kWarmUp{2};
constexpr std::chrono::milliseconds kWarmUpPause{16};
// ProbeCamera compares warmupStatus with this word so that a stop is not overwritten by "timeout".
constexpr const char* kWarmUpStopped = "stopped";
// These near and far planes go to GetCameraProjection, so the projection entries in the
// calibration stream depend on them.
constexpr float kProjectionNear = 0.01f;
constexpr float kProjectionFar = 10.0f;

// Device properties of the headset.
constexpr std::int32_t kPropDeviceIsCharging = 1011;
constexpr std::int32_t kPropDeviceBatteryPercentage = 1012;
constexpr std::int32_t kPropContainsProximitySensor = 1025;
constexpr std::int32_t kPropHasCamera = 1030;
constexpr std::int32_t kPropNumCameras = 1039;
constexpr std::int32_t kPropCameraFrameLayout = 1040;
constexpr std::int32_t kPropReportsTimeSinceVsync = 2000;
constexpr std::int32_t kPropSecondsFromVsyncToPhotons = 2001;
constexpr std::int32_t kPropDisplayFrequency = 2002;
constexpr std::int32_t kPropUserIpdMeters = 2003;
constexpr std::int32_t kPropCameraToHeadTransform = 2016;
constexpr std::int32_t kPropCameraCompatibilityMode = 2033;
constexpr std::int32_t kPropCameraExposureTime = 2088;
constexpr std::int32_t kPropCameraGlobalGain = 2089;
constexpr std::int32_t kPropHasCameraComponent = 6004;
// The button id whose press in the headset's controller state counts as the headset being worn.
constexpr std::uint32_t kProximityButton = 31;

// This and the three readers below query the headset's device index. They return nullopt when
// there is no system or the call sets any nonzero error, so a caller can tell "unknown" apart from
// false or 0.
std::optional<bool> ReadBool(openvr::IVRSystem_026* system, std::int32_t property) {
  openvr::ETrackedPropertyError error = 0;
  if (system == nullptr) {
    return std::nullopt;
  }
  const bool value = system->GetBoolTrackedDeviceProperty(openvr::kHeadsetDeviceIndex, property, &error);
  return error == 0 ? std::optional<bool>(value) : std::nullopt;
}

std::optional<float> ReadFloat(openvr::IVRSystem_026* system, std::int32_t property) {
  openvr::ETrackedPropertyError error = 0;
  if (system == nullptr) {
    return std::nullopt;
  }
  const float value = system->GetFloatTrackedDeviceProperty(openvr::kHeadsetDeviceIndex, property, &error);
  return error == 0 ? std::optional<float>(value) : std::nullopt;
}

std::optional<std::int32_t> ReadInt32(openvr::IVRSystem_026* system, std::int32_t property) {
  openvr::ETrackedPropertyError error = 0;
  if (system == nullptr) {
    return std::nullopt;
  }
  const std::int32_t value = system->GetInt32TrackedDeviceProperty(openvr::kHeadsetDeviceIndex, property, &error);
  return error == 0 ? std::optional<std::int32_t>(value) : std::nullopt;
}

std::optional<HmdMatrix34_t> ReadMatrix(openvr::IVRSystem_026* system, std::int32_t property) {
  openvr::ETrackedPropertyError error = 0;
  if (system == nullptr) {
    return std::nullopt;
  }
  const HmdMatrix34_t value = system->GetMatrix34TrackedDeviceProperty(openvr::kHeadsetDeviceIndex, property, &error);
  return error == 0 ? std::optional<HmdMatrix34_t>(value) : std::nullopt;
}

// isActive carries whether the value could be read; when it is false the value is only a
// placeholder.
contracts::ButtonInputFrame Button(std::int64_t frameId, const char* role, bool isActive, bool value) {
  return contracts::ButtonInputFrame(frameId, kBackend, role, isActive, value);
}

contracts::ScalarInputFrame Scalar(std::int64_t frameId, const char* role, bool isActive, double value) {
  return contracts::ScalarInputFrame(frameId, kBackend, role, isActive, value);
}

// Always uses the camera role, because every enum stream in this file belongs to head camera 0.
contracts::EnumInputFrame Enum(std::int64_t frameId, bool isActive, std::string value) {
  return contracts::EnumInputFrame(frameId, kBackend, kCameraRole, isActive, std::move(value));
}

// A failed read still produces a frame every poll: for example, an unreadable battery gives
// isActive false and value 0 instead of dropping the stream.
StreamEnvelope ScalarEnvelope(const std::string& stream, std::int64_t frameId, const char* role,
                              const std::optional<float>& value) {
  return contracts::MakeScalarInputFrameEnvelope(stream, Scalar(frameId, role, value.has_value(), value.value_or(0)));
}

std::string CameraStream(const char* suffix) { return HeadCameraStreamName(suffix, kCameraIndex); }

// Numbers that reach the wire must be finite; calibration has no per-value flag, so a broken one reads 0.
double FiniteOrZero(float value) { return std::isfinite(value) ? value : 0.0; }

// The bytes a width × height RGBA texture needs; saturates past 2^62 pixels, which no limit lets through anyway.
std::uint64_t RgbaBytes(std::uint32_t width, std::uint32_t height) {
  // Multiplying in 64 bits keeps the product of two 32-bit sizes from wrapping; the comparison
  // with max/4 keeps ×4 from wrapping.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return pixels > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : pixels * 4;
}

// The size a frame type offers: the frame size, else the texture size as RGBA, each within the buffer limit. A
// size answered without error but over the limit is kept for the report, which says why the type is not usable.
CameraFrameTypeProbe ProbeFrameType(openvr::IVRTrackedCamera_006& camera, std::int32_t frameType) {
  CameraFrameTypeProbe probe;
  probe.frameType = frameType;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bufferSize = 0;
  // The frame size counts as answered only with no error and a nonzero width and height; a zero
  // buffer size still sends the probe on to the texture path.
  probe.frameSizeResult =
      camera.GetCameraFrameSize(openvr::kHeadsetDeviceIndex, frameType, &width, &height, &bufferSize);
  const bool frameSizeAnswered = probe.frameSizeResult == openvr::kCameraErrorNone && width > 0 && height > 0;
  // The reported buffer size is used as is, and sizeSource keeps its default value.
  if (frameSizeAnswered && bufferSize > 0 && bufferSize <= kMaxCameraFrameBufferBytes) {
    probe.usable = true;
    probe.width = width;
    probe.height = height;
    probe.bufferSize = bufferSize;
    return probe;
  }
  // The refused size is remembered only for the report. The texture path is still tried and may
  // make the type usable.
  if (frameSizeAnswered && bufferSize > kMaxCameraFrameBufferBytes) {
    probe.frameSizeRefusedBytes = bufferSize;
  }
  // The failed call may have written to width and height, so they are cleared before the texture
  // query fills them.
  width = 0;
  height = 0;
  openvr::VRTextureBounds_t bounds{};
  probe.textureSizeResult =
      camera.GetVideoStreamTextureSize(openvr::kHeadsetDeviceIndex, frameType, &bounds, &width, &height);
  // textureSizeResult is set only on this path, so the report prints "not-attempted" for types
  // already sized by the frame-size call.
  if (*probe.textureSizeResult != openvr::kCameraErrorNone || width == 0 || height == 0) {
    return probe;
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t bytes = RgbaBytes(width, height);
  // Example: 1920×1080 is 2,073,600 pixels, or 8,294,400 bytes; that size is usable only if it is
  // within kMaxCameraFrameBufferBytes.
  if (pixels > kMaxTexturePixels || bytes > kMaxCameraFrameBufferBytes) {
    probe.textureSizeRefusedBytes = bytes;
    return probe;
  }
  probe.usable = true;
  probe.width = width;
  probe.height = height;
  // The cast keeps the value, because the pixel limit above bounds bytes by 0xFFFFFFFC.
  probe.bufferSize = static_cast<std::uint32_t>(bytes);
  probe.sizeSource = "texture-size";
  return probe;
}

// Only probes passing this check take part in the warm-up and in selection.
bool HasSizes(const CameraFrameTypeProbe& probe) {
  return probe.usable && probe.width > 0 && probe.height > 0 && probe.bufferSize > 0;
}

CameraFrameSize SizeOf(const CameraFrameTypeProbe& probe) {
  return {probe.frameType, probe.usable, probe.width, probe.height, probe.bufferSize};
}

std::string Decimal(std::uint64_t value) { return std::to_string(value); }

// A size call's result for the report: a size over the buffer limit says so, with the bytes it needed and the
// limit, rather than the call's own "none".
std::string SizeVerdict(const std::string& key, EVRTrackedCameraError result, std::uint64_t refusedBytes) {
  // A refusedBytes of 0 means nothing was refused, so the call's own error name is shown;
  // otherwise the line reads, for example, "too-large frameSizeBytes=<needed> limitBytes=<limit>".
  if (refusedBytes == 0) {
    return TrackedCameraErrorName(result);
  }
  return "too-large " + key + "Bytes=" + Decimal(refusedBytes) + " limitBytes=" + Decimal(kMaxCameraFrameBufferBytes);
}

}  // namespace

// The lock keeps a poll from reading capabilities or camera state while they are rebuilt. The
// headset flags must come first, because they replace capabilities_ wholesale; the camera probe
// then decides whether camera 0 is added.
CameraProbeReport OpenVrTrackingSource::ProbeCapabilities() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ProbeHeadsetFlags();
  CameraProbeReport report;
  ProbeCamera(report);
  PrintCameraProbeReport(report, diagnoseCamera_);
  return report;
}

// Each headset value is offered only if its property can be read now. Presence and
// time-since-vsync also need the property's value to be true, not merely readable.
void OpenVrTrackingSource::ProbeHeadsetFlags() {
  capabilities_ = CapabilitiesForBackend(BackendMode::OpenVr);
  const std::optional<bool> proximity = ReadBool(system_, kPropContainsProximitySensor);
  capabilities_.headPresence = proximity.value_or(false);
  capabilities_.batteryValue = ReadFloat(system_, kPropDeviceBatteryPercentage).has_value();
  capabilities_.batteryCharging = ReadBool(system_, kPropDeviceIsCharging).has_value();
  capabilities_.displayFrequency = ReadFloat(system_, kPropDisplayFrequency).has_value();
  capabilities_.displayTimeSinceVsync = ReadBool(system_, kPropReportsTimeSinceVsync).value_or(false);
  capabilities_.displayVsyncToPhotons = ReadFloat(system_, kPropSecondsFromVsyncToPhotons).has_value();
  capabilities_.ipd = ReadFloat(system_, kPropUserIpdMeters).has_value();

  // The controller state is read here only for the diagnostic line; whether presence is advertised
  // depends on the proximity property alone.
  openvr::VRControllerState_t state{};
  const bool stateRead =
      system_ != nullptr && system_->GetControllerState(openvr::kHeadsetDeviceIndex, &state, sizeof state);
  std::cerr << PrintPresenceDiagnostics(ApplicationTypeName(applicationType_),
                                        {proximity.value_or(false), proximity.has_value(), stateRead,
                                         capabilities_.headPresence})
            << std::endl;
}

// The previous selection and any held frame are cleared first, so every early return leaves the
// camera unadvertised.
void OpenVrTrackingSource::ProbeCamera(CameraProbeReport& report) {
  capabilities_.cameras.clear();
  selectedFrameType_ = 0;
  selectedWidth_ = 0;
  selectedHeight_ = 0;
  selectedBufferSize_ = 0;
  capturedFrame_.reset();
  report.applicationType = applicationType_;
  report.hasCameraProperty = ReadBool(system_, kPropHasCamera);
  report.numCameras = ReadInt32(system_, kPropNumCameras);
  report.hasCameraComponent = ReadBool(system_, kPropHasCameraComponent);
  openvr::EVRInitError interfaceError = 0;
  // The camera interface is looked for only when a system interface exists.
  camera_ = system_ != nullptr ? openvr::FindTrackedCameraInterface(&interfaceError) : nullptr;
  report.cameraInterfacePresent = camera_ != nullptr;
  if (camera_ != nullptr) {
    bool hasCamera = false;
    report.hasCameraCallResult = camera_->HasCamera(openvr::kHeadsetDeviceIndex, &hasCamera);
    if (report.hasCameraCallResult == openvr::kCameraErrorNone) {
      report.hasCameraCallSucceeded = true;
      report.trackedCameraPresent = hasCamera;
    }
  }
  // Any one of the four signals is enough to go on and acquire the stream; see IsCameraCandidate.
  if (!IsCameraCandidate(report)) {
    return;
  }
  cameraHandle_ = 0;
  report.acquireResult = camera_ != nullptr
                             ? camera_->AcquireVideoStreamingService(openvr::kHeadsetDeviceIndex, &cameraHandle_)
                             : openvr::kCameraErrorOperationFailed;
  // A zero handle counts as failure even when no error was reported; clearing it keeps polls from
  // reading a stream that was never acquired.
  if (*report.acquireResult != openvr::kCameraErrorNone || cameraHandle_ == 0) {
    cameraHandle_ = 0;
    return;
  }
  report.acquired = true;
  std::vector<CameraFrameTypeProbe*> candidates;
  report.frameTypeProbes.reserve(kFrameTypeCount);
  // All probes are pushed before any pointer into frameTypeProbes is taken. Growing the vector
  // later could move its elements and leave the candidate pointers dangling.
  for (std::int32_t frameType = 0; frameType < kFrameTypeCount; ++frameType) {
    report.frameTypeProbes.push_back(ProbeFrameType(*camera_, frameType));
  }
  for (CameraFrameTypeProbe& probe : report.frameTypeProbes) {
    if (HasSizes(probe)) {
      candidates.push_back(&probe);
    }
  }
  WarmUpCamera(report, candidates);
  report.firstFrameStatus = SummarizeCameraProbe(report.frameTypeProbes);
  // The warm-up stops at its first good frame, so at most one probe has gotFrame set, and that
  // probe is the one chosen.
  const auto selected = std::find_if(report.frameTypeProbes.begin(), report.frameTypeProbes.end(),
                                     [](const CameraFrameTypeProbe& probe) { return HasSizes(probe) && probe.gotFrame; });
  // The camera is advertised only when the warm-up frame is still held, so the first poll has an
  // image ready to send.
  if (report.firstFrame && selected != report.frameTypeProbes.end() && capturedFrame_) {
    selectedFrameType_ = ValidateCameraFrameType(selected->frameType);
    selectedWidth_ = selected->width;
    selectedHeight_ = selected->height;
    selectedBufferSize_ = selected->bufferSize;
    report.advertised = true;
    capabilities_.cameras = {kCameraIndex};
    return;
  }
  // A first frame with no matching probe or held frame is reported as an invalid header.
  if (report.firstFrame) {
    report.warmupStatus = "invalid-header";
    report.firstFrameStatus = "invalid-header";
  } else if (report.warmupStatus != kWarmUpStopped) {
    report.warmupStatus = candidates.empty() ? "no-usable-frame-size" : "timeout";
  }
  // On every path that does not advertise, the streaming service is released and the handle
  // cleared, so the camera is not left held.
  capturedFrame_.reset();
  camera_->ReleaseVideoStreamingService(cameraHandle_);
  cameraHandle_ = 0;
}

// One buffer, sized for the largest candidate, is shared by every attempt. Each round tries the
// candidates in frame-type order, and each passes its own bufferSize.
void OpenVrTrackingSource::WarmUpCamera(CameraProbeReport& report, std::vector<CameraFrameTypeProbe*>& candidates) {
  if (candidates.empty()) {
    return;
  }
  report.warmupStatus = "warming";
  std::uint32_t largest = 0;
  for (const CameraFrameTypeProbe* probe : candidates) {
    largest = std::max(largest, probe->bufferSize);
  }
  std::vector<std::uint8_t> buffer(largest, 0);
  const auto deadline = waits_.clock->Now() + kWarmUp;
  // The loop ends at the two-second deadline or once any candidate yields a valid frame.
  while (waits_.clock->Now() < deadline && !report.firstFrame) {
    for (CameraFrameTypeProbe* probe : candidates) {
      CameraVideoStreamFrameHeader_t header{};
      const EVRTrackedCameraError result = camera_->GetVideoStreamFrameBuffer(
          cameraHandle_, probe->frameType, buffer.data(), probe->bufferSize, &header, sizeof header);
      // No frame yet reads "waiting"; other errors keep their error name, and a frame whose header
      // does not fit reads "invalid-header".
      if (result == openvr::kCameraErrorNoFrameAvailable) {
        probe->firstFrameStatus = "waiting";
      } else if (result != openvr::kCameraErrorNone) {
        probe->firstFrameStatus = TrackedCameraErrorName(result);
      } else if (!FitsRgbaFrame(header, probe->bufferSize)) {
        probe->firstFrameStatus = "invalid-header";
      } else {
        probe->firstFrameStatus = "ok";
        probe->gotFrame = true;
        report.firstFrame = true;
        report.firstFrameStatus = "ok";
        report.warmupStatus = "ok";
        report.selected = SizeOf(*probe);
        // The warm-up buffer becomes the captured frame: shrinking keeps its memory, so nothing is copied.
        buffer.resize(probe->bufferSize);
        capturedFrame_ = CapturedCameraFrame{SizeOf(*probe), header, std::move(buffer)};
        break;
      }
    }
    // After a success or at the deadline, the sleep is skipped; continue re-tests the loop
    // condition, which then ends the loop.
    const auto now = waits_.clock->Now();
    if (report.firstFrame || now >= deadline) {
      continue;
    }
    // A stop ends the warm-up at the next pause: with the scene retry it could otherwise hold up the stop for
    // several seconds.
    if (waits_.stopRequested()) {
      report.warmupStatus = kWarmUpStopped;
      return;
    }
    // The pause never overshoots the deadline: with 5 ms left, the sleep lasts 5 ms, not 16.
    waits_.sleep(std::min<std::chrono::nanoseconds>(kWarmUpPause, deadline - now));
  }
}

// Headset values come first, then the camera streams, which are added only when ProbeCamera
// advertised camera 0. The headset's entry in the pose array gives the camera its pose.
std::vector<StreamEnvelope> OpenVrTrackingSource::CollectHeadsetExtras(
    std::int64_t frameId, const OpenVrPoseArray& poses, const std::optional<openvr::VRControllerState_t>& headsetState) {
  std::vector<StreamEnvelope> extras;
  AppendHeadsetValues(extras, frameId, headsetState);
  if (!capabilities_.cameras.empty()) {
    AppendCameraEnvelopes(extras, frameId, poses[openvr::kHeadsetDeviceIndex]);
  }
  return extras;
}

// Which streams appear is fixed at probe time, and their values are read again on every poll. A
// read that fails later gives an inactive frame, so the set of streams never changes between
// polls.
void OpenVrTrackingSource::AppendHeadsetValues(std::vector<StreamEnvelope>& extras, std::int64_t frameId,
                                               const std::optional<openvr::VRControllerState_t>& headsetState) {
  if (capabilities_.headPresence) {
    // Without a headset controller state, the frame is inactive and reads "not present".
    const bool present = headsetState.has_value() && IsButtonPressed(*headsetState, kProximityButton);
    extras.push_back(contracts::MakeButtonInputFrameEnvelope(
        "vive-head-presence", Button(frameId, kHeadsetRole, headsetState.has_value(), present)));
  }
  if (capabilities_.batteryValue) {
    extras.push_back(ScalarEnvelope("vive-head-battery-value", frameId, kHeadsetRole,
                                    ReadFloat(system_, kPropDeviceBatteryPercentage)));
  }
  if (capabilities_.batteryCharging) {
    const std::optional<bool> charging = ReadBool(system_, kPropDeviceIsCharging);
    extras.push_back(contracts::MakeButtonInputFrameEnvelope(
        "vive-head-battery-charging", Button(frameId, kHeadsetRole, charging.has_value(), charging.value_or(false))));
  }
  if (capabilities_.displayFrequency) {
    extras.push_back(ScalarEnvelope("vive-head-display-frequency", frameId, kHeadsetRole,
                                    ReadFloat(system_, kPropDisplayFrequency)));
  }
  if (capabilities_.displayTimeSinceVsync) {
    float seconds = 0;
    std::uint64_t frameCounter = 0;
    // A false return from the vsync query gives an inactive frame with value 0.
    const bool read = system_->GetTimeSinceLastVsync(&seconds, &frameCounter);
    extras.push_back(ScalarEnvelope("vive-head-display-time-since-vsync", frameId, kHeadsetRole,
                                    read ? std::optional<float>(seconds) : std::nullopt));
  }
  if (capabilities_.displayVsyncToPhotons) {
    extras.push_back(ScalarEnvelope("vive-head-display-vsync-to-photons", frameId, kHeadsetRole,
                                    ReadFloat(system_, kPropSecondsFromVsyncToPhotons)));
  }
  if (capabilities_.ipd) {
    extras.push_back(
        ScalarEnvelope("vive-head-ipd-value", frameId, kHeadsetRole, ReadFloat(system_, kPropUserIpdMeters)));
  }
}

// The pose, state, exposure, gain, format, layout, compatibility and calibration envelopes are
// sent on every poll; the image follows only when a valid frame was read.
void OpenVrTrackingSource::AppendCameraEnvelopes(std::vector<StreamEnvelope>& extras, std::int64_t frameId,
                                                 const TrackedDevicePose_t& headsetPose) {
  extras.push_back(contracts::MakeTrackedPoseFrameEnvelope(
      CameraStream("pose"),
      MakeHeadCameraPoseFrame(frameId, headsetPose, ReadMatrix(system_, kPropCameraToHeadTransform))));
  const std::optional<std::int32_t> layout = ReadInt32(system_, kPropCameraFrameLayout);
  const std::optional<std::int32_t> compatibilityMode = ReadInt32(system_, kPropCameraCompatibilityMode);
  const std::optional<float> exposure = ReadFloat(system_, kPropCameraExposureTime);
  const std::optional<float> gain = ReadFloat(system_, kPropCameraGlobalGain);

  CameraVideoStreamFrameHeader_t header{};
  EVRTrackedCameraError result = openvr::kCameraErrorOperationFailed;
  // The first poll after probing sends the warm-up frame, moved into frameBuffer_. Later polls
  // read fresh frames into frameBuffer_, which is kept between calls.
  if (capturedFrame_) {
    header = capturedFrame_->header;
    frameBuffer_ = std::move(capturedFrame_->bytes);
    capturedFrame_.reset();
    result = openvr::kCameraErrorNone;
  } else if (camera_ != nullptr && cameraHandle_ != 0) {
    // The buffer is resized each poll, because the moved-in warm-up buffer or an earlier read may
    // have left it at another size.
    frameBuffer_.resize(selectedBufferSize_);
    result = camera_->GetVideoStreamFrameBuffer(cameraHandle_, selectedFrameType_, frameBuffer_.data(),
                                                selectedBufferSize_, &header, sizeof header);
  }
  const std::string layoutName = layout ? FrameLayoutName(*layout) : "unknown";
  extras.push_back(
      contracts::MakeEnumInputFrameEnvelope(CameraStream("state"), Enum(frameId, true, StreamingStateName(result))));
  extras.push_back(ScalarEnvelope(CameraStream("exposure-time"), frameId, kCameraRole, exposure));
  extras.push_back(ScalarEnvelope(CameraStream("global-gain"), frameId, kCameraRole, gain));
  // "rgba8" describes the raw frame read from the camera; the image envelope still carries it
  // PNG-encoded.
  extras.push_back(contracts::MakeEnumInputFrameEnvelope(CameraStream("stream-format"), Enum(frameId, true, "rgba8")));
  extras.push_back(contracts::MakeEnumInputFrameEnvelope(CameraStream("frame-layout"),
                                                         Enum(frameId, layout.has_value(), layoutName)));
  extras.push_back(contracts::MakeEnumInputFrameEnvelope(
      CameraStream("compatibility-mode"),
      Enum(frameId, compatibilityMode.has_value(),
           compatibilityMode ? std::to_string(*compatibilityMode) : std::string("unknown"))));

  openvr::HmdVector2_t focalLength{};
  openvr::HmdVector2_t center{};
  openvr::HmdMatrix44_t projection{};
  const bool haveCamera = camera_ != nullptr;
  const EVRTrackedCameraError intrinsicsResult =
      haveCamera ? camera_->GetCameraIntrinsics(openvr::kHeadsetDeviceIndex, kCameraIndex, selectedFrameType_,
                                                &focalLength, &center)
                 : openvr::kCameraErrorOperationFailed;
  const EVRTrackedCameraError projectionResult =
      haveCamera ? camera_->GetCameraProjection(openvr::kHeadsetDeviceIndex, kCameraIndex, selectedFrameType_,
                                                kProjectionNear, kProjectionFar, &projection)
                 : openvr::kCameraErrorOperationFailed;
  extras.push_back(contracts::MakeScalarSetFrameEnvelope(
      CameraStream("calibration"),
      contracts::ScalarSetFrame(frameId, kBackend, kCameraRole, intrinsicsResult == 0 || projectionResult == 0,
                                {{"focalLengthX", FiniteOrZero(focalLength.v[0])},
                                 {"focalLengthY", FiniteOrZero(focalLength.v[1])},
                                 {"centerX", FiniteOrZero(center.v[0])},
                                 {"centerY", FiniteOrZero(center.v[1])},
                                 {"projection00", FiniteOrZero(projection.m[0][0])},
                                 {"projection11", FiniteOrZero(projection.m[1][1])},
                                 {"projection20", FiniteOrZero(projection.m[2][0])},
                                 {"projection21", FiniteOrZero(projection.m[2][1])}},
                                {})));

  // The state stream already reports why a frame failed; the image is sent only for a successful
  // read whose header fits the buffer.
  if (result != openvr::kCameraErrorNone || !FitsRgbaFrame(header, frameBuffer_.size())) {
    return;
  }
  Json::Value metadata(Json::objectValue);
  metadata["frameId"] = Json::Int64(frameId);
  metadata["backend"] = kBackend;
  metadata["deviceRole"] = kCameraRole;
  metadata["cameraIndex"] = kCameraIndex;
  metadata["width"] = header.nWidth;
  metadata["height"] = header.nHeight;
  metadata["frameSequence"] = header.nFrameSequence;
  metadata["bytesPerPixel"] = header.nBytesPerPixel;
  metadata["streamFormat"] = "rgba8";
  metadata["frameLayout"] = layoutName;
  // FitsRgbaFrame has checked 4 bytes per pixel and width·height·4 within the buffer, so each row
  // is width·4 bytes.
  std::vector<std::uint8_t> png =
      EncodeRgbaPng(frameBuffer_.data(), header.nWidth, header.nHeight, header.nWidth * header.nBytesPerPixel);
  extras.push_back(contracts::MakeViveCameraFrameEnvelope(CameraStream("image"), std::move(png), metadata));
}

contracts::TrackedPoseFrame MakeHeadCameraPoseFrame(std::int64_t frameId,
                                                    const std::optional<TrackedDevicePose_t>& headsetPose,
                                                    const std::optional<HmdMatrix34_t>& cameraToHead) {
  // Without a connected, valid headset pose and the camera-to-head transform, the camera pose
  // frame is empty apart from its role and kind.
  if (!headsetPose || !headsetPose->bDeviceIsConnected || !headsetPose->bPoseIsValid || !cameraToHead) {
    return contracts::TrackedPoseFrame(frameId, kBackend, kCameraRole, "camera");
  }
  // The loops compute H·C for two 3x4 rigid transforms: rotation H_r·C_r and translation H_r·c_t +
  // h_t. The copy of the headset pose keeps its validity flags and velocities.
  const HmdMatrix34_t& h = headsetPose->mDeviceToAbsoluteTracking;
  const HmdMatrix34_t& c = *cameraToHead;
  TrackedDevicePose_t cameraPose = *headsetPose;
  HmdMatrix34_t& composed = cameraPose.mDeviceToAbsoluteTracking;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      // Starting column 3 at H's translation stands for C's implied bottom row (0 0 0 1).
      float sum = column == 3 ? h.m[row][3] : 0.0f;
      for (int k = 0; k < 3; ++k) {
        sum += h.m[row][k] * c.m[k][column];
      }
      composed.m[row][column] = sum;
    }
  }
  return MakeOpenVrHeadFrame(frameId, kCameraRole, "camera", cameraPose);
}

// The hasCamera call counts only if it succeeded and answered yes; a property that cannot be read
// counts as no.
bool IsCameraCandidate(const CameraProbeReport& report) {
  return report.hasCameraProperty.value_or(false) || report.numCameras.value_or(0) > 0 ||
         report.hasCameraComponent.value_or(false) ||
         (report.cameraInterfacePresent && report.hasCameraCallSucceeded && report.trackedCameraPresent.value_or(false));
}

// Example: 640×480 needs 1,228,800 bytes. The header must report exactly 4 bytes per pixel, and
// the 64-bit product keeps large sizes from wrapping.
bool FitsRgbaFrame(const CameraVideoStreamFrameHeader_t& header, std::uint64_t bufferSize) {
  const std::uint64_t bytes = std::uint64_t{header.nWidth} * header.nHeight * 4;
  return header.nWidth > 0 && header.nHeight > 0 && header.nBytesPerPixel == 4 && bytes > 0 && bytes <= bufferSize;
}

// Throws for anything outside 0 to 2; ProbeCamera passes only types that came from its own probe
// loop.
std::int32_t ValidateCameraFrameType(std::int32_t frameType) {
  if (frameType < 0 || frameType >= kFrameTypeCount) {
    throw std::invalid_argument("unsupported OpenVR tracked camera frame type");
  }
  return frameType;
}

// Throws for an unlisted type, so formatting a report whose probes hold another type throws too.
std::string FrameTypeName(std::int32_t frameType) {
  switch (frameType) {
    case 0:
      return "distorted";
    case 1:
      return "undistorted";
    case 2:
      return "maximum-undistorted";
    default:
      throw std::invalid_argument("unsupported OpenVR camera probe frame type");
  }
}

// Unlisted codes map to "unknown-error" rather than throwing.
std::string TrackedCameraErrorName(EVRTrackedCameraError error) {
  switch (error) {
    case 0:
      return "none";
    case 100:
      return "operation-failed";
    case 101:
      return "invalid-handle";
    case 102:
      return "invalid-frame-header-version";
    case 103:
      return "out-of-handles";
    case 104:
      return "ipc-failure";
    case 105:
      return "not-supported-for-this-device";
    case 106:
      return "shared-memory-failure";
    case 107:
      return "frame-buffering-failure";
    case 108:
      return "stream-setup-failure";
    case 113:
      return "no-frame-available";
    case 114:
      return "invalid-argument";
    case 115:
      return "invalid-frame-buffer-size";
    default:
      return "unknown-error";
  }
}

// With bit 0x2 clear the layout is mono, whatever other bits are set. Otherwise 0x10 takes
// precedence over 0x20: 0x32 gives stereo-vertical, 0x22 stereo-horizontal, 0x02 stereo.
std::string FrameLayoutName(std::int32_t layoutBits) {
  if ((layoutBits & 0x2) == 0) {
    return "mono";
  }
  if ((layoutBits & 0x10) != 0) {
    return "stereo-vertical";
  }
  if ((layoutBits & 0x20) != 0) {
    return "stereo-horizontal";
  }
  return "stereo";
}

// "No frame available" reads "waiting", the same word the warm-up uses.
std::string StreamingStateName(EVRTrackedCameraError error) {
  if (error == openvr::kCameraErrorNone) {
    return "streaming";
  }
  if (error == openvr::kCameraErrorNoFrameAvailable) {
    return "waiting";
  }
  return TrackedCameraErrorName(error);
}

std::string TriStateName(const std::optional<bool>& value) {
  if (!value) {
    return "unknown";
  }
  return *value ? "true" : "false";
}

// Probes are scanned in frame-type order. A frame or an invalid header returns at once. Any other
// error replaces the result, while "waiting" only replaces "not-attempted". Example: [waiting,
// ipc-failure, not-attempted] gives "ipc-failure", and [ipc-failure, waiting] also gives
// "ipc-failure".
std::string SummarizeCameraProbe(const std::vector<CameraFrameTypeProbe>& probes) {
  std::string result = "not-attempted";
  for (const CameraFrameTypeProbe& probe : probes) {
    if (probe.gotFrame) {
      return "ok";
    }
    if (probe.firstFrameStatus == "invalid-header") {
      return "invalid-header";
    }
    if (probe.firstFrameStatus == "not-attempted") {
      continue;
    }
    if (probe.firstFrameStatus == "waiting") {
      if (result == "not-attempted") {
        result = "waiting";
      }
      continue;
    }
    result = probe.firstFrameStatus;
  }
  return result;
}

// Builds one summary line; with diagnoseCamera it adds one line per probed frame type. Each line
// ends in a line feed.
std::string FormatCameraProbeReport(const CameraProbeReport& report, bool diagnoseCamera) {
  const std::string prefix = "[vive/openvr-camera] ";
  std::string hasCameraCall = "not-attempted";
  // With no camera interface the hasCamera call was never made, so its result is not shown.
  if (report.cameraInterfacePresent) {
    hasCameraCall = report.hasCameraCallSucceeded ? "ok" : TrackedCameraErrorName(report.hasCameraCallResult);
  }
  std::string text = prefix + "applicationType=" + ApplicationTypeName(report.applicationType) +
                     " api=" + (report.cameraInterfacePresent ? "present" : "missing") +
                     " hasCameraProperty=" + TriStateName(report.hasCameraProperty) +
                     " numCameras=" + (report.numCameras ? std::to_string(*report.numCameras) : "unknown") +
                     " hasCameraComponent=" + TriStateName(report.hasCameraComponent) +
                     " hasCameraCall=" + hasCameraCall +
                     " trackedCameraPresent=" + TriStateName(report.trackedCameraPresent) +
                     " cameraCandidate=" + (IsCameraCandidate(report) ? "yes" : "no");
  // selected is set only when the warm-up got a frame, so a failed probe has no selected fields.
  if (report.selected) {
    text += " selectedFrameType=" + FrameTypeName(report.selected->frameType) +
            " selectedWidth=" + Decimal(report.selected->width) + " selectedHeight=" + Decimal(report.selected->height) +
            " selectedBufferSize=" + Decimal(report.selected->bufferSize);
  }
  if (report.acquireResult) {
    text += " acquire=" + TrackedCameraErrorName(*report.acquireResult);
  }
  text += std::string(" acquired=") + (report.acquired ? "yes" : "no") + " warmup=" + report.warmupStatus +
          " firstFrame=" + report.firstFrameStatus + " advertised=" + (report.advertised ? "yes" : "no") + "\n";
  if (!diagnoseCamera) {
    return text;
  }
  for (const CameraFrameTypeProbe& probe : report.frameTypeProbes) {
    // frameSize shows "ok" for any usable probe, even one sized from the texture; sizeSource tells
    // the two cases apart.
    text += prefix + "frameType=" + FrameTypeName(probe.frameType) + " frameSize=" +
            (probe.usable ? "ok" : SizeVerdict("frameSize", probe.frameSizeResult, probe.frameSizeRefusedBytes)) +
            " sizeSource=" + probe.sizeSource + " textureSize=" +
            (probe.textureSizeResult
                 ? SizeVerdict("textureSize", *probe.textureSizeResult, probe.textureSizeRefusedBytes)
                 : "not-attempted") +
            " firstFrame=" + probe.firstFrameStatus + " width=" + Decimal(probe.width) +
            " height=" + Decimal(probe.height) + " bufferSize=" + Decimal(probe.bufferSize) + "\n";
  }
  return text;
}

// Flushing makes the report appear at once, since it is printed during start-up probing.
void PrintCameraProbeReport(const CameraProbeReport& report, bool diagnoseCamera) {
  std::cerr << FormatCameraProbeReport(report, diagnoseCamera) << std::flush;
}

// Returns one line without a line feed; ProbeHeadsetFlags adds it with std::endl.
std::string PrintPresenceDiagnostics(const std::string& applicationTypeName, const PresenceProbeResult& result) {
  return "[vive/openvr-headset] applicationType=" + applicationTypeName +
         " proximityPropertyQuery=" + (result.proximityKnown ? "ok" : "unknown") +
         " proximityPropertyValue=" +
         TriStateName(result.proximityKnown ? std::optional<bool>(result.proximityValue) : std::nullopt) +
         " controllerState=" + (result.controllerStateRead ? "ok" : "unavailable") +
         " presenceAdvertised=" + (result.presenceAdvertised ? "yes" : "no");
}

}  // namespace nuvesta::distributed::vive_publisher
