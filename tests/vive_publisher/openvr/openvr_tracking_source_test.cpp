/*
 * Checks OpenVrTrackingSource and its free helpers against a scriptable OpenVR double. The
 * NuvestaOpenVrDouble_* setters fix init errors, interfaces, properties, poses, controller states
 * and camera frames, and OpenVrDoubleCallLog records every runtime call for assertions. Fixture
 * tests build a source through Create, which captures stderr so the diagnostic lines can be
 * matched. Their start-up waits run on a ManualClock that the waits' own sleep hook advances, so a
 * 90-second limit passes at once. The double's script is global, so each case resets it before
 * scripting and constructing. Plain TESTs exercise the pure helpers: quaternion conversion, pose
 * and controller frame builders, RGBA frame-size checks, name tables and the probe summary.
 */
#include "vive_publisher/openvr/openvr_tracking_source.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "platform/process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/openvr_double/openvr_double_control.h"
#include "tests/support/stand_in_process.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait_until.h"
#include "tests/vive_publisher/openvr/png_decode.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using openvr::HmdMatrix34_t;
using openvr::TrackedDevicePose_t;
using openvr::VRControllerState_t;
using test_support::ManualClock;
using test_support::WaitUntil;
using testing::HasSubstr;
using testing::Not;

// Row-major 3x4 pose matrix with an identity rotation and zero translation in the fourth column;
// MatrixOf copies it cell by cell into m[0][0] onward.
constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
// Zero velocity and angular velocity for NuvestaOpenVrDouble_SetPose.
constexpr float kNoMotion[3] = {0, 0, 0};

// Counts overlapping matches, because the search resumes one character after each hit rather than
// after the whole match: "aaa" holds "aa" twice.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Keeps the envelopes' order, so tests comparing with a vector check both which streams were
// published and their sequence.
std::vector<std::string> StreamNames(const std::vector<contracts::StreamEnvelope>& envelopes) {
  std::vector<std::string> names;
  for (const contracts::StreamEnvelope& envelope : envelopes) {
    names.push_back(envelope.streamName);
  }
  return names;
}

// Returns the first envelope with that name as a pointer into the caller's vector. It is valid
// only while that vector lives, and nullptr is the way tests assert a stream was not published.
const contracts::StreamEnvelope* FindStream(const std::vector<contracts::StreamEnvelope>& envelopes,
                                            const std::string& name) {
  for (const contracts::StreamEnvelope& envelope : envelopes) {
    if (envelope.streamName == name) {
      return &envelope;
    }
  }
  return nullptr;
}

// Scripts a headset camera whose distorted frames are 4 x 2 RGBA pixels.
void ScriptSmallCamera() {
  // The buffer size 32 is exactly 4 x 2 pixels x 4 bytes. The header written next repeats the 4 x
  // 2 size at 4 bytes a pixel, so the single ready result for frame type 0 yields a frame that
  // fits the RGBA buffer.
  NuvestaOpenVrDouble_SetHasCamera(0, 1);
  NuvestaOpenVrDouble_SetCameraFrameSize(0, 0, 4, 2, 32);
  const std::int32_t ready[] = {0};
  NuvestaOpenVrDouble_SetFrameResults(0, ready, 1);
  NuvestaOpenVrDouble_SetFrameHeader(4, 2, 4);
}

// Sources on the double, with start-up waits on a manual clock that the waits' sleep advances.
class OpenVrSourceTest : public testing::Test {
 protected:
  // The double is process-global, so every test starts from its reset state. Sleeping only
  // advances clock_, which lets a wait of any length finish without real time passing and makes
  // elapsed times exact. Tests that need a stop signal replace stopRequested.
  void SetUp() override {
    NuvestaOpenVrDouble_Reset();
    waits_.clock = &clock_;
    waits_.sleep = [this](std::chrono::nanoseconds duration) { clock_.Advance(duration); };
    waits_.stopRequested = [] { return false; };
  }

  // Stderr is captured around construction so output_ holds the start-up log. The catch ends the
  // capture before rethrowing, so a failing start-up still leaves its log in output_ and no
  // capture open for the next Create.
  std::unique_ptr<OpenVrTrackingSource> Create(bool diagnoseCamera = false, double rateHz = 90.0) {
    testing::internal::CaptureStderr();
    try {
      auto source = std::make_unique<OpenVrTrackingSource>(rateHz, diagnoseCamera, waits_, names_);
      output_ = testing::internal::GetCapturedStderr();
      return source;
    } catch (...) {
      output_ = testing::internal::GetCapturedStderr();
      throw;
    }
  }

  // The start-up failure's text, or "constructed".
  std::string StartupOutcome() {
    // The temporary source is destroyed at once, running its teardown. Only std::runtime_error is
    // turned into text; any other exception escapes and fails the test.
    try {
      Create();
      return "constructed";
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
  }

  // SteamVR's server, as far as the start-up can tell.
  std::unique_ptr<test_support::Subprocess> StartServerStandIn() {
    // Copies a sleep program into the temporary folder under the server's process name and runs it
    // for "30", so platform::IsProcessRunning finds the server. The process lives as long as the
    // returned Subprocess. WaitUntil makes sure it is visible before start-up looks for it.
    auto server = test_support::Subprocess::StartProgram(
        test_support::CopySleepAs(folder_.Path(), names_.serverProcessName).string(), {.arguments = {"30"}});
    EXPECT_TRUE(WaitUntil([this] { return platform::IsProcessRunning(names_.serverProcessName); }));
    return server;
  }

  test_support::TemporaryDirectory folder_{"nuvesta-openvr"};
  // The process name carries this test's pid, so concurrent test processes never see each other's
  // server.
  SteamVrPlatformNames names_{{"bin/vrmonitor.sh", "bin/vrstartup.sh"}, "nvsrv-" + std::to_string(::getpid())};
  ManualClock clock_;
  StartupWaits waits_;
  std::string output_;
};

// Each case scripts the init errors returned by successive initialisation attempts and says
// whether the server process exists. A retryable 121 with no server ends with the "did not become
// available" hint. With the server present, 121 is retried until the 90-second limit, a later 0,
// or a non-retryable 108. A lone 108 with no server gets no hint at all.
TEST_F(OpenVrSourceTest, StartupOutcomes) {
  const std::string failed = "OpenVR initialization failed for application type background: ";
  const std::string serverHint = ". SteamVR startup was attempted, but " + names_.serverProcessName +
                                 " did not become available.";
  struct Case {
    std::string name;
    std::vector<std::int32_t> initErrors;
    bool serverRunning;
    std::string expected;
  };
  const Case cases[] = {
      {"ready", {0}, false, "constructed"},
      {"bootstrap fails", {121}, false, failed + "double init error 121 (121)" + serverHint},
      {"never ready", {121}, true,
       failed + "double init error 121 (121). SteamVR started, but OpenVR background initialization did not become "
                "ready within 90 seconds."},
      {"ready after SteamVR", {121, 121, 121, 0}, true, "constructed"},
      {"not retryable", {121, 121, 108}, true,
       failed + "double init error 108 (108). SteamVR started, but OpenVR returned a non-retryable initialization "
                "error after startup."},
      {"other error", {108}, false, failed + "double init error 108 (108)"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    NuvestaOpenVrDouble_Reset();
    NuvestaOpenVrDouble_SetInitErrors(testCase.initErrors.data(), testCase.initErrors.size());
    const auto server = testCase.serverRunning ? StartServerStandIn() : nullptr;
    const auto start = clock_.Now();
    EXPECT_EQ(StartupOutcome(), testCase.expected);
    const std::string log = OpenVrDoubleCallLog();
    // Every start-up begins by initialising with application type 3, which the messages call
    // background. The first 24 characters are exactly that one log line, so no earlier call may
    // appear.
    EXPECT_EQ(log.substr(0, 24), "VR_InitInternal2 3 null\n");
    if (testCase.expected != "constructed") {
      // A failed start-up must shut the runtime down after its last initialisation attempt.
      EXPECT_GT(log.rfind("VR_ShutdownInternal"), log.rfind("VR_InitInternal2"));
    }
    if (testCase.name == "never ready") {
      // Pending lines come every 5000 ms from 0: 0, 5000, ..., 85000 makes 18. The 90000 mark is
      // the limit itself and has no line.
      EXPECT_EQ(CountOf(output_, "[vive/openvr] OpenVR background readiness pending"), 18u);
      EXPECT_THAT(output_, HasSubstr("pending elapsedMs=0 lastInitError=double init error 121 (121)\n"));
      EXPECT_THAT(output_, HasSubstr("pending elapsedMs=85000 lastInitError=double init error 121 (121)\n"));
      // Pins the number of initialisation attempts within the 90 seconds, so a change to the retry
      // cadence shows up here.
      EXPECT_EQ(CountOf(log, "VR_InitInternal2 3"), 182u);
      // Only the waits' sleep advances clock_, so exactly 90 seconds means the wait slept up to
      // its limit and no further.
      EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(90));
    }
    if (testCase.name == "ready after SteamVR") {
      EXPECT_THAT(output_, HasSubstr("[vive/openvr] OpenVR background initialization is ready after SteamVR "
                                     "bootstrap\n"));
    }
  }
}

// Each script makes IVRSystem_026 unusable in a different way. A missing interface with error 0 is
// reported as 105, like an invalid version; a missing interface with its own error 110 reports
// 110; and a refusing runtime check reports its 108.
TEST_F(OpenVrSourceTest, TheSystemInterfaceMustBeUsable) {
  struct Case {
    std::string name;
    void (*script)();
    std::string error;
  };
  const Case cases[] = {
      {"version not valid", [] { NuvestaOpenVrDouble_SetInterfaceValid("IVRSystem_026", 0); }, "(105)"},
      {"no interface, no error", [] { NuvestaOpenVrDouble_SetInterfaceMissing("IVRSystem_026", 0); }, "(105)"},
      {"no interface, its error", [] { NuvestaOpenVrDouble_SetInterfaceMissing("IVRSystem_026", 110); }, "(110)"},
      {"runtime check refuses", [] { NuvestaOpenVrDouble_SetRuntimeCheckResult(108); }, "(108)"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    NuvestaOpenVrDouble_Reset();
    testCase.script();
    // substr(1, 3) strips the parentheses, so "(105)" builds "double init error 105 (105)".
    EXPECT_EQ(StartupOutcome(), "OpenVR initialization failed for application type background: double init error " +
                                    testCase.error.substr(1, 3) + " " + testCase.error);
  }
}

TEST_F(OpenVrSourceTest, AStopSignalEndsTheReadinessWaitWithinHalfASecond) {
  // With the server running and a retryable 121, start-up would keep retrying; only the stop
  // signal can end it before the 90-second limit.
  const auto server = StartServerStandIn();
  const std::int32_t noServer[] = {121};
  NuvestaOpenVrDouble_SetInitErrors(noServer, 1);
  std::optional<std::chrono::steady_clock::time_point> stoppedAt;
  waits_.stopRequested = [&] {
    // A freshly built ManualClock reads the starting instant, so the difference is the time the
    // waits have slept. The signal latches once three seconds have passed.
    if (!stoppedAt && clock_.Now() - ManualClock().Now() >= std::chrono::seconds(3)) {
      stoppedAt = clock_.Now();
    }
    return stoppedAt.has_value();
  };
  EXPECT_EQ(StartupOutcome(),
            "OpenVR initialization failed for application type background: double init error 121 (121). A stop "
            "signal ended the start-up before OpenVR became ready.");
  ASSERT_TRUE(stoppedAt.has_value());
  // The readiness wait checks the stop signal at least once per half second of sleep.
  EXPECT_LE(clock_.Now() - *stoppedAt, std::chrono::milliseconds(500));
}

TEST_F(OpenVrSourceTest, AStopSignalEndsTheCameraWarmUpWithinHalfASecondAndSkipsTheSceneRetry) {
  // The camera is acquired but no frame arrives, so the probe's warm-up waits until the signal
  // latches at 500 ms.
  NuvestaOpenVrDouble_SetHasCamera(0, 1);
  NuvestaOpenVrDouble_SetCameraFrameSize(0, 0, 4, 2, 32);  // frames never come: the double answers 113
  const auto start = clock_.Now();
  std::optional<std::chrono::steady_clock::time_point> stoppedAt;
  waits_.stopRequested = [&] {
    if (!stoppedAt && clock_.Now() - start >= std::chrono::milliseconds(500)) {
      stoppedAt = clock_.Now();
    }
    return stoppedAt.has_value();
  };
  EXPECT_EQ(StartupOutcome(), "Start-up stopped by a stop signal");
  ASSERT_TRUE(stoppedAt.has_value());
  EXPECT_LE(clock_.Now() - *stoppedAt, std::chrono::milliseconds(500));
  // Warm-up is reported as stopped, not as a timeout, and no scene retry follows: the log holds a
  // single initialisation.
  EXPECT_THAT(output_, HasSubstr(" acquired=yes warmup=stopped firstFrame=waiting advertised=no\n"));
  EXPECT_THAT(output_, Not(HasSubstr("retrying")));
  const std::string log = OpenVrDoubleCallLog();
  EXPECT_EQ(CountOf(log, "VR_InitInternal2"), 1u);
  // The streaming handle is released and the runtime is shut down as the last call, even on this
  // early exit.
  EXPECT_THAT(log, HasSubstr("IVRTrackedCamera_006.ReleaseVideoStreamingService 24301\n"));
  EXPECT_TRUE(log.ends_with("VR_ShutdownInternal\n"));
}

// Each case makes the background camera unusable and checks whether the retry under application
// type 1 (scene) keeps the camera or falls back to type 3 (background). The scene retry never
// tries to start SteamVR, so neither "SteamVR" in the output nor a runtime-path query may appear.
TEST_F(OpenVrSourceTest, SceneRetry) {
  struct Case {
    std::string name;
    void (*script)();
    std::vector<std::string> lines;
    std::int32_t applicationType;
    bool camera;
  };
  const Case cases[] = {
      {"background acquire fails, scene opens the camera",
       [] {
         ScriptSmallCamera();
         // Makes the background acquire fail with 100, while the scene acquire keeps the double's
         // default and succeeds, so the source ends up under type 1 with a camera.
         NuvestaOpenVrDouble_SetAcquireResult(3, 100, 0);
       },
       {"[vive/openvr-camera] retrying with scene application type after background camera acquire failed\n"},
       1,
       true},
      {"warm-up without a frame, scene without a camera",
       [] {
         ScriptSmallCamera();
         // Frame type 0 answers 113 under every application type, so warm-up fails again after the
         // retry and background is restored without a camera.
         const std::int32_t waiting[] = {113};
         NuvestaOpenVrDouble_SetFrameResults(0, waiting, 1);
       },
       {"[vive/openvr-camera] retrying with scene application type after background camera warm-up did not produce "
        "a first frame\n",
        "[vive/openvr-camera] scene retry did not advertise a usable camera; restoring background application type\n"},
       3,
       false},
      {"scene initialisation fails without a SteamVR start",
       [] {
         ScriptSmallCamera();
         NuvestaOpenVrDouble_SetAcquireResult(3, 100, 0);
         // Errors are consumed in order: background initialises (0), the scene initialisation
         // fails (121), and restoring background succeeds (0).
         const std::int32_t errors[] = {0, 121, 0};
         NuvestaOpenVrDouble_SetInitErrors(errors, 3);
       },
       {"[vive/openvr-camera] scene retry initialization failed: OpenVR initialization failed for application type "
        "scene: double init error 121 (121); restoring background application type\n"},
       3,
       false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    NuvestaOpenVrDouble_Reset();
    testCase.script();
    const auto source = Create();
    for (const std::string& line : testCase.lines) {
      EXPECT_THAT(output_, HasSubstr(line));
    }
    EXPECT_EQ(source->ApplicationType(), testCase.applicationType);
    EXPECT_EQ(source->Capabilities().cameras.empty(), !testCase.camera);
    EXPECT_THAT(output_, Not(HasSubstr("SteamVR")));
    EXPECT_THAT(OpenVrDoubleCallLog(), Not(HasSubstr("VR_GetRuntimePath")));
  }
}

TEST_F(OpenVrSourceTest, PollsFollowTheScheduleAndStopPollingWakesAWaitingPoll) {
  // At 10 Hz the period is 1e9 / 10 = 100000000 ns, and the first poll does not wait.
  const auto source = Create(false, 10.0);
  EXPECT_EQ(source->PeriodNanoseconds(), 100000000);
  EXPECT_EQ(source->PollSnapshot().head.frameId, 1);  // at once

  // Runs the second poll on another thread, since it blocks until clock_ reaches the next period.
  auto second = std::async(std::launch::async, [&] { return source->PollSnapshot().head.frameId; });
  clock_.Advance(std::chrono::milliseconds(99));
  // At 99 ms the poll is still blocked. The 100 ms is real time spent waiting for the future, not
  // clock time.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get(), 2);

  // The clock is now 300 ms past the second poll's time, so the next poll returns at once. Frame
  // ids count polls, not elapsed periods, so it reports 3, not 5.
  clock_.Advance(std::chrono::milliseconds(300));  // three periods late
  auto late = std::async(std::launch::async, [&] { return source->PollSnapshot().head.frameId; });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(late.get(), 3);
  auto next = std::async(std::launch::async, [&] { return source->PollSnapshot().head.frameId; });
  // The missed periods are not made up in a burst: the poll after the late one blocks again.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // StopPolling wakes the blocked poll, which still returns a snapshot with the next frame id.
  source->StopPolling();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(next.get(), 4);
}

// Copies twelve row-major values into the 3x4 matrix, so values[3], values[7] and values[11]
// become the translation.
HmdMatrix34_t MatrixOf(const float (&values)[12]) {
  HmdMatrix34_t matrix{};
  std::copy(values, values + 12, &matrix.m[0][0]);
  return matrix;
}

// Covers each branch of the rotation-to-quaternion conversion. Quaternions are (x, y, z, w), with
// the identity as (0, 0, 0, 1). The tie cases are 180-degree turns about (1, 1, 0)/sqrt 2 and (1,
// 1, 1)/sqrt 3, whose matrices have equal diagonal cells.
TEST(OpenVrQuaternion, OneRowPerBranchWithTiesFallingToTheLaterBranch) {
  struct Case {
    std::string name;
    float matrix[12];
    contracts::Quaternion expected;
  };
  // sqrt(0.5) is each nonzero component of a half turn about the normalised (1, 1, 0) axis.
  const double h = std::sqrt(0.5);
  const Case cases[] = {
      {"positive trace", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 1}},
      {"x largest (180 degrees about x)", {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0}, {1, 0, 0, 0}},
      {"y largest (180 degrees about y)", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0}, {0, 1, 0, 0}},
      {"z largest (180 degrees about z)", {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0}, {0, 0, 1, 0}},
      // x and y tie above z: the x branch needs m00 > m11, so the y branch takes it.
      {"x ties y", {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0}, {h, h, 0, 0}},
      // All three tie: the last branch.
      {"all tie", {-1.0f / 3, 2.0f / 3, 2.0f / 3, 0, 2.0f / 3, -1.0f / 3, 2.0f / 3, 0, 2.0f / 3, 2.0f / 3, -1.0f / 3, 0},
       {std::sqrt(1.0 / 3), std::sqrt(1.0 / 3), std::sqrt(1.0 / 3), 0}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const contracts::Quaternion q = QuaternionFromRotation(MatrixOf(testCase.matrix));
    EXPECT_NEAR(q.x, testCase.expected.x, 1e-6);
    EXPECT_NEAR(q.y, testCase.expected.y, 1e-6);
    EXPECT_NEAR(q.z, testCase.expected.z, 1e-6);
    EXPECT_NEAR(q.w, testCase.expected.w, 1e-6);
  }
}

// Normalised Gaussian 4-vectors give rotations spread over all directions. The fixed seed keeps
// failures reproducible, and the tolerance of 1e-5 allows for the float matrix.
TEST(OpenVrQuaternion, RandomRotationsRoundTrip) {
  std::mt19937 random(20261216);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 1000; ++i) {
    double x = normal(random), y = normal(random), z = normal(random), w = normal(random);
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    x /= norm, y /= norm, z /= norm, w /= norm;
    // Standard rotation matrix of the unit quaternion (x, y, z, w), row-major with zero
    // translation.
    const float matrix[12] = {static_cast<float>(1 - 2 * (y * y + z * z)), static_cast<float>(2 * (x * y - z * w)),
                              static_cast<float>(2 * (x * z + y * w)),     0,
                              static_cast<float>(2 * (x * y + z * w)),     static_cast<float>(1 - 2 * (x * x + z * z)),
                              static_cast<float>(2 * (y * z - x * w)),     0,
                              static_cast<float>(2 * (x * z - y * w)),     static_cast<float>(2 * (y * z + x * w)),
                              static_cast<float>(1 - 2 * (x * x + y * y)), 0};
    const contracts::Quaternion q = QuaternionFromRotation(MatrixOf(matrix));
    // q and -q name the same rotation, so the result is flipped to the sign that agrees with the
    // input before comparing.
    const double sign = (q.x * x + q.y * y + q.z * z + q.w * w) < 0 ? -1.0 : 1.0;
    ASSERT_NEAR(sign * q.x, x, 1e-5) << i;
    ASSERT_NEAR(sign * q.y, y, 1e-5) << i;
    ASSERT_NEAR(sign * q.z, z, 1e-5) << i;
    ASSERT_NEAR(sign * q.w, w, 1e-5) << i;
  }
}

// The headset sits at (x, y, z) with an identity rotation, moving at 0.5 along x, and is valid and
// connected. Tests change one field of this to isolate each tracking rule.
TrackedDevicePose_t PoseAt(float x, float y, float z) {
  TrackedDevicePose_t pose{};
  pose.mDeviceToAbsoluteTracking = MatrixOf(kIdentity);
  pose.mDeviceToAbsoluteTracking.m[0][3] = x;
  pose.mDeviceToAbsoluteTracking.m[1][3] = y;
  pose.mDeviceToAbsoluteTracking.m[2][3] = z;
  pose.vVelocity = {{0.5f, 0, 0}};
  pose.bPoseIsValid = true;
  pose.bDeviceIsConnected = true;
  return pose;
}

TEST(OpenVrFrames, PosesAreTrackedOnlyWhenValidConnectedAndFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::optional<TrackedDevicePose_t> pose;
    bool tracked;
  };
  // Builds the base pose and applies one change, so each case differs from "valid" in a single
  // field.
  auto with = [](auto change) {
    TrackedDevicePose_t pose = PoseAt(1, 2, 3);
    change(pose);
    return pose;
  };
  const Case cases[] = {
      {"valid", PoseAt(1, 2, 3), true},
      {"absent", std::nullopt, false},
      {"not valid", with([](TrackedDevicePose_t& p) { p.bPoseIsValid = false; }), false},
      {"not connected", with([](TrackedDevicePose_t& p) { p.bDeviceIsConnected = false; }), false},
      {"NaN in the matrix", with([&](TrackedDevicePose_t& p) { p.mDeviceToAbsoluteTracking.m[1][1] = nan; }), false},
      {"infinite position", with([&](TrackedDevicePose_t& p) { p.mDeviceToAbsoluteTracking.m[0][3] = infinity; }),
       false},
      {"NaN velocity", with([&](TrackedDevicePose_t& p) { p.vVelocity.v[2] = nan; }), false},
      {"NaN angular velocity", with([&](TrackedDevicePose_t& p) { p.vAngularVelocity.v[0] = nan; }), false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A frame is produced even when untracked, keeping its backend and frame id.
    const contracts::TrackedPoseFrame frame = MakeOpenVrHeadFrame(7, "headset", "head", testCase.pose);
    EXPECT_EQ(frame.isTracked, testCase.tracked);
    EXPECT_EQ(frame.backend, "openvr");
    EXPECT_EQ(frame.frameId, 7);
    if (testCase.tracked) {
      // y is 2 from PoseAt(1, 2, 3), w is 1 from the identity rotation, and x velocity is 0.5 from
      // PoseAt.
      EXPECT_DOUBLE_EQ(frame.position->y, 2.0);
      EXPECT_DOUBLE_EQ(frame.orientation->w, 1.0);
      EXPECT_DOUBLE_EQ(frame.linearVelocity->x, 0.5);
    } else {
      // An untracked frame carries no position.
      EXPECT_FALSE(frame.position.has_value());
    }
  }
}

// Rotations of 90 degrees about one axis, as 3x4 matrices with a translation.
HmdMatrix34_t QuarterTurnAboutY(float x, float y, float z) {
  // Rows (0, 0, 1), (0, 1, 0), (-1, 0, 0) send (x, y, z) to (z, y, -x).
  return MatrixOf({0, 0, 1, x, 0, 1, 0, y, -1, 0, 0, z});
}

HmdMatrix34_t QuarterTurnAboutX(float x, float y, float z) {
  // Rows (1, 0, 0), (0, 0, -1), (0, 1, 0) send (x, y, z) to (x, -z, y).
  return MatrixOf({1, 0, 0, x, 0, 0, -1, y, 0, 1, 0, z});
}

TEST(OpenVrFrames, TheHeadCameraPoseIsTheHeadsetPoseComposedWithTheCameraToHeadTransform) {
  TrackedDevicePose_t head = PoseAt(0, 0, 0);
  head.mDeviceToAbsoluteTracking = QuarterTurnAboutY(1, 2, 3);
  head.vVelocity = {{0.5f, -0.25f, 0.125f}};
  head.vAngularVelocity = {{0, 0.75f, 0}};
  const HmdMatrix34_t cameraToHead = QuarterTurnAboutX(0.1f, 0.2f, 0.3f);
  const double half = 0.5;
  struct Case {
    std::string name;
    std::optional<TrackedDevicePose_t> head;
    std::optional<HmdMatrix34_t> cameraToHead;
    bool tracked;
  };
  // Same pose with only the valid flag cleared, so that case tests validity alone.
  TrackedDevicePose_t invalid = head;
  invalid.bPoseIsValid = false;
  const Case cases[] = {
      {"tracked", head, cameraToHead, true},
      {"no headset pose", std::nullopt, cameraToHead, false},
      {"headset pose not valid", invalid, cameraToHead, false},
      {"no camera transform", head, std::nullopt, false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The camera frame uses its own role and pose kind, whether tracked or not.
    const contracts::TrackedPoseFrame frame = MakeHeadCameraPoseFrame(4, testCase.head, testCase.cameraToHead);
    EXPECT_EQ(frame.deviceRole, "head-camera-0");
    EXPECT_EQ(frame.poseKind, "camera");
    ASSERT_EQ(frame.isTracked, testCase.tracked);
    if (!testCase.tracked) {
      EXPECT_FALSE(frame.position.has_value());
      continue;
    }
    // The camera's offset turns with the head: (0.1, 0.2, 0.3) about y is (0.3, 0.2, -0.1).
    EXPECT_NEAR(frame.position->x, 1.3, 1e-6);
    EXPECT_NEAR(frame.position->y, 2.2, 1e-6);
    EXPECT_NEAR(frame.position->z, 2.9, 1e-6);
    // The head's turn after the camera's: q_y × q_x = (0.5, 0.5, -0.5, 0.5); the other order gives z = +0.5.
    const contracts::Quaternion& q = *frame.orientation;
    // Normalises the quaternion's sign on w, since q and -q are the same rotation.
    const double sign = q.w < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(sign * q.x, half, 1e-6);
    EXPECT_NEAR(sign * q.y, half, 1e-6);
    EXPECT_NEAR(sign * q.z, -half, 1e-6);
    EXPECT_NEAR(sign * q.w, half, 1e-6);
    // The velocities are the headset's own, unrotated.
    EXPECT_DOUBLE_EQ(frame.linearVelocity->x, 0.5);
    EXPECT_DOUBLE_EQ(frame.linearVelocity->y, -0.25);
    EXPECT_DOUBLE_EQ(frame.linearVelocity->z, 0.125);
    EXPECT_DOUBLE_EQ(frame.angularVelocity->y, 0.75);
  }
}

TEST(OpenVrFrames, TrackpadClickAndTouchComeFromTheirOwnMasks) {
  // Bit 32 is the trackpad. Click reads it from the pressed mask and touch from the touched mask,
  // each on its own.
  const std::uint64_t trackpad = std::uint64_t{1} << 32;
  struct Case {
    std::string name;
    std::uint64_t pressed;
    std::uint64_t touched;
    bool click;
    bool touch;
  };
  const Case cases[] = {
      {"touched only", 0, trackpad, false, true},
      {"pressed only", trackpad, 0, true, false},
      {"both", trackpad, trackpad, true, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    VRControllerState_t state{};
    state.ulButtonPressed = testCase.pressed;
    state.ulButtonTouched = testCase.touched;
    const ControllerFrameSet frames = MakeOpenVrControllerFrames(1, "controller-left", PoseAt(0, 1, 0), state);
    EXPECT_EQ(frames.trackpadClick.value, testCase.click);
    EXPECT_EQ(frames.trackpadTouch.value, testCase.touch);
  }
}

// From this test and the poll test, bit 2 gives squeeze, bit 1 menu, bit 32 trackpad and bit 33
// trigger click. rAxis[0] feeds the trackpad and rAxis[1].x the trigger value.
TEST(OpenVrFrames, ControllerInputsFromTheState) {
  VRControllerState_t state{};
  state.ulButtonPressed = (std::uint64_t{1} << 33) | (std::uint64_t{1} << 32) | (std::uint64_t{1} << 2);
  state.ulButtonTouched = std::uint64_t{1} << 32;
  state.rAxis[0] = {-1.7f, 0.25f};
  state.rAxis[1] = {1.4f, 0};
  ControllerFrameSet frames = MakeOpenVrControllerFrames(5, "controller-left", PoseAt(0, 1, 0), state);
  // A grip pose is built from the pose, and no aim pose is produced.
  EXPECT_TRUE(frames.grip.isTracked);
  EXPECT_EQ(frames.grip.poseKind, "grip");
  EXPECT_FALSE(frames.aim.has_value());
  EXPECT_TRUE(frames.squeezeClick.value);
  EXPECT_FALSE(frames.menuClick.value);
  EXPECT_TRUE(frames.triggerClick.value);
  EXPECT_TRUE(frames.trackpadClick.value);
  EXPECT_TRUE(frames.trackpadTouch.value);
  EXPECT_TRUE(frames.triggerValue.isActive);
  // Out-of-range axes are clamped: trigger 1.4 becomes 1.0 and trackpad x -1.7 becomes -1.0, while
  // 0.25 passes unchanged.
  EXPECT_DOUBLE_EQ(frames.triggerValue.value, 1.0);
  EXPECT_DOUBLE_EQ(frames.trackpadX.value, -1.0);
  EXPECT_DOUBLE_EQ(frames.trackpadY.value, 0.25);

  // Only the low word: bits 32 and 33 are clear.
  state.ulButtonPressed = 0xFFFFFFFFu & ~(std::uint32_t{1} << 2);
  // All 32 low touch bits are set, but touch for the trackpad still reads bit 32 only.
  state.ulButtonTouched = 0xFFFFFFFFu;
  state.rAxis[0] = {std::numeric_limits<float>::quiet_NaN(), 0.5f};
  state.rAxis[1] = {-0.2f, 0};
  frames = MakeOpenVrControllerFrames(5, "controller-left", PoseAt(0, 1, 0), state);
  EXPECT_FALSE(frames.squeezeClick.value);
  EXPECT_TRUE(frames.menuClick.value);
  EXPECT_FALSE(frames.triggerClick.value);
  EXPECT_FALSE(frames.trackpadClick.value);
  EXPECT_FALSE(frames.trackpadTouch.value);
  // A trigger of -0.2 clamps to 0, and a NaN trackpad x becomes 0.
  EXPECT_DOUBLE_EQ(frames.triggerValue.value, 0.0);
  EXPECT_DOUBLE_EQ(frames.trackpadX.value, 0.0);  // NaN
  EXPECT_DOUBLE_EQ(frames.trackpadY.value, 0.5);
  // Bit 31 is inside the low word. Bit 64 is past the 64-bit mask and reads as not pressed.
  EXPECT_TRUE(IsButtonPressed(state, 31));
  EXPECT_FALSE(IsButtonPressed(state, 64));
}

TEST(OpenVrFrames, AControllerWithoutDeviceIsUntrackedAndInactive) {
  // With neither pose nor state, the grip frame still carries its role, backend and pose kind.
  // Every button is inactive and false, and every scalar is inactive and 0.
  const ControllerFrameSet frames = MakeOpenVrControllerFrames(9, "controller-right", std::nullopt, std::nullopt);
  EXPECT_FALSE(frames.grip.isTracked);
  EXPECT_EQ(frames.grip.backend, "openvr");
  EXPECT_EQ(frames.grip.poseKind, "grip");
  EXPECT_EQ(frames.grip.deviceRole, "controller-right");
  for (const contracts::ButtonInputFrame* button : {&frames.squeezeClick, &frames.menuClick, &frames.triggerClick,
                                                    &frames.trackpadClick, &frames.trackpadTouch}) {
    EXPECT_FALSE(button->isActive);
    EXPECT_FALSE(button->value);
    EXPECT_EQ(button->backend, "openvr");
  }
  for (const contracts::ScalarInputFrame* scalar : {&frames.triggerValue, &frames.trackpadX, &frames.trackpadY}) {
    EXPECT_FALSE(scalar->isActive);
    EXPECT_EQ(scalar->value, 0.0);
  }
}

TEST_F(OpenVrSourceTest, PollReadsPosesRolesAndStates) {
  // Only the third axis value, 0.75, matters: it is rAxis[1].x, the trigger value.
  const float axes[10] = {0.5f, -0.5f, 0.75f, 0, 0, 0, 0, 0, 0, 0};
  NuvestaOpenVrDouble_SetPose(0, kIdentity, kNoMotion, kNoMotion, 1, 1);
  NuvestaOpenVrDouble_SetPose(3, kIdentity, kNoMotion, kNoMotion, 1, 1);
  // Role 1 is the left hand and role 2 the right. Index 70 lies past the 64 poses fetched, so the
  // right hand gets no pose, though its controller state is still read.
  NuvestaOpenVrDouble_SetRoleIndex(1, 3);
  NuvestaOpenVrDouble_SetRoleIndex(2, 70);  // beyond the 64 poses
  NuvestaOpenVrDouble_SetControllerState(3, std::uint64_t{1} << 33, 0, axes);
  NuvestaOpenVrDouble_SetControllerState(70, std::uint64_t{1} << 1, 0, axes);
  const auto source = Create();
  const TrackingSnapshot snapshot = source->PollSnapshot();
  EXPECT_TRUE(snapshot.head.isTracked);
  EXPECT_TRUE(snapshot.left.grip.isTracked);
  EXPECT_TRUE(snapshot.left.triggerClick.value);
  EXPECT_DOUBLE_EQ(snapshot.left.triggerValue.value, 0.75);
  EXPECT_FALSE(snapshot.right.grip.isTracked);
  EXPECT_TRUE(snapshot.right.menuClick.isActive);
  EXPECT_TRUE(snapshot.right.menuClick.value);
  // Fixes the per-poll call order: one pose fetch for all 64 devices, both role lookups, then
  // controller state for the left, the right and the headset (index 0).
  EXPECT_THAT(OpenVrDoubleCallLog(), HasSubstr("IVRSystem_026.GetDeviceToAbsoluteTrackingPose 1 0 64\n"
                                               "IVRSystem_026.GetTrackedDeviceIndexForControllerRole 1\n"
                                               "IVRSystem_026.GetTrackedDeviceIndexForControllerRole 2\n"
                                               "IVRSystem_026.GetControllerState 3 60\n"
                                               "IVRSystem_026.GetControllerState 70 60\n"
                                               "IVRSystem_026.GetControllerState 0 60\n"));
}

TEST_F(OpenVrSourceTest, HapticPulses) {
  // Role 1 maps to device 3 and role 2 to device 4, so a logged pulse names the hand it reached.
  NuvestaOpenVrDouble_SetRoleIndex(1, 3);
  NuvestaOpenVrDouble_SetRoleIndex(2, 4);
  const auto source = Create();
  struct Case {
    std::string sinkPath;
    std::int32_t durationMs;
    std::string pulse;
  };
  // Durations become ms x 1000 with a floor of 1 and a ceiling of 3999: 0 gives 1, 3 gives 3000,
  // and 4 or INT32_MAX give 3999 without overflow. A trailing slash or an unknown sink lands on
  // device 4, as the right-hand path does.
  const Case cases[] = {
      {"/user/hand/left/output/haptic", 0, "3 0 1"},
      {"/user/hand/left/output/haptic", 3, "3 0 3000"},
      {"/user/hand/left/output/haptic", 4, "3 0 3999"},
      {"/user/hand/right/output/haptic", std::numeric_limits<std::int32_t>::max(), "4 0 3999"},
      {"/user/hand/left/output/haptic/", 2, "4 0 2000"},
      {"vive-haptics-left", 2, "4 0 2000"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.sinkPath + " " + std::to_string(testCase.durationMs));
    // Resetting clears the log so it holds only this case's pulse, and it clears roles too, hence
    // the re-scripting.
    NuvestaOpenVrDouble_Reset();
    NuvestaOpenVrDouble_SetRoleIndex(1, 3);
    NuvestaOpenVrDouble_SetRoleIndex(2, 4);
    EXPECT_TRUE(source->ApplyHapticCommand(testCase.sinkPath, {0.5, testCase.durationMs, 160.0}));
    EXPECT_THAT(OpenVrDoubleCallLog(), HasSubstr("IVRSystem_026.TriggerHapticPulse " + testCase.pulse + "\n"));
  }
  // With no role assigned there is no device to pulse: the command fails and nothing is sent.
  NuvestaOpenVrDouble_Reset();
  EXPECT_FALSE(source->ApplyHapticCommand("/user/hand/left/output/haptic", {0.5, 3, 160.0}));
  EXPECT_THAT(OpenVrDoubleCallLog(), Not(HasSubstr("TriggerHapticPulse")));
}

// Every headset value offered: proximity, battery, charging, display frequency, vsync, photons, IPD.
void ScriptEveryHeadsetValue() {
  // Each setter pairs with one stream in the same order as the arrays in
  // EachHeadsetPropertyGatesExactlyItsValue.
  NuvestaOpenVrDouble_SetBoolProperty(0, 1025, 1);
  NuvestaOpenVrDouble_SetFloatProperty(0, 1012, 0.8f);
  NuvestaOpenVrDouble_SetBoolProperty(0, 1011, 1);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2002, 90.0f);
  NuvestaOpenVrDouble_SetBoolProperty(0, 2000, 1);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2001, 0.011f);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2003, 0.064f);
  NuvestaOpenVrDouble_SetVsync(1, 0.002f, 5);
}

// Flattens the source's descriptor into stream names in binding order.
std::vector<std::string> DescriptorStreams(OpenVrTrackingSource& source) {
  std::vector<std::string> streams;
  for (const contracts::SourceBinding& binding : FlattenSourceBindings(source.BuildSourceDescriptor())) {
    streams.push_back(binding.streamName);
  }
  return streams;
}

TEST_F(OpenVrSourceTest, EachHeadsetPropertyGatesExactlyItsValue) {
  // allValues and properties are parallel: failing properties[i] must drop exactly allValues[i].
  const std::vector<std::string> allValues = {
      "vive-head-presence",          "vive-head-battery-value",           "vive-head-battery-charging",
      "vive-head-display-frequency", "vive-head-display-time-since-vsync", "vive-head-display-vsync-to-photons",
      "vive-head-ipd-value"};
  const std::int32_t properties[] = {1025, 1012, 1011, 2002, 2000, 2001, 2003};
  ScriptEveryHeadsetValue();
  std::vector<std::string> fullDescriptor;
  {
    const auto source = Create();
    EXPECT_EQ(StreamNames(source->PollSnapshot().extras), allValues);
    fullDescriptor = DescriptorStreams(*source);
  }
  for (std::size_t i = 0; i < allValues.size(); ++i) {
    SCOPED_TRACE(allValues[i]);
    NuvestaOpenVrDouble_Reset();
    ScriptEveryHeadsetValue();
    // Only the one property query fails; everything else stays scripted.
    NuvestaOpenVrDouble_SetPropertyError(0, properties[i], 1);
    const auto source = Create();
    std::vector<std::string> expected = allValues;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(i));
    EXPECT_EQ(StreamNames(source->PollSnapshot().extras), expected);
    // The full descriptor also carries streams besides these seven, so the expectation is the full
    // one minus the single stream.
    std::vector<std::string> descriptor = fullDescriptor;
    std::erase(descriptor, allValues[i]);
    EXPECT_EQ(DescriptorStreams(*source), descriptor);
  }
}

TEST_F(OpenVrSourceTest, ThePresenceLineAndAHeadsetWithoutControllerState) {
  // Proximity reads true but no controller state exists. Presence is still advertised, yet its
  // payload is inactive and false.
  NuvestaOpenVrDouble_SetBoolProperty(0, 1025, 1);
  auto source = Create();
  EXPECT_THAT(output_, HasSubstr("[vive/openvr-headset] applicationType=background proximityPropertyQuery=ok "
                                 "proximityPropertyValue=true controllerState=unavailable presenceAdvertised=yes\n"));
  const TrackingSnapshot snapshot = source->PollSnapshot();
  ASSERT_EQ(StreamNames(snapshot.extras), std::vector<std::string>{"vive-head-presence"});
  EXPECT_EQ(snapshot.extras[0].payload["isActive"], false);
  EXPECT_EQ(snapshot.extras[0].payload["value"], false);
  // Destroys the first source so its teardown runs before the double is reset and scripted again.
  source.reset();

  const float axes[10] = {};
  NuvestaOpenVrDouble_Reset();
  // Bit 31 set in the headset's controller state, with the proximity property left unscripted. The
  // state alone does not advertise presence, so no extras are published.
  NuvestaOpenVrDouble_SetControllerState(0, std::uint64_t{1} << 31, 0, axes);
  source = Create();
  EXPECT_THAT(output_, HasSubstr("[vive/openvr-headset] applicationType=background proximityPropertyQuery=unknown "
                                 "proximityPropertyValue=unknown controllerState=ok presenceAdvertised=no\n"));
  EXPECT_TRUE(source->PollSnapshot().extras.empty());
}

// Report line for the unscripted double: the camera call succeeds but reports no tracked camera,
// so nothing is tried.
const std::string kNoSignalReport =
    "[vive/openvr-camera] applicationType=background api=present hasCameraProperty=unknown numCameras=unknown "
    "hasCameraComponent=unknown hasCameraCall=ok trackedCameraPresent=false cameraCandidate=no acquired=no "
    "warmup=not-attempted firstFrame=not-attempted advertised=no\n";

// Each case scripts the camera and compares the report from its first "applicationType=" line on.
// The comparison covers only the expected text's length, so lines after it are not checked. Cases
// that diagnose expect one extra line for each frame type probed.
TEST_F(OpenVrSourceTest, CameraProbeReports) {
  struct Case {
    std::string name;
    void (*script)();
    bool diagnose;
    std::string report;
  };
  const Case cases[] = {
      {"no camera signal", [] {}, true, kNoSignalReport},
      {"no camera interface", [] { NuvestaOpenVrDouble_SetInterfaceMissing("IVRTrackedCamera_006", 0); }, false,
       "[vive/openvr-camera] applicationType=background api=missing hasCameraProperty=unknown numCameras=unknown "
       "hasCameraComponent=unknown hasCameraCall=not-attempted trackedCameraPresent=unknown cameraCandidate=no "
       "acquired=no warmup=not-attempted firstFrame=not-attempted advertised=no\n"},
      {"acquire fails",
       [] {
         // The camera looks present by its properties, but acquiring fails with 103 under both
         // application types 3 and 1. Setting both keeps the scene retry from succeeding.
         NuvestaOpenVrDouble_SetBoolProperty(0, 1030, 1);
         NuvestaOpenVrDouble_SetInt32Property(0, 1039, 1);
         NuvestaOpenVrDouble_SetAcquireResult(3, 103, 0);
         NuvestaOpenVrDouble_SetAcquireResult(1, 103, 0);
       },
       true,
       "[vive/openvr-camera] applicationType=background api=present hasCameraProperty=true numCameras=1 "
       "hasCameraComponent=unknown hasCameraCall=ok trackedCameraPresent=false cameraCandidate=yes "
       "acquire=out-of-handles acquired=no warmup=not-attempted firstFrame=not-attempted advertised=no\n"},
      {"every type waits",
       [] {
         NuvestaOpenVrDouble_SetHasCamera(0, 1);
         // All three frame types are sized but no frame result is scripted, so each waits and
         // warm-up times out.
         for (std::int32_t type = 0; type < 3; ++type) {
           NuvestaOpenVrDouble_SetCameraFrameSize(type, 0, 4, 2, 32);
         }
       },
       true,
       "[vive/openvr-camera] applicationType=background api=present hasCameraProperty=unknown numCameras=unknown "
       "hasCameraComponent=unknown hasCameraCall=ok trackedCameraPresent=true cameraCandidate=yes acquire=none "
       "acquired=yes warmup=timeout firstFrame=waiting advertised=no\n"
       "[vive/openvr-camera] frameType=distorted frameSize=ok sizeSource=frame-size textureSize=not-attempted "
       "firstFrame=waiting width=4 height=2 bufferSize=32\n"
       "[vive/openvr-camera] frameType=undistorted frameSize=ok sizeSource=frame-size textureSize=not-attempted "
       "firstFrame=waiting width=4 height=2 bufferSize=32\n"
       "[vive/openvr-camera] frameType=maximum-undistorted frameSize=ok sizeSource=frame-size "
       "textureSize=not-attempted firstFrame=waiting width=4 height=2 bufferSize=32\n"},
      {"an error outranks waiting; oversized textures are refused",
       [] {
         NuvestaOpenVrDouble_SetHasCamera(0, 1);
         NuvestaOpenVrDouble_SetCameraFrameSize(0, 0, 4, 2, 32);
         // Undistorted takes its size from the texture: 8 x 4 x 4 = 128 bytes. Maximum-undistorted
         // asks 40000 x 40000 x 4 = 6400000000 bytes, over the 67108864 limit, so it is refused
         // and never read.
         NuvestaOpenVrDouble_SetCameraTextureSize(1, 0, 8, 4);
         NuvestaOpenVrDouble_SetCameraTextureSize(2, 0, 40000, 40000);
         const std::int32_t setupFailure[] = {108};
         // Distorted fails with 108, reported as stream-setup-failure. This error outranks
         // undistorted's waiting in the summary line.
         NuvestaOpenVrDouble_SetFrameResults(0, setupFailure, 1);
       },
       true,
       "[vive/openvr-camera] applicationType=background api=present hasCameraProperty=unknown numCameras=unknown "
       "hasCameraComponent=unknown hasCameraCall=ok trackedCameraPresent=true cameraCandidate=yes acquire=none "
       "acquired=yes warmup=timeout firstFrame=stream-setup-failure advertised=no\n"
       "[vive/openvr-camera] frameType=distorted frameSize=ok sizeSource=frame-size textureSize=not-attempted "
       "firstFrame=stream-setup-failure width=4 height=2 bufferSize=32\n"
       "[vive/openvr-camera] frameType=undistorted frameSize=ok sizeSource=texture-size "
       "textureSize=none firstFrame=waiting width=8 height=4 bufferSize=128\n"
       "[vive/openvr-camera] frameType=maximum-undistorted frameSize=operation-failed sizeSource=frame-size "
       "textureSize=too-large textureSizeBytes=6400000000 limitBytes=67108864 firstFrame=not-attempted width=0 "
       "height=0 bufferSize=0\n"},
      // Frames that never fit the RGBA buffer would each be dropped: such a camera is not offered at all.
      {"every frame has 3 bytes a pixel",
       [] {
         ScriptSmallCamera();
         // The header says 3 bytes a pixel while the buffer needs 4, so every frame fails the RGBA
         // check.
         NuvestaOpenVrDouble_SetFrameHeader(4, 2, 3);
       },
       false,
       "[vive/openvr-camera] applicationType=background api=present hasCameraProperty=unknown numCameras=unknown "
       "hasCameraComponent=unknown hasCameraCall=ok trackedCameraPresent=true cameraCandidate=yes acquire=none "
       "acquired=yes warmup=timeout firstFrame=invalid-header advertised=no\n"},
      {"a camera offered",
       [] {
         ScriptSmallCamera();
         // Sets numCameras to 2. The distorted 4 x 2 frame is chosen and the camera is offered.
         NuvestaOpenVrDouble_SetInt32Property(0, 1039, 2);
       },
       false,
       "[vive/openvr-camera] applicationType=background api=present hasCameraProperty=unknown numCameras=2 "
       "hasCameraComponent=unknown hasCameraCall=ok trackedCameraPresent=true cameraCandidate=yes "
       "selectedFrameType=distorted selectedWidth=4 selectedHeight=2 selectedBufferSize=32 acquire=none "
       "acquired=yes warmup=ok firstFrame=ok advertised=yes\n"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    NuvestaOpenVrDouble_Reset();
    testCase.script();
    const auto source = Create(testCase.diagnose);
    // Starts at the first camera report, skipping headset and start-up lines.
    const std::string firstReport = output_.substr(output_.find("[vive/openvr-camera] applicationType="));
    EXPECT_EQ(firstReport.substr(0, testCase.report.size()), testCase.report);
    const std::string log = OpenVrDoubleCallLog();
    if (testCase.name == "acquire fails") {
      // A failed acquire stops the probe before any frame size is queried.
      EXPECT_THAT(log, Not(HasSubstr("GetCameraFrameSize")));
    }
    if (testCase.name.starts_with("every") || testCase.name.starts_with("an error")) {
      // When the stream was acquired but yielded nothing usable, its handle is released.
      EXPECT_THAT(log, HasSubstr("IVRTrackedCamera_006.ReleaseVideoStreamingService 24301\n"));
    }
    const bool offered = testCase.name == "a camera offered";
    EXPECT_EQ(source->Capabilities().cameras.empty(), !offered);
    // An offered camera adds nine descriptor streams, the same nine that a poll publishes in the
    // envelope test.
    EXPECT_EQ(CountOf(testing::PrintToString(DescriptorStreams(*source)), "vive-head-camera-0-"), offered ? 9u : 0u);
  }
}

TEST_F(OpenVrSourceTest, CameraEnvelopesPublishTheCapturedFrameThenTheRuntimesState) {
  ScriptSmallCamera();
  // These layout flags read as stereo-horizontal. The compatibility mode 3 is published as the
  // string "3", and the exposure as 0.004.
  NuvestaOpenVrDouble_SetInt32Property(0, 1040, 0x2 | 0x20);
  NuvestaOpenVrDouble_SetInt32Property(0, 2033, 3);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2088, 0.004f);
  NuvestaOpenVrDouble_SetCameraIntrinsics(0, 300, 310, 2, 1);
  // Every cell its own value, row r and column c holding 10 r + c + 1, so that each read names its cell.
  float projection[16];
  // Row r and column c hold 10r + c + 1, so projection21 reads 22, the cell at index 9.
  for (int cell = 0; cell < 16; ++cell) {
    projection[cell] = static_cast<float>(10 * (cell / 4) + cell % 4 + 1);
  }
  NuvestaOpenVrDouble_SetCameraProjection(0, projection);
  NuvestaOpenVrDouble_SetPose(0, kIdentity, kNoMotion, kNoMotion, 1, 1);
  // With the headset at the identity, the camera pose is this translation, so its z is 0.3.
  const float cameraToHead[12] = {1, 0, 0, 0.1f, 0, 1, 0, 0.2f, 0, 0, 1, 0.3f};
  NuvestaOpenVrDouble_SetMatrixProperty(0, 2016, cameraToHead);
  const auto source = Create();

  const TrackingSnapshot first = source->PollSnapshot();
  const std::vector<std::string> cameraStreams = {
      "vive-head-camera-0-pose",         "vive-head-camera-0-state",       "vive-head-camera-0-exposure-time",
      "vive-head-camera-0-global-gain",  "vive-head-camera-0-stream-format", "vive-head-camera-0-frame-layout",
      "vive-head-camera-0-compatibility-mode", "vive-head-camera-0-calibration", "vive-head-camera-0-image"};
  ASSERT_EQ(StreamNames(first.extras), cameraStreams);
  const Json::Value& pose = FindStream(first.extras, "vive-head-camera-0-pose")->payload;
  EXPECT_EQ(pose["poseKind"], "camera");
  EXPECT_NEAR(pose["position"]["z"].asDouble(), 0.3, 1e-6);
  EXPECT_EQ(FindStream(first.extras, "vive-head-camera-0-state")->payload["value"], "streaming");
  EXPECT_NEAR(FindStream(first.extras, "vive-head-camera-0-exposure-time")->payload["value"].asDouble(), 0.004, 1e-6);
  EXPECT_EQ(FindStream(first.extras, "vive-head-camera-0-global-gain")->payload["isActive"], false);
  EXPECT_EQ(FindStream(first.extras, "vive-head-camera-0-frame-layout")->payload["value"], "stereo-horizontal");
  EXPECT_EQ(FindStream(first.extras, "vive-head-camera-0-compatibility-mode")->payload["value"], "3");
  const Json::Value& calibration = FindStream(first.extras, "vive-head-camera-0-calibration")->payload;
  // Only these eight values appear: four intrinsics and four projection cells.
  EXPECT_EQ(calibration["isActive"], true);
  const std::vector<std::pair<std::string, double>> expectedCalibration = {
      {"focalLengthX", 300}, {"focalLengthY", 310}, {"centerX", 2},       {"centerY", 1},
      {"projection00", 1},   {"projection11", 12},  {"projection20", 21}, {"projection21", 22}};
  std::vector<std::pair<std::string, double>> calibrationValues;
  for (const auto& [name, expected] : expectedCalibration) {
    calibrationValues.emplace_back(name, calibration["values"][name].asDouble());
  }
  EXPECT_EQ(calibrationValues, expectedCalibration);
  EXPECT_EQ(calibration["values"].size(), expectedCalibration.size());

  const contracts::StreamEnvelope& image = *FindStream(first.extras, "vive-head-camera-0-image");
  EXPECT_EQ(image.payloadType, "ViveCameraFrame");
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The image is PNG-encoded; decoding returns 4 x 2 RGBA, that is 32 bytes, matching the double's
  // pixel bytes one by one.
  const std::vector<std::uint8_t> pixels = test_helpers::DecodePng(image.binaryPayload->bytes, width, height);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(height, 2u);
  ASSERT_EQ(pixels.size(), 32u);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    EXPECT_EQ(pixels[i], OpenVrDoublePixelByte(i)) << i;
  }
  // Sequence 1 is the frame captured while the camera was probed, published on the first poll.
  EXPECT_EQ(image.binaryPayload->metadata["frameSequence"].asInt(), 1);
  EXPECT_EQ(image.binaryPayload->metadata["frameLayout"], "stereo-horizontal");

  // The captured frame was the probe's; this one comes from the runtime.
  const auto nextPoll = [&] {
    // Advancing one period lets the next poll return without blocking.
    clock_.Advance(std::chrono::nanoseconds(source->PeriodNanoseconds()));
    return source->PollSnapshot();
  };
  const TrackingSnapshot second = nextPoll();
  EXPECT_EQ(FindStream(second.extras, "vive-head-camera-0-image")->binaryPayload->metadata["frameSequence"].asInt(), 2);

  const std::int32_t waiting[] = {113};
  // A 113 result makes the state "waiting" and leaves out the image envelope.
  NuvestaOpenVrDouble_SetFrameResults(0, waiting, 1);
  const TrackingSnapshot third = nextPoll();
  EXPECT_EQ(FindStream(third.extras, "vive-head-camera-0-state")->payload["value"], "waiting");
  EXPECT_EQ(FindStream(third.extras, "vive-head-camera-0-image"), nullptr);

  // 32768 x 32769 x 4 wraps to 131072 in 32 bits; in 64 it is far beyond the 32-byte buffer.
  const std::int32_t ready[] = {0};
  NuvestaOpenVrDouble_SetFrameResults(0, ready, 1);
  // The runtime keeps streaming, but a header whose size overflows 32 bits is checked in 64, fails
  // FitsRgbaFrame, and no image is sent.
  NuvestaOpenVrDouble_SetFrameHeader(32768, 32769, 4);
  const TrackingSnapshot fourth = nextPoll();
  EXPECT_EQ(FindStream(fourth.extras, "vive-head-camera-0-state")->payload["value"], "streaming");
  EXPECT_EQ(FindStream(fourth.extras, "vive-head-camera-0-image"), nullptr);
}

TEST_F(OpenVrSourceTest, FrameBuffersOverSixtyFourMebibytesAreNotUsable) {
  // 8192 x 4096 x 4 = 134217728 bytes, 128 MiB, over the 67108864-byte limit.
  NuvestaOpenVrDouble_SetHasCamera(0, 1);
  NuvestaOpenVrDouble_SetCameraFrameSize(0, 0, 8192, 4096, 134217728);
  // Within the pixel limit, but four bytes a pixel make 128 MiB.
  NuvestaOpenVrDouble_SetCameraTextureSize(1, 0, 8192, 4096);
  // 4096 x 4096 x 4 = 67108864: a buffer exactly at the limit is accepted.
  NuvestaOpenVrDouble_SetCameraTextureSize(2, 0, 4096, 4096);  // exactly 64 MiB
  const std::int32_t ready[] = {0};
  // Only maximum-undistorted, frame type 2, produces a ready frame, and it is the type selected.
  NuvestaOpenVrDouble_SetFrameResults(2, ready, 1);
  NuvestaOpenVrDouble_SetFrameHeader(4096, 4096, 4);
  const auto source = Create(true);
  EXPECT_THAT(output_, HasSubstr("selectedFrameType=maximum-undistorted selectedWidth=4096 selectedHeight=4096 "
                                 "selectedBufferSize=67108864 acquire=none acquired=yes warmup=ok firstFrame=ok "
                                 "advertised=yes\n"
                                 "[vive/openvr-camera] frameType=distorted frameSize=too-large "
                                 "frameSizeBytes=134217728 limitBytes=67108864 sizeSource=frame-size "
                                 "textureSize=operation-failed firstFrame=not-attempted width=0 height=0 bufferSize=0\n"
                                 "[vive/openvr-camera] frameType=undistorted frameSize=operation-failed "
                                 "sizeSource=frame-size textureSize=too-large textureSizeBytes=134217728 "
                                 "limitBytes=67108864 firstFrame=not-attempted width=0 height=0 bufferSize=0\n"
                                 "[vive/openvr-camera] frameType=maximum-undistorted frameSize=ok sizeSource=texture-size "
                                 "textureSize=none firstFrame=ok width=4096 height=4096 bufferSize=67108864\n"));
  const std::string log = OpenVrDoubleCallLog();
  // Refused types never have their frame buffer read. The trailing space keeps "24301 0 " from
  // matching other calls.
  EXPECT_THAT(log, Not(HasSubstr("GetVideoStreamFrameBuffer 24301 0 ")));
  EXPECT_THAT(log, Not(HasSubstr("GetVideoStreamFrameBuffer 24301 1 ")));
  EXPECT_THAT(log, HasSubstr("GetVideoStreamFrameBuffer 24301 2 67108864 108\n"));
}

TEST_F(OpenVrSourceTest, NonFiniteNumbersFromTheRuntimeNeverReachTheWire) {
  // Every runtime value scripted here is NaN or infinite. Each envelope must still serialise, with
  // non-finite numbers replaced by 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  ScriptEveryHeadsetValue();
  NuvestaOpenVrDouble_SetFloatProperty(0, 1012, nan);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2002, infinity);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2001, -infinity);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2003, nan);
  NuvestaOpenVrDouble_SetVsync(1, nan, 5);
  ScriptSmallCamera();
  NuvestaOpenVrDouble_SetFloatProperty(0, 2088, infinity);
  NuvestaOpenVrDouble_SetFloatProperty(0, 2089, nan);
  NuvestaOpenVrDouble_SetCameraIntrinsics(0, nan, infinity, 2, 1);
  float projection[16] = {};
  projection[9] = nan;  // row 2, column 1
  NuvestaOpenVrDouble_SetCameraProjection(0, projection);
  NuvestaOpenVrDouble_SetPose(0, kIdentity, kNoMotion, kNoMotion, 1, 1);
  // An infinite translation in the camera-to-head matrix makes the camera pose untracked, while
  // the headset's own finite pose stays tracked.
  const float cameraToHead[12] = {1, 0, 0, infinity, 0, 1, 0, 0, 0, 0, 1, 0};
  NuvestaOpenVrDouble_SetMatrixProperty(0, 2016, cameraToHead);
  const auto source = Create();

  const TrackingSnapshot snapshot = source->PollSnapshot();
  // 16 extras: the seven headset values plus the nine camera streams.
  ASSERT_EQ(snapshot.extras.size(), 16u);
  for (const contracts::StreamEnvelope& envelope : snapshot.extras) {
    SCOPED_TRACE(envelope.streamName);
    EXPECT_NO_THROW(contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "vive")));
  }
  EXPECT_TRUE(snapshot.head.isTracked);
  EXPECT_EQ(FindStream(snapshot.extras, "vive-head-camera-0-pose")->payload["isTracked"], false);
  for (const char* stream : {"vive-head-battery-value", "vive-head-display-frequency",
                             "vive-head-display-vsync-to-photons", "vive-head-ipd-value",
                             "vive-head-display-time-since-vsync", "vive-head-camera-0-exposure-time",
                             "vive-head-camera-0-global-gain"}) {
    EXPECT_EQ(FindStream(snapshot.extras, stream)->payload["value"], 0.0) << stream;
  }
  const Json::Value& calibration = FindStream(snapshot.extras, "vive-head-camera-0-calibration")->payload["values"];
  EXPECT_EQ(calibration["focalLengthX"], 0.0);
  EXPECT_EQ(calibration["focalLengthY"], 0.0);
  // A finite intrinsic passes through unchanged next to the zeroed ones.
  EXPECT_EQ(calibration["centerX"], 2.0);
  EXPECT_EQ(calibration["projection21"], 0.0);
}

// A frame fits only with nonzero width and height, 4 bytes a pixel, and width x height x 4 no
// larger than the buffer, counted in 64 bits. 32768 x 32769 x 4 wraps to 131072 in 32 bits, and
// 65536 squared x 4 is 2^34, which wraps to 0.
TEST(OpenVrCameraHelpers, FitsRgbaFrameCountsInSixtyFourBits) {
  struct Case {
    std::uint32_t width, height, bytesPerPixel;
    std::uint64_t bufferSize;
    bool fits;
  };
  const Case cases[] = {
      {4, 2, 4, 32, true},        {4, 2, 4, 31, false},          {0, 2, 4, 32, false},
      {4, 0, 4, 32, false},       {4, 2, 3, 32, false},          {32768, 32769, 4, 131072, false},
      {65536, 65536, 4, 0, false}, {1024, 1024, 4, 4194304, true},
  };
  for (const Case& testCase : cases) {
    openvr::CameraVideoStreamFrameHeader_t header{};
    header.nWidth = testCase.width;
    header.nHeight = testCase.height;
    header.nBytesPerPixel = testCase.bytesPerPixel;
    EXPECT_EQ(FitsRgbaFrame(header, testCase.bufferSize), testCase.fits)
        << testCase.width << "x" << testCase.height << " in " << testCase.bufferSize;
  }
}

TEST(OpenVrCameraHelpers, NameTablesAndSummary) {
  // Codes without a name fall back to "unknown-error" or "unknown", including negative application
  // types. Frame types outside 0 to 2 throw std::invalid_argument.
  EXPECT_EQ(TrackedCameraErrorName(108), "stream-setup-failure");
  EXPECT_EQ(TrackedCameraErrorName(109), "unknown-error");
  EXPECT_EQ(FrameLayoutName(0x10), "mono");
  EXPECT_EQ(FrameLayoutName(0x2 | 0x10 | 0x20), "stereo-vertical");
  EXPECT_EQ(FrameLayoutName(0x2), "stereo");
  EXPECT_EQ(StreamingStateName(101), "invalid-handle");
  EXPECT_EQ(ApplicationTypeName(6), "steam-watchdog");
  EXPECT_EQ(ApplicationTypeName(8), "unknown");
  EXPECT_EQ(ApplicationTypeName(-1), "unknown");
  EXPECT_THROW(ValidateCameraFrameType(3), std::invalid_argument);
  EXPECT_THROW(FrameTypeName(-1), std::invalid_argument);

  // Builds probes whose gotFrame is true exactly when the status is "ok".
  const auto probes = [](std::vector<std::string> statuses) {
    std::vector<CameraFrameTypeProbe> list;
    for (const std::string& status : statuses) {
      CameraFrameTypeProbe probe;
      probe.firstFrameStatus = status;
      probe.gotFrame = status == "ok";
      list.push_back(probe);
    }
    return list;
  };
  // An empty list is not-attempted. In these cases the first probe whose status is neither waiting
  // nor not-attempted sets the summary, so an ok after invalid-header does not win.
  EXPECT_EQ(SummarizeCameraProbe(probes({})), "not-attempted");
  EXPECT_EQ(SummarizeCameraProbe(probes({"waiting", "stream-setup-failure"})), "stream-setup-failure");
  EXPECT_EQ(SummarizeCameraProbe(probes({"ipc-failure", "waiting"})), "ipc-failure");
  EXPECT_EQ(SummarizeCameraProbe(probes({"waiting", "invalid-header", "ok"})), "invalid-header");
  EXPECT_EQ(SummarizeCameraProbe(probes({"not-attempted", "ok", "invalid-header"})), "ok");
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
