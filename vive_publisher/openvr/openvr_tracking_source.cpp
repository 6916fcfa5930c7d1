/*
 * Runs the SteamVR/OpenVR backend: it brings up the runtime as a background application, starting
 * SteamVR and waiting for it when no server is running, and it can retry as a scene application
 * when a head camera is found but does not open. After that, each PollSnapshot call paces itself,
 * reads all device poses and the two hands' and headset's controller states under the mutex, and
 * turns them into head, controller and extra frames that share one frame id. Haptic commands take
 * the same mutex, so they never overlap a poll's runtime calls. Free helpers turn raw poses,
 * buttons and rotation matrices into contract frames.
 */
#include "vive_publisher/openvr/openvr_tracking_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "publisher_infrastructure/stop_signal.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::Quaternion;
using contracts::TrackedPoseFrame;
using contracts::Vector3;
using openvr::EVRInitError;
using openvr::TrackedDevicePose_t;
using openvr::VRControllerState_t;

constexpr const char* kBackend = "openvr";
constexpr std::int32_t kApplicationScene = 1;
constexpr std::int32_t kApplicationBackground = 3;
constexpr std::int32_t kTrackingUniverseStanding = 1;
constexpr std::int32_t kRoleLeftHand = 1;
constexpr std::int32_t kRoleRightHand = 2;
constexpr const char* kLeftHapticPath = "/user/hand/left/output/haptic";
// Each failed attempt but the last is followed by one kReadinessStep sleep, so 180 sleeps of 500
// ms give the 90 seconds named by kReadinessWaitSeconds.
constexpr int kReadinessAttempts = 181;
constexpr int kReadinessWaitSeconds = 90;
constexpr std::chrono::milliseconds kReadinessStep{500};

// Button bits of the controller state's masks.
constexpr std::uint32_t kButtonMenu = 1;
constexpr std::uint32_t kButtonGrip = 2;
constexpr std::uint32_t kButtonTrackpad = 32;
constexpr std::uint32_t kButtonTrigger = 33;

bool AllFinite(const float* values, std::size_t count) {
  return std::all_of(values, values + count, [](float value) { return std::isfinite(value); });
}

Vector3 Widen(const openvr::HmdVector3_t& vector) { return {vector.v[0], vector.v[1], vector.v[2]}; }

float ClampFloat(float value, float low, float high) {
  // A NaN passes unchanged; the frame stores it as 0.
  return value < low ? low : (value > high ? high : value);
}

std::string InitErrorText(EVRInitError error) {
  const char* description = openvr::VR_GetVRInitErrorAsEnglishDescription(error);
  return std::string(description != nullptr ? description : "") + " (" + std::to_string(error) + ")";
}

void WriteOpenVrLine(const std::string& text) { std::cerr << "[vive/openvr] " << text << std::endl; }

void WriteCameraLine(const std::string& text) { std::cerr << "[vive/openvr-camera] " << text << std::endl; }

// A camera exists but did not open as a background application; a scene application may get it.
bool ShouldRetryAsScene(const TrackingCapabilities& capabilities, const CameraProbeReport& report) {
  // A retry needs all four: no camera advertised, some sign that a camera exists, an acquire that
  // was tried, and either an acquire that failed or a warm-up that produced no frame.
  return capabilities.cameras.empty() && IsCameraCandidate(report) && report.acquireResult.has_value() &&
         (*report.acquireResult == openvr::kCameraErrorOperationFailed || !report.firstFrame);
}

contracts::ButtonInputFrame Button(std::int64_t frameId, const std::string& role, bool isActive, bool value) {
  return contracts::ButtonInputFrame(frameId, kBackend, role, isActive, value);
}

contracts::ScalarInputFrame Scalar(std::int64_t frameId, const std::string& role, bool isActive, double value) {
  return contracts::ScalarInputFrame(frameId, kBackend, role, isActive, value);
}

}  // namespace

OpenVrTrackingSource::OpenVrTrackingSource(double rateHz, bool diagnoseCamera, const StartupWaits& waits,
                                           const SteamVrPlatformNames& steamVrNames)
    : diagnoseCamera_(diagnoseCamera),
      capabilities_(CapabilitiesForBackend(BackendMode::OpenVr)),
      waits_(waits),
      steamVrNames_(steamVrNames),
      pacer_(rateHz, *waits_.clock) {
  // Runs outside the try: when it throws, FailInitialization has already shut OpenVR down, so no
  // Shutdown is needed here.
  Initialize(kApplicationBackground);
  try {
    const CameraProbeReport report = ProbeCapabilities();
    if (!waits_.stopRequested() && ShouldRetryAsScene(capabilities_, report)) {
      RetryAsSceneApplication(report);
    }
    // A stop cut the camera warm-up short: start-up ends here rather than go on without the camera.
    if (waits_.stopRequested()) {
      throw publisher_infrastructure::StartupStopped();
    }
  } catch (...) {
    // Releases any camera stream and the runtime before the exception leaves, because the
    // destructor does not run for an object whose constructor threw.
    Shutdown();
    throw;
  }
}

OpenVrTrackingSource::~OpenVrTrackingSource() { Shutdown(); }

void OpenVrTrackingSource::RetryAsSceneApplication(const CameraProbeReport& backgroundReport) {
  WriteCameraLine(std::string("retrying with scene application type after ") +
                  (backgroundReport.acquireResult == openvr::kCameraErrorOperationFailed
                       ? "background camera acquire failed"
                       : "background camera warm-up did not produce a first frame"));
  // The runtime is shut down before re-initialising, since the application type can only be chosen
  // at initialisation.
  Shutdown();
  try {
    Initialize(kApplicationScene);
    ProbeCapabilities();
    // After a stop the constructor gives up, so the background type need not come back.
    if (!capabilities_.cameras.empty() || waits_.stopRequested()) {
      return;
    }
    WriteCameraLine("scene retry did not advertise a usable camera; restoring background application type");
  } catch (const std::exception& failure) {
    WriteCameraLine(std::string("scene retry initialization failed: ") + failure.what() +
                    "; restoring background application type");
  }
  // Reached when the scene retry found no camera or threw. If this background Initialize throws,
  // the exception goes to the constructor's catch, which shuts down. The probe's report is dropped
  // here.
  Shutdown();
  Initialize(kApplicationBackground);
  ProbeCapabilities();
}

EVRInitError OpenVrTrackingSource::InitOpenVr() {
  // The checks run in order, and each one runs only while the error is still none, so the first
  // failure is the error returned.
  EVRInitError error = openvr::kInitErrorNone;
  openvr::InitRuntime(&error, applicationType_);
  if (error == openvr::kInitErrorNone && !openvr::VR_IsInterfaceVersionValid(openvr::kSystemInterfaceVersion)) {
    error = openvr::kInitErrorInterfaceNotFound;
  }
  openvr::IVRSystem_026* system = nullptr;
  if (error == openvr::kInitErrorNone) {
    system = openvr::FindSystemInterface(&error);
    if (system == nullptr) {
      // Valid by its version, yet not handed out: never call through a null interface.
      error = error != openvr::kInitErrorNone ? error : openvr::kInitErrorInterfaceNotFound;
    } else {
      error = system->CheckRuntime(2, 15, 6);
    }
  }
  if (error == openvr::kInitErrorNone) {
    system_ = system;
    return error;
  }
  // Called on every failure, including when InitRuntime itself failed, so a half-started runtime
  // is never left running. system_ stays null, and ShutdownOpenVr then does nothing.
  openvr::VR_ShutdownInternal();
  system_ = nullptr;
  return error;
}

void OpenVrTrackingSource::ShutdownOpenVr() {
  // Keyed on system_, so calling it again after a shutdown does nothing, and Shutdown may safely
  // follow FailInitialization.
  if (system_ != nullptr) {
    openvr::VR_ShutdownInternal();
    system_ = nullptr;
  }
}

void OpenVrTrackingSource::FailInitialization(EVRInitError error, const std::string& hint) {
  ShutdownOpenVr();
  throw std::runtime_error("OpenVR initialization failed for application type " +
                           ApplicationTypeName(applicationType_) + ": " + InitErrorText(error) + hint);
}

void OpenVrTrackingSource::Initialize(std::int32_t applicationType) {
  applicationType_ = applicationType;
  EVRInitError error = InitOpenVr();
  // On success system_ is never null, which is what PollSnapshot relies on when it calls through
  // it without a check.
  if (error == openvr::kInitErrorNone && system_ != nullptr) {
    return;
  }
  // Only a background application that finds no server starts SteamVR; every other error, and a
  // scene application that finds no server, fails at once.
  if (error != openvr::kInitErrorNoServerForBackgroundApp || applicationType != kApplicationBackground) {
    FailInitialization(error, "");
  }
  const std::string stopHint = ". A stop signal ended the start-up before OpenVR became ready.";
  ShutdownOpenVr();
  if (!BootstrapSteamVr(waits_, steamVrNames_)) {
    FailInitialization(error, waits_.stopRequested() ? stopHint
                                                     : ". SteamVR startup was attempted, but " +
                                                           steamVrNames_.serverProcessName +
                                                           " did not become available.");
  }
  // A missing server is the only error that is retried. Any other error, or the last attempt, or a
  // stop request throws through FailInitialization.
  for (int attempt = 1; attempt <= kReadinessAttempts; ++attempt) {
    error = InitOpenVr();
    if (error == openvr::kInitErrorNone) {
      WriteOpenVrLine("OpenVR background initialization is ready after SteamVR bootstrap");
      return;
    }
    if (error != openvr::kInitErrorNoServerForBackgroundApp) {
      FailInitialization(error,
                         ". SteamVR started, but OpenVR returned a non-retryable initialization error after startup.");
    }
    if (attempt == kReadinessAttempts) {
      FailInitialization(error, ". SteamVR started, but OpenVR background initialization did not become ready within " +
                                    std::to_string(kReadinessWaitSeconds) + " seconds.");
    }
    // Logs on attempts 1, 11, 21 and so on, that is at elapsedMs 0, 5000, 10000, about every five
    // seconds.
    if ((attempt - 1) % 10 == 0) {
      WriteOpenVrLine("OpenVR background readiness pending elapsedMs=" + std::to_string((attempt - 1) * 500) +
                      " lastInitError=" + InitErrorText(error));
    }
    if (waits_.stopRequested()) {
      FailInitialization(error, stopHint);
    }
    waits_.sleep(kReadinessStep);
  }
}

void OpenVrTrackingSource::Shutdown() {
  // The stream is released while the runtime is still up, before ShutdownOpenVr tears it down.
  if (camera_ != nullptr && cameraHandle_ != 0) {
    camera_->ReleaseVideoStreamingService(cameraHandle_);
  }
  cameraHandle_ = 0;
  camera_ = nullptr;
  // Resets the camera selection, the captured frame and the advertised cameras, so that a later
  // Initialize and ProbeCapabilities start from nothing and ShouldRetryAsScene only sees what the
  // new probe found.
  selectedFrameType_ = 0;
  selectedWidth_ = 0;
  selectedHeight_ = 0;
  selectedBufferSize_ = 0;
  capturedFrame_.reset();
  frameBuffer_.clear();
  capabilities_.cameras.clear();
  ShutdownOpenVr();
}

std::string OpenVrTrackingSource::DescribeRuntime() { return "SteamVR/OpenVR"; }

std::vector<contracts::SourceDeviceDescriptor> OpenVrTrackingSource::BuildSourceDescriptor() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return vive_publisher::BuildSourceDescriptor(capabilities_);
}

TrackingSnapshot OpenVrTrackingSource::PollSnapshot() {
  // Paced before the lock, so that a haptic command need not wait out the pause between samples.
  pacer_.WaitForNextDeadline();
  const std::lock_guard<std::mutex> lock(mutex_);
  // Pre-incremented, so the first snapshot has id 1. Every frame in one snapshot carries the same
  // id.
  const std::int64_t frameId = ++frameCounter_;
  OpenVrPoseArray poses{};
  system_->GetDeviceToAbsoluteTrackingPose(kTrackingUniverseStanding, 0.0f, poses.data(),
                                           openvr::kMaxTrackedDeviceCount);
  const auto poseAt = [&poses](openvr::TrackedDeviceIndex_t index) -> std::optional<TrackedDevicePose_t> {
    // A role with no device gives an index outside the array; that hand's pose is then absent and
    // its frame is untracked.
    if (index >= openvr::kMaxTrackedDeviceCount) {
      return std::nullopt;
    }
    return poses[index];
  };
  const auto stateOf = [this](openvr::TrackedDeviceIndex_t index) -> std::optional<VRControllerState_t> {
    VRControllerState_t state{};
    // With no device or no state, the result is nullopt, and that hand's inputs are then published
    // as inactive.
    if (index == openvr::kInvalidTrackedDeviceIndex || !system_->GetControllerState(index, &state, sizeof state)) {
      return std::nullopt;
    }
    return state;
  };
  const openvr::TrackedDeviceIndex_t left = system_->GetTrackedDeviceIndexForControllerRole(kRoleLeftHand);
  const openvr::TrackedDeviceIndex_t right = system_->GetTrackedDeviceIndexForControllerRole(kRoleRightHand);
  const std::optional<VRControllerState_t> leftState = stateOf(left);
  const std::optional<VRControllerState_t> rightState = stateOf(right);
  const std::optional<VRControllerState_t> headsetState = stateOf(openvr::kHeadsetDeviceIndex);

  TrackingSnapshot snapshot;
  // The headset index is always in the array, so its pose is read directly and then wrapped in an
  // optional.
  snapshot.head = MakeOpenVrHeadFrame(frameId, "headset", "head", poses[openvr::kHeadsetDeviceIndex]);
  snapshot.left = MakeOpenVrControllerFrames(frameId, "controller-left", poseAt(left), leftState);
  snapshot.right = MakeOpenVrControllerFrames(frameId, "controller-right", poseAt(right), rightState);
  snapshot.extras = CollectHeadsetExtras(frameId, poses, headsetState);
  return snapshot;
}

bool OpenVrTrackingSource::ApplyHapticCommand(const std::string& sinkPath,
                                              const example_openxr::HapticCommandValue& command) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (system_ == nullptr) {
    return false;
  }
  // Any sink path other than the left one drives the right hand.
  const std::int32_t role = sinkPath == kLeftHapticPath ? kRoleLeftHand : kRoleRightHand;
  const openvr::TrackedDeviceIndex_t index = system_->GetTrackedDeviceIndexForControllerRole(role);
  if (index == openvr::kInvalidTrackedDeviceIndex) {
    return false;
  }
  // Pulses axis 0. For example, durationMs 2 gives 2000 µs, 5 is clamped to 3999 and 0 or less to
  // 1.
  system_->TriggerHapticPulse(index, 0, HapticPulseMicroseconds(command.durationMs));
  return true;
}

// Takes no lock, so it can be called while PollSnapshot waits on the pacer before taking the
// mutex.
void OpenVrTrackingSource::StopPolling() { pacer_.Stop(); }

std::string ApplicationTypeName(std::int32_t applicationType) {
  static const char* const names[] = {"other",      "scene",          "overlay",     "background",
                                      "utility",    "vr-monitor",     "steam-watchdog", "bootstrapper"};
  // Indexes the table by type number: 1 gives "scene" and 3 gives "background", which match the
  // two types used here. Negative values or values of 8 and up give "unknown".
  if (applicationType < 0 || applicationType >= static_cast<std::int32_t>(std::size(names))) {
    return "unknown";
  }
  return names[applicationType];
}

TrackedPoseFrame MakeOpenVrHeadFrame(std::int64_t frameId, const std::string& deviceRole, const std::string& poseKind,
                                     const std::optional<TrackedDevicePose_t>& pose) {
  TrackedPoseFrame untracked(frameId, kBackend, deviceRole, poseKind);
  if (!pose || !pose->bDeviceIsConnected || !pose->bPoseIsValid) {
    return untracked;
  }
  // The rotation sits in the left 3×3 block and the translation in column 3, which is read out
  // below as the position.
  const openvr::HmdMatrix34_t& matrix = pose->mDeviceToAbsoluteTracking;
  // jsoncpp would write NaN as null and infinity as 1e+9999; a pose with either is not published as tracked.
  if (!AllFinite(&matrix.m[0][0], 12) || !AllFinite(pose->vVelocity.v, 3) || !AllFinite(pose->vAngularVelocity.v, 3)) {
    return untracked;
  }
  return contracts::MakeTrackedPoseFrame(frameId, kBackend, deviceRole, poseKind,
                                         {matrix.m[0][3], matrix.m[1][3], matrix.m[2][3]}, QuaternionFromRotation(matrix),
                                         Widen(pose->vVelocity), Widen(pose->vAngularVelocity));
}

ControllerFrameSet MakeOpenVrControllerFrames(std::int64_t frameId, const std::string& deviceRole,
                                              const std::optional<TrackedDevicePose_t>& pose,
                                              const std::optional<VRControllerState_t>& state) {
  // Inputs depend only on state, while the grip pose depends only on pose, so a hand can be
  // tracked with inactive inputs or the other way round.
  const bool active = state.has_value();
  const auto pressed = [&](std::uint32_t button) { return active && IsButtonPressed(*state, button); };
  const bool trackpadTouched = active && ((state->ulButtonTouched >> kButtonTrackpad) & 1u) != 0;
  // The trigger comes from axis 1 x, clamped to [0, 1]. The trackpad comes from axis 0, with each
  // coordinate clamped to [−1, 1].
  const float trigger = active ? ClampFloat(state->rAxis[1].x, 0.0f, 1.0f) : 0.0f;
  const float trackpadX = active ? ClampFloat(state->rAxis[0].x, -1.0f, 1.0f) : 0.0f;
  const float trackpadY = active ? ClampFloat(state->rAxis[0].y, -1.0f, 1.0f) : 0.0f;

  ControllerFrameSet frames;
  // Reuses the head helper, so the same connected, valid and finite checks decide whether the grip
  // is tracked.
  frames.grip = MakeOpenVrHeadFrame(frameId, deviceRole, "grip", pose);
  frames.squeezeClick = Button(frameId, deviceRole, active, pressed(kButtonGrip));
  frames.menuClick = Button(frameId, deviceRole, active, pressed(kButtonMenu));
  frames.triggerClick = Button(frameId, deviceRole, active, pressed(kButtonTrigger));
  frames.triggerValue = Scalar(frameId, deviceRole, active, trigger);
  frames.trackpadX = Scalar(frameId, deviceRole, active, trackpadX);
  frames.trackpadY = Scalar(frameId, deviceRole, active, trackpadY);
  frames.trackpadClick = Button(frameId, deviceRole, active, pressed(kButtonTrackpad));
  frames.trackpadTouch = Button(frameId, deviceRole, active, trackpadTouched);
  return frames;
}

Quaternion QuaternionFromRotation(const openvr::HmdMatrix34_t& matrix) {
  const auto m = [&matrix](int row, int column) { return static_cast<double>(matrix.m[row][column]); };
  // The result is ordered x, y, z, w. For the identity matrix the trace is 3, s = 2·√4 = 4, and
  // the result is (0, 0, 0, 1).
  const double trace = m(1, 1) + m(0, 0) + m(2, 2);
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    return {(m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s, s / 4.0};
  }
  // When the trace is not positive, the branch is chosen by the largest diagonal entry, which
  // keeps the square root, and so s, well above zero before it divides the other terms.
  if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    return {s / 4.0, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s, (m(2, 1) - m(1, 2)) / s};
  }
  if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    return {(m(0, 1) + m(1, 0)) / s, s / 4.0, (m(1, 2) + m(2, 1)) / s, (m(0, 2) - m(2, 0)) / s};
  }
  const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
  return {(m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, s / 4.0, (m(1, 0) - m(0, 1)) / s};
}

bool IsButtonPressed(const VRControllerState_t& state, std::uint32_t buttonId) {
  // The bound keeps the shift below the 64-bit mask's width, where a larger shift would be
  // undefined. Any larger id reads as not pressed.
  return buttonId < 64 && ((state.ulButtonPressed >> buttonId) & 1u) != 0;
}

std::uint16_t HapticPulseMicroseconds(std::int64_t durationMs) {
  // Clamped in 64 bits before the cast, so the value always fits the 16-bit result.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(durationMs * 1000, 1, 3999));
}

}  // namespace nuvesta::distributed::vive_publisher
