// The OpenXR backend against the test runtime, through Debian's OpenXR loader: set-up, events, frames, input and
// haptics. Each test case is its own process, and the loader holds one instance per process.

#include "vive_publisher/openxr/openxr_tracking_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/openxr_test_runtime/test_runtime_control.h"
#include "tests/support/wait_until.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using contracts::StreamEnvelope;
using platform::GraphicsFeatureLevel;
using platform::HResult;
using test_support::OpenXrTestRuntimeLog;
using test_support::OpenXrTestRuntimeLogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr float kIdentityAt[7] = {0.0F, 1.5F, 0.0F, 0.0F, 0.0F, 0.0F, 1.0F};
constexpr float kNoVelocity[6] = {};

// One adapter with the null adapter's LUID; each step can be made to fail.
class ScriptedGraphics final : public platform::IGraphicsSystem {
 public:
  // Each HResult field is returned by the step of the same name; left at kHResultOk, every step
  // succeeds.
  HResult openResult = platform::kHResultOk;
  HResult enumResult = platform::kHResultOk;
  HResult describeResult = platform::kHResultOk;
  HResult createResult = platform::kHResultOk;
  // The level the created device reports, whatever levels it was asked for.
  GraphicsFeatureLevel obtainedLevel = GraphicsFeatureLevel::Level11_1;
  // Records the list CreateDevice received, so tests can check which levels were asked for and in
  // what order.
  std::vector<GraphicsFeatureLevel> askedLevels;

  HResult OpenAdapterList() override { return openResult; }
  // Only index 0 exists. Any other index reports that no adapter was found, which ends an
  // enumeration after the first.
  HResult EnumAdapter(std::uint32_t index) override {
    return index == 0 ? enumResult : platform::kHResultAdapterNotFound;
  }
  // The description is filled in even when describeResult reports failure.
  HResult DescribeAdapter(std::uint32_t /*index*/, platform::GraphicsAdapterDescription& description) override {
    description = {platform::kNullAdapterLuid, "scripted"};
    return describeResult;
  }
  HResult CreateDevice(std::uint32_t /*adapterIndex*/, const std::vector<GraphicsFeatureLevel>& levels,
                       platform::GraphicsDevice& device) override {
    askedLevels = levels;
    // Negative HRESULTs mean failure, so a device is produced only for non-negative results; it
    // holds two distinct non-null pointers and obtainedLevel.
    if (createResult >= 0) {
      device = {std::make_shared<int>(1), std::make_shared<int>(2), obtainedLevel};
    }
    return createResult;
  }
};

// Time that moves only when the source pauses, so that its time-outs pass at once.
struct ManualTime {
  test_support::ManualClock clock;

  // The sleep hook advances the clock by the requested pause instead of blocking. It captures
  // this, so a ManualTime must outlive every source built from its environment.
  OpenXrSourceEnvironment Environment() {
    OpenXrSourceEnvironment environment;
    environment.clock = &clock;
    environment.sleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    return environment;
  }
};

class OpenXrSourceTest : public ::testing::Test {
 protected:
  // Every test starts by routing OpenXR to the test runtime.
  void SetUp() override { test_support::UseOpenXrTestRuntime(); }
};

// Returns the first envelope with that stream name, or null. The pointer points into the snapshot
// and is valid only while the snapshot lives.
const StreamEnvelope* FindExtra(const TrackingSnapshot& snapshot, const std::string& streamName) {
  for (const StreamEnvelope& envelope : snapshot.extras) {
    if (envelope.streamName == streamName) {
      return &envelope;
    }
  }
  return nullptr;
}

// Keeps the snapshot's order, so ElementsAre also checks the order of the extras.
std::vector<std::string> ExtraNames(const TrackingSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const StreamEnvelope& envelope : snapshot.extras) {
    names.push_back(envelope.streamName);
  }
  return names;
}

// Sums the values of every device: 27 when every extension is offered, 22 with the headless
// runtime that offers no face, eye or lip extension.
std::size_t ValueCount(const std::vector<contracts::SourceDeviceDescriptor>& devices) {
  std::size_t count = 0;
  for (const auto& device : devices) {
    count += device.values.size();
  }
  return count;
}

// The source is built and destroyed inside the try, so both construction and teardown run. The
// text of a runtime_error is returned, and "(no failure)" when there is none, which differs from
// every expected text.
std::string ConstructionFailure(OpenXrSourceEnvironment environment = {}) {
  try {
    OpenXrTrackingSource source(std::move(environment));
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no failure)";
}

TEST_F(OpenXrSourceTest, EveryFailingStepOfConstructionGivesItsTextAndLeavesNoInstance) {
  struct Row {
    std::string name;
    std::function<void()> script;
    std::function<void(ScriptedGraphics&)> graphics;
    std::string expected;
  };
  const auto noGraphicsFault = [](ScriptedGraphics&) {};
  // Each row scripts one fault, either in the runtime or in ScriptedGraphics, and gives the exact
  // error text construction must throw. In the runtime scripts a count of -1 keeps the call
  // failing, while 1 fails only the next call, as the retried xrBeginSession and the haptic checks
  // further down show.
  const std::vector<Row> table = {
      {"requirements function refused",
       [] { nxrt_FailCall("xrGetInstanceProcAddr:xrGetD3D11GraphicsRequirementsKHR", XR_ERROR_FUNCTION_UNSUPPORTED, -1); },
       noGraphicsFault, "xrGetInstanceProcAddr(xrGetD3D11GraphicsRequirementsKHR) failed: XR_ERROR_FUNCTION_UNSUPPORTED"},
      {"requirements function missing",
       [] { nxrt_FailCall("xrGetInstanceProcAddr:xrGetD3D11GraphicsRequirementsKHR", XR_SUCCESS, -1); },
       noGraphicsFault, "Active OpenXR runtime did not provide xrGetD3D11GraphicsRequirementsKHR"},
      {"requirements call failing",
       [] { nxrt_FailCall("xrGetD3D11GraphicsRequirementsKHR", XR_ERROR_SYSTEM_INVALID, -1); }, noGraphicsFault,
       "xrGetD3D11GraphicsRequirementsKHR failed: XR_ERROR_SYSTEM_INVALID"},
      {"LUID mismatch", [] { nxrt_SetD3D11Requirement(0x1234, 1, 0xb000); }, noGraphicsFault,
       "Unable to find a D3D11 adapter that matches the OpenXR runtime requirements"},
      {"factory failing", [] {}, [](ScriptedGraphics& g) { g.openResult = static_cast<HResult>(0x80004005u); },
       "CreateDXGIFactory1 failed: HRESULT 0x80004005"},
      {"adapter listing failing", [] {},
       [](ScriptedGraphics& g) { g.enumResult = static_cast<HResult>(0x887A0001u); },
       "IDXGIFactory1::EnumAdapters1 failed: HRESULT 0x887A0001"},
      {"adapter description failing", [] {},
       [](ScriptedGraphics& g) { g.describeResult = static_cast<HResult>(0x8007000Eu); },
       "IDXGIAdapter1::GetDesc1 failed: HRESULT 0x8007000E"},
      {"device creation failing", [] {},
       [](ScriptedGraphics& g) { g.createResult = static_cast<HResult>(0x887A0004u); },
       "D3D11CreateDevice failed: HRESULT 0x887A0004"},
      {"feature level too low", [] { nxrt_SetD3D11Requirement(0x4e555631u, 0, 0xb000); },
       [](ScriptedGraphics& g) { g.obtainedLevel = GraphicsFeatureLevel::Level10_1; },
       "D3D11 device feature level does not satisfy the OpenXR runtime requirements"},
      {"session refused, no result names",
       [] {
         // With xrResultToString failing too, no name is available, so the text falls back to the
         // number: XR_ERROR_INITIALIZATION_FAILED reads as -6.
         nxrt_FailCall("xrCreateSession", XR_ERROR_INITIALIZATION_FAILED, -1);
         nxrt_FailCall("xrResultToString", XR_ERROR_RUNTIME_FAILURE, -1);
       },
       noGraphicsFault, "xrCreateSession failed: XR result -6"},
      {"no floor-aligned space",
       [] {
         // Listing only VIEW and LOCAL leaves neither STAGE nor LOCAL_FLOOR to serve as the floor
         // space.
         const std::int32_t spaces[] = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL};
         nxrt_SetReferenceSpaces(spaces, 2);
       },
       noGraphicsFault, "Active OpenXR runtime does not expose a floor-aligned reference space"},
      {"attachment refused", [] { nxrt_FailCall("xrAttachSessionActionSets", XR_ERROR_RUNTIME_FAILURE, -1); },
       noGraphicsFault, "xrAttachSessionActionSets failed: XR_ERROR_RUNTIME_FAILURE"},
      {"never READY", [] { nxrt_SetAutomaticSessionStates(0); }, noGraphicsFault,
       "Timed out waiting for the OpenXR session to enter a renderable frame-loop state"},
      {"STOPPING while waiting",
       [] {
         // With automatic states off, only the queued STOPPING arrives while construction waits
         // for a renderable state.
         nxrt_SetAutomaticSessionStates(0);
         nxrt_QueueSessionState(XR_SESSION_STATE_STOPPING);
       },
       noGraphicsFault, "OpenXR session stopped before entering a renderable frame-loop state"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's scripts and log before this row's script runs.
    nxrt_Reset();
    row.script();
    auto graphics = std::make_shared<ScriptedGraphics>();
    row.graphics(*graphics);
    // Manual time makes the never-READY row's time-out pass at once instead of taking real
    // seconds.
    ManualTime time;
    OpenXrSourceEnvironment environment = time.Environment();
    environment.graphics = graphics;
    EXPECT_EQ(ConstructionFailure(std::move(environment)), row.expected);
    // Whatever was made is gone again, the instance last.
    const std::string log = OpenXrTestRuntimeLog();
    // Exactly one instance per row shows that construction makes no second attempt after a
    // failure.
    EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateInstance", log), ::testing::SizeIs(1));
    // rfind from size - 2 skips the final newline and finds the one before it, so the substring is
    // the last line: for "a\nb\n" it finds index 1 and yields "b\n". A log of one line gives npos,
    // and npos + 1 wraps to 0, which is the whole log.
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), "xrDestroyInstance\n");
  }
  // The loader allows one instance at a time: had any row kept one, this would fail with XR_ERROR_LIMIT_REACHED.
  nxrt_Reset();
  EXPECT_NO_THROW(OpenXrTrackingSource());
}

// The loader keeps the extension list of a runtime it loaded until an instance ends, so this runtime's offer has to
// be the first the process sees.
TEST_F(OpenXrSourceTest, ARuntimeWithoutAGraphicsExtensionIsRefusedBeforeAnInstanceExists) {
  nxrt_SetOfferedExtensions("XR_EXT_local_floor,XR_FB_face_tracking");
  EXPECT_EQ(ConstructionFailure(),
            "Active OpenXR runtime does not expose XR_KHR_D3D11_enable (or XR_MND_headless)");
  EXPECT_THAT(OpenXrTestRuntimeLog(), Not(HasSubstr("xrCreateInstance")));
}

TEST_F(OpenXrSourceTest, ConstructionAsksForWhatTheRuntimeOffersInOrder) {
  auto graphics = std::make_shared<ScriptedGraphics>();
  OpenXrSourceEnvironment environment;
  environment.graphics = graphics;
  // Default offers and a scripted adapter where every step succeeds; the checks below read the
  // runtime's log of construction.
  OpenXrTrackingSource source(environment);
  const std::string log = OpenXrTestRuntimeLog();

  // The instance enables the graphics binding first and then every optional extension the runtime
  // offers, in the order logged.
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateInstance", log),
              ElementsAre("xrCreateInstance application=NuvestaTrackedPoseExample applicationVersion=0 "
                          "engine=nuvesta-distributed engineVersion=0 api=1.0.20 layers=0 "
                          "extensions=XR_KHR_D3D11_enable,XR_EXT_local_floor,XR_EXT_user_presence,"
                          "XR_FB_eye_tracking_social,XR_FB_face_tracking,XR_FB_face_tracking2,XR_HTC_facial_tracking"));
  // Lists the structures chained onto the system properties query, one for each optional feature.
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrGetSystemProperties", log),
              ElementsAre("xrGetSystemProperties chain: userPresence eyeTracking faceTracking faceTracking2 "
                          "facialTrackingHTC"));
  // The levels are offered in a single call, from 11_1 down to 10_0.
  EXPECT_THAT(graphics->askedLevels,
              ElementsAre(GraphicsFeatureLevel::Level11_1, GraphicsFeatureLevel::Level11_0,
                          GraphicsFeatureLevel::Level10_1, GraphicsFeatureLevel::Level10_0));
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateSession", log), ElementsAre("xrCreateSession binding=d3d11"));
  // The floor space is created before VIEW.
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateReferenceSpace", log),
              ElementsAre("xrCreateReferenceSpace LOCAL_FLOOR", "xrCreateReferenceSpace VIEW"));
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateActionSet", log),
              ElementsAre("xrCreateActionSet name=tracking localized=Tracking priority=0"));
  const std::string hands = " subactions=/user/hand/left,/user/hand/right";
  // The trailing space keeps the xrCreateActionSet and xrCreateActionSpace lines out. The types
  // are logged as numbers: every click action is 1, the trigger value 2, the two-axis trackpad 3,
  // the poses 4 and the haptic output 100.
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateAction ", log),
              ElementsAre("xrCreateAction name=grip_pose localized=Grip Pose type=4" + hands,
                          "xrCreateAction name=aim_pose localized=Aim Pose type=4" + hands,
                          "xrCreateAction name=controller_haptic localized=Controller Haptic type=100" + hands,
                          "xrCreateAction name=squeeze_click localized=Squeeze Click type=1" + hands,
                          "xrCreateAction name=menu_click localized=Menu Click type=1" + hands,
                          "xrCreateAction name=trigger_click localized=Trigger Click type=1" + hands,
                          "xrCreateAction name=trigger_value localized=Trigger Value type=2" + hands,
                          "xrCreateAction name=trackpad localized=Trackpad type=3" + hands,
                          "xrCreateAction name=trackpad_click localized=Trackpad Click type=1" + hands,
                          "xrCreateAction name=trackpad_touch localized=Trackpad Touch type=1" + hands));

  std::vector<std::string> expectedBindings;
  // Expands every (action, component) pair for the left hand and then repeats them for the right,
  // so within each profile all of one hand's bindings come before the other's.
  const auto expect = [&expectedBindings](const std::string& profile,
                                          const std::vector<std::pair<std::string, std::string>>& rows) {
    for (const char* hand : {"/user/hand/left", "/user/hand/right"}) {
      for (const auto& [action, component] : rows) {
        expectedBindings.push_back("binding " + profile + " " + action + " " + hand + "/" + component);
      }
    }
  };
  expect("/interaction_profiles/htc/vive_controller",
         {{"grip_pose", "input/grip/pose"},
          {"aim_pose", "input/aim/pose"},
          {"controller_haptic", "output/haptic"},
          {"squeeze_click", "input/squeeze/click"},
          {"menu_click", "input/menu/click"},
          {"trigger_click", "input/trigger/click"},
          {"trigger_value", "input/trigger/value"},
          {"trackpad", "input/trackpad"},
          {"trackpad_click", "input/trackpad/click"},
          {"trackpad_touch", "input/trackpad/touch"}});
  // The simple controller has no squeeze or trackpad, and its trigger_click binds to select/click;
  // 5 actions on 2 hands make 10 binding lines.
  expect("/interaction_profiles/khr/simple_controller", {{"grip_pose", "input/grip/pose"},
                                                         {"aim_pose", "input/aim/pose"},
                                                         {"controller_haptic", "output/haptic"},
                                                         {"menu_click", "input/menu/click"},
                                                         {"trigger_click", "input/select/click"}});
  EXPECT_EQ(OpenXrTestRuntimeLogLines("binding ", log), expectedBindings);
  // Action spaces are created grip before aim, and for each of them the left hand before the
  // right.
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateActionSpace", log),
              ElementsAre("xrCreateActionSpace grip_pose /user/hand/left", "xrCreateActionSpace grip_pose /user/hand/right",
                          "xrCreateActionSpace aim_pose /user/hand/left", "xrCreateActionSpace aim_pose /user/hand/right"));
  // Both face tracking 2 trackers are made, the visual one first.
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateFace", log),
              ElementsAre("xrCreateFaceTracker2FB sources=visual", "xrCreateFaceTracker2FB sources=audio"));

  EXPECT_EQ(source.DescribeRuntime(), "Nuvesta OpenXR test runtime 3.2.70000");
  EXPECT_EQ(ValueCount(source.BuildSourceDescriptor()), 27U);
}

TEST_F(OpenXrSourceTest, TheFloorSpaceIsLocalFloorOnlyWhenOfferedAndListed) {
  struct Row {
    std::string name;
    const char* extensions;
    std::vector<std::int32_t> spaces;
    std::string worldSpace;
  };
  const std::string local = "XR_KHR_D3D11_enable,XR_EXT_local_floor";
  // 1000426000 is the value listed where a row expects LOCAL_FLOOR. LOCAL_FLOOR is chosen only
  // when its extension is both offered and listed; in every other row the floor is STAGE.
  const std::vector<Row> table = {
      {"offered and listed", local.c_str(), {XR_REFERENCE_SPACE_TYPE_STAGE, 1000426000}, "LOCAL_FLOOR"},
      {"offered, not listed", local.c_str(), {XR_REFERENCE_SPACE_TYPE_STAGE}, "STAGE"},
      {"listed, not offered", "XR_KHR_D3D11_enable", {XR_REFERENCE_SPACE_TYPE_STAGE, 1000426000}, "STAGE"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    nxrt_Reset();
    nxrt_SetOfferedExtensions(row.extensions);
    std::vector<std::int32_t> spaces = row.spaces;
    // VIEW is appended to every row because the source creates a VIEW space in every case.
    spaces.push_back(XR_REFERENCE_SPACE_TYPE_VIEW);
    nxrt_SetReferenceSpaces(spaces.data(), static_cast<std::uint32_t>(spaces.size()));
    { OpenXrTrackingSource source; }
    EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateReferenceSpace", OpenXrTestRuntimeLog()),
                ElementsAre("xrCreateReferenceSpace " + row.worldSpace, "xrCreateReferenceSpace VIEW"));
  }
}

TEST_F(OpenXrSourceTest, ARuntimeWithOnlyTheHeadlessExtensionGetsASessionWithoutGraphics) {
  nxrt_SetOfferedExtensions("XR_MND_headless,XR_EXT_local_floor,XR_EXT_user_presence");
  auto graphics = std::make_shared<ScriptedGraphics>();
  OpenXrSourceEnvironment environment;
  environment.graphics = graphics;
  OpenXrTrackingSource source(environment);
  const TrackingSnapshot snapshot = source.PollSnapshot();
  // A session with no graphics binding still produces frames, the first one numbered 1.
  EXPECT_EQ(snapshot.head.frameId, 1);
  EXPECT_TRUE(snapshot.head.isTracked);

  const std::string log = OpenXrTestRuntimeLog();
  EXPECT_THAT(log, HasSubstr("extensions=XR_MND_headless,XR_EXT_local_floor,XR_EXT_user_presence\n"));
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrCreateSession", log), ElementsAre("xrCreateSession binding=none"));
  EXPECT_THAT(log, Not(HasSubstr("xrGetD3D11GraphicsRequirementsKHR")));
  EXPECT_TRUE(graphics->askedLevels.empty());
  // Without face, eye or lip extensions only the headset and the controllers remain.
  EXPECT_EQ(ValueCount(source.BuildSourceDescriptor()), 22U);
}

TEST_F(OpenXrSourceTest, ARefusedViveProfileLeavesTheSimpleControllerProfile) {
  // Only the next suggestion for the Vive profile is refused, logged as result=-22; construction
  // carries on with the simple controller.
  nxrt_FailCall("xrSuggestInteractionProfileBindings:/interaction_profiles/htc/vive_controller",
                XR_ERROR_PATH_UNSUPPORTED, 1);
  OpenXrTrackingSource source;
  const std::string log = OpenXrTestRuntimeLog();
  EXPECT_THAT(log, HasSubstr("xrSuggestInteractionProfileBindings profile=/interaction_profiles/htc/vive_controller "
                             "result=-22\n"));
  EXPECT_THAT(OpenXrTestRuntimeLogLines("binding /interaction_profiles/khr/simple_controller", log),
              ::testing::SizeIs(10));
  EXPECT_EQ(source.PollSnapshot().head.frameId, 1);
}

TEST_F(OpenXrSourceTest, AnyOtherRefusedSuggestionEndsTheStart) {
  // Unlike the Vive profile, a refused simple controller suggestion ends construction with the
  // profile's short name in the text.
  nxrt_FailCall("xrSuggestInteractionProfileBindings:/interaction_profiles/khr/simple_controller",
                XR_ERROR_VALIDATION_FAILURE, 1);
  EXPECT_EQ(ConstructionFailure(),
            "xrSuggestInteractionProfileBindings(simple_controller) failed: XR_ERROR_VALIDATION_FAILURE");
}

TEST_F(OpenXrSourceTest, ASessionThatIsNotReadyYetIsBegunOnceItIs) {
  // A single NOT_READY, logged as -28, is followed by a second xrBeginSession that succeeds.
  nxrt_FailCall("xrBeginSession", XR_ERROR_SESSION_NOT_READY, 1);
  OpenXrTrackingSource source;
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrBeginSession", OpenXrTestRuntimeLog()),
              ElementsAre("xrBeginSession result=-28", "xrBeginSession result=0"));
  EXPECT_EQ(source.PollSnapshot().head.frameId, 1);
}

TEST_F(OpenXrSourceTest, TheRuntimeEndingTheSessionEndsPolling) {
  struct Row {
    XrSessionState state;
    bool endsSession;
  };
  // Only STOPPING leads the source to end the session itself; after LOSS_PENDING or EXITING no
  // xrEndSession is logged.
  for (const Row row : {Row{XR_SESSION_STATE_STOPPING, true}, Row{XR_SESSION_STATE_LOSS_PENDING, false},
                        Row{XR_SESSION_STATE_EXITING, false}}) {
    SCOPED_TRACE(row.state);
    nxrt_Reset();
    OpenXrTrackingSource source;
    EXPECT_EQ(source.PollSnapshot().head.frameId, 1);
    nxrt_QueueSessionState(row.state);
    // Both polls throw, so the shutdown request stays in force after the first one.
    for (int poll = 0; poll < 2; ++poll) {
      try {
        source.PollSnapshot();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "OpenXR session requested shutdown");
      }
    }
    const auto ends = OpenXrTestRuntimeLogLines("xrEndSession", OpenXrTestRuntimeLog());
    EXPECT_EQ(ends.size(), row.endsSession ? 1U : 0U);
    if (row.endsSession) {
      EXPECT_EQ(ends.front(), "xrEndSession result=0");
      // Once the session has ended, haptic commands report failure.
      EXPECT_FALSE(source.ApplyHapticCommand("/user/hand/left/output/haptic", {0.5, 10, 0.0}));
    }
  }
}

TEST_F(OpenXrSourceTest, AFrameLoopThatDoesNotResumeTimesOutWithTheState) {
  ManualTime time;
  OpenXrTrackingSource source(time.Environment());
  // Queuing IDLE takes the session out of a frame-loop state. The message prints the state as its
  // number, IDLE being 1, and manual time makes the wait end at once.
  nxrt_QueueSessionState(XR_SESSION_STATE_IDLE);
  try {
    source.PollSnapshot();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Timed out waiting for the OpenXR frame loop to become ready sessionState=1");
  }
}

TEST_F(OpenXrSourceTest, AStoppedPollReturnsWithoutAFrame) {
  OpenXrTrackingSource source;
  nxrt_QueueSessionState(XR_SESSION_STATE_IDLE);
  // The poll runs on its own thread while StopPolling is called from this one.
  auto poll = std::async(std::launch::async, [&source] { return source.PollSnapshot(); });
  source.StopPolling();
  // Without the stop the poll would wait 2 s for the frame loop and then throw its time-out.
  EXPECT_EQ(poll.get().head.frameId, 0);
  // The stop outlasts the interrupted poll: later polls also return without a frame.
  EXPECT_EQ(source.PollSnapshot().head.frameId, 0);
}

TEST_F(OpenXrSourceTest, UserPresenceFollowsTheRuntimesEvents) {
  OpenXrTrackingSource source;
  // Reports false both when the presence extra is missing and when it holds false.
  const auto present = [&source] {
    const TrackingSnapshot snapshot = source.PollSnapshot();
    const StreamEnvelope* presence = FindExtra(snapshot, "vive-head-presence");
    return presence != nullptr && presence->payload["value"].asBool();
  };
  // Before any presence event the user counts as absent.
  EXPECT_FALSE(present());
  nxrt_QueueUserPresence(1);
  EXPECT_TRUE(present());
  nxrt_QueueUserPresence(0);
  EXPECT_FALSE(present());
}

TEST_F(OpenXrSourceTest, APollReadsHeadControllersAndExtrasOfOneFrame) {
  const float head[7] = {0.1F, 1.7F, -0.2F, 0.0F, 0.0F, 0.0F, 1.0F};
  const float headVelocity[6] = {0.5F, 0.0F, 0.0F, 0.0F, 0.25F, 0.0F};
  // Seven pose floats are position and then orientation with w last; six velocity floats are
  // linear and then angular, so headVelocity[4] is the angular y of 0.25. Flags 0xF and 0x3 mark
  // every part valid.
  nxrt_SetSpaceLocation("view", 0xF, head, 0x3, headVelocity);
  nxrt_SetFloatAction("trigger_value", "/user/hand/right", 1, 0.75F);
  nxrt_SetVector2Action("trackpad", "/user/hand/right", 1, 0.5F, -0.25F);
  nxrt_SetBooleanAction("trigger_click", "/user/hand/right", 1, 1);
  // Every left-hand action is scripted inactive (third argument 0) but with values set, showing
  // that inactive actions read as false and 0 whatever value the runtime holds.
  for (const char* action : {"grip_pose", "aim_pose"}) {
    nxrt_SetPoseAction(action, "/user/hand/left", 0);
  }
  for (const char* action : {"squeeze_click", "menu_click", "trigger_click", "trackpad_click", "trackpad_touch"}) {
    nxrt_SetBooleanAction(action, "/user/hand/left", 0, 1);
  }
  nxrt_SetFloatAction("trigger_value", "/user/hand/left", 0, 0.5F);
  nxrt_SetVector2Action("trackpad", "/user/hand/left", 0, 0.5F, 0.5F);

  OpenXrTrackingSource source;
  // Frame ids count the polls, so the first is 1 and the second 2.
  const TrackingSnapshot first = source.PollSnapshot();
  const TrackingSnapshot snapshot = source.PollSnapshot();
  EXPECT_EQ(first.head.frameId, 1);
  EXPECT_EQ(snapshot.head.frameId, 2);
  EXPECT_EQ(snapshot.head.backend, "openxr");
  EXPECT_EQ(snapshot.head.poseKind, "head");
  EXPECT_TRUE(snapshot.head.isTracked && snapshot.head.positionValid && snapshot.head.linearVelocityValid);
  EXPECT_FLOAT_EQ(static_cast<float>(snapshot.head.position->y), 1.7F);
  EXPECT_DOUBLE_EQ(snapshot.head.linearVelocity->x, 0.5);
  EXPECT_DOUBLE_EQ(snapshot.head.angularVelocity->y, 0.25);

  const ControllerFrameSet& left = snapshot.left;
  EXPECT_EQ(left.grip.deviceRole, "controller-left");
  EXPECT_EQ(left.grip.poseKind, "grip");
  // An inactive grip pose gives an untracked frame with no position.
  EXPECT_FALSE(left.grip.isTracked || left.grip.position.has_value());
  ASSERT_TRUE(left.aim.has_value());
  EXPECT_EQ(left.aim->poseKind, "aim");
  EXPECT_FALSE(left.aim->isTracked || left.aim->orientation.has_value());
  for (const auto* button : {&left.squeezeClick, &left.menuClick, &left.triggerClick, &left.trackpadClick,
                             &left.trackpadTouch}) {
    EXPECT_FALSE(button->isActive || button->value);
  }
  for (const auto* scalar : {&left.triggerValue, &left.trackpadX, &left.trackpadY}) {
    EXPECT_FALSE(scalar->isActive);
    EXPECT_EQ(scalar->value, 0.0);
  }

  const ControllerFrameSet& right = snapshot.right;
  EXPECT_EQ(right.grip.deviceRole, "controller-right");
  EXPECT_TRUE(right.grip.isTracked);
  EXPECT_TRUE(right.aim->isTracked);
  EXPECT_TRUE(right.triggerClick.isActive && right.triggerClick.value);
  // The right squeeze was never scripted, yet it reads active with the value false.
  EXPECT_TRUE(right.squeezeClick.isActive);
  EXPECT_FALSE(right.squeezeClick.value);
  EXPECT_DOUBLE_EQ(right.triggerValue.value, 0.75);
  EXPECT_DOUBLE_EQ(right.trackpadX.value, 0.5);
  EXPECT_DOUBLE_EQ(right.trackpadY.value, -0.25);
  // Each trackpad axis carries the frame id of its poll, here 2.
  EXPECT_EQ(right.trackpadY.frameId, 2);

  // The extras come in a fixed order: presence, left, right and combined gaze, then face and lips.
  EXPECT_THAT(ExtraNames(snapshot),
              ElementsAre("vive-head-presence", "vive-eyes-left-gaze-pose", "vive-eyes-right-gaze-pose",
                          "vive-eyes-combined-gaze-pose", "vive-face-expressions", "vive-lips-expressions"));
}

TEST_F(OpenXrSourceTest, APoseValueThatIsNotANumberIsNotPublishedAsValid) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN in position x and infinity in linear velocity y, while orientation and angular velocity
  // stay finite.
  const float head[7] = {nan, 1.7F, 0.0F, 0.0F, 0.0F, 0.0F, 1.0F};
  const float velocity[6] = {0.0F, std::numeric_limits<float>::infinity(), 0.0F, 0.0F, 0.0F, 0.0F};
  nxrt_SetSpaceLocation("view", 0xF, head, 0x3, velocity);
  OpenXrTrackingSource source;
  const TrackingSnapshot snapshot = source.PollSnapshot();
  // Each of the four parts is judged on its own, so a bad number drops only its own part.
  EXPECT_FALSE(snapshot.head.positionValid);
  EXPECT_FALSE(snapshot.head.position.has_value());
  EXPECT_FALSE(snapshot.head.linearVelocityValid);
  EXPECT_TRUE(snapshot.head.orientationValid);
  EXPECT_TRUE(snapshot.head.angularVelocityValid);
}

TEST_F(OpenXrSourceTest, GazeEnvelopesFollowTheEyeTracker) {
  const float leftEye[7] = {-0.03F, 1.6F, 0.0F, 0.0F, 0.0F, 0.0F, 1.0F};
  const float rightEye[7] = {0.03F, 1.6F, 0.0F, 0.0F, 0.0F, 0.0F, 1.0F};
  const float rightOpposite[7] = {0.03F, 1.6F, 0.0F, 0.0F, 0.0F, 0.0F, -1.0F};
  struct Row {
    std::string name;
    bool leftValid;
    bool rightValid;
    const float* right;
    bool readFails;
  };
  // The rows vary whether the right eye is valid, the sign of its w (+1 or -1), and whether the
  // gaze read fails.
  const std::vector<Row> table = {
      {"left only", true, false, rightEye, false},
      {"both", true, true, rightEye, false},
      {"q and -q", true, true, rightOpposite, false},
      {"none valid", false, false, rightEye, false},
      {"read failing", true, true, rightEye, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    nxrt_Reset();
    nxrt_SetEyeGaze(0, row.leftValid, leftEye);
    nxrt_SetEyeGaze(1, row.rightValid, row.right);
    if (row.readFails) {
      nxrt_FailCall("xrGetEyeGazesFB", XR_ERROR_RUNTIME_FAILURE, -1);
    }
    OpenXrTrackingSource source;
    const TrackingSnapshot snapshot = source.PollSnapshot();
    const StreamEnvelope* combined = FindExtra(snapshot, "vive-eyes-combined-gaze-pose");
    if (row.readFails) {
      // A failed gaze read drops every gaze envelope but leaves the face expressions.
      EXPECT_EQ(combined, nullptr);
      EXPECT_EQ(FindExtra(snapshot, "vive-eyes-left-gaze-pose"), nullptr);
      EXPECT_NE(FindExtra(snapshot, "vive-face-expressions"), nullptr);
      continue;
    }
    ASSERT_NE(combined, nullptr);
    const Json::Value& pose = combined->payload;
    EXPECT_EQ(pose["deviceRole"].asString(), "eyes-combined");
    EXPECT_EQ(pose["poseKind"].asString(), "gaze");
    // In these rows the left eye is valid whenever any eye is, so combined tracking follows the
    // left eye.
    EXPECT_EQ(pose["isTracked"].asBool(), row.leftValid);
    EXPECT_FALSE(pose["linearVelocityValid"].asBool());
    EXPECT_TRUE(pose["linearVelocity"].isNull());
    if (!row.leftValid) {
      EXPECT_TRUE(pose["position"].isNull());
      continue;
    }
    // With both eyes valid the combined position is the mean, (-0.03 + 0.03) / 2 = 0; the left eye
    // alone gives -0.03.
    const double expectedX = row.rightValid ? 0.0 : -0.03;
    EXPECT_NEAR(pose["position"]["x"].asDouble(), expectedX, 1e-6);
    // q and -q are one rotation: the mean is that rotation, not a zero quaternion.
    EXPECT_TRUE(pose["orientationValid"].asBool());
    // abs accepts either sign of w, since q and -q are the same rotation.
    EXPECT_NEAR(std::abs(pose["orientation"]["w"].asDouble()), 1.0, 1e-9);

    const Json::Value& left = FindExtra(snapshot, "vive-eyes-left-gaze-pose")->payload;
    EXPECT_TRUE(left["isTracked"].asBool());
    EXPECT_TRUE(left["orientationValid"].asBool());
    // The runtime gives no gaze velocities.
    EXPECT_FALSE(left["angularVelocityValid"].asBool());
    EXPECT_TRUE(left["angularVelocity"].isNull());
  }
}

TEST_F(OpenXrSourceTest, FaceAndLipExpressionsComeFromTheBestTrackerThereIs) {
  struct Row {
    std::string name;
    std::function<void()> script;
    std::string facePrefix;
    std::size_t faceCount;
    std::string lipPrefix;
    std::size_t lipCount;
    bool lipConfidences;
  };
  // By default face tracking 2 supplies both, face from the visual tracker and lips from the audio
  // one, with 70 values each and two lip confidences.
  const std::vector<Row> table = {
      {"face tracking 2 for both", [] {}, "visual-", 70, "audio-", 70, true},
      {"face tracking and HTC lips",
       [] {
         // Without face tracking 2 support the source falls back: 63 face values and 37 lip
         // values, with no lip confidences.
         nxrt_SetSystemSupport("visualFaceTracking2", 0);
         nxrt_SetSystemSupport("audioFaceTracking2", 0);
       },
       "face-", 63, "lip-", 37, false},
      {"face tracking 2 trackers refused",
       [] {
         // FT2 trackers that are refused lead to the same fallback as unsupported ones.
         nxrt_FailCall("xrCreateFaceTracker2FB:visual", XR_ERROR_RUNTIME_FAILURE, -1);
         nxrt_FailCall("xrCreateFaceTracker2FB:audio", XR_ERROR_RUNTIME_FAILURE, -1);
       },
       "face-", 63, "lip-", 37, false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    nxrt_Reset();
    // A weight that is not a number reads 0, as a scalar input does.
    const std::vector<float> weights = {std::numeric_limits<float>::quiet_NaN(), 0.25F, 0.5F};
    const std::vector<float> confidences = {0.75F, 0.875F};
    // All four trackers get the same three weights and two confidences, so whichever tracker is
    // used gives the same readings.
    for (const char* tracker : {"visual", "audio", "face", "lip"}) {
      nxrt_SetExpressions(tracker, 1, weights.data(), 3, confidences.data(), 2);
    }
    row.script();
    OpenXrTrackingSource source;
    const TrackingSnapshot snapshot = source.PollSnapshot();
    const StreamEnvelope* face = FindExtra(snapshot, "vive-face-expressions");
    const StreamEnvelope* lips = FindExtra(snapshot, "vive-lips-expressions");
    ASSERT_NE(face, nullptr);
    ASSERT_NE(lips, nullptr);
    EXPECT_EQ(face->payload["deviceRole"].asString(), "face");
    EXPECT_EQ(lips->payload["deviceRole"].asString(), "lips");
    EXPECT_EQ(face->payload["values"].size(), row.faceCount);
    // Index 0 was NaN and reads 0, index 1 reads 0.25, and the last index, beyond the three
    // scripted weights, reads 0.
    EXPECT_EQ(face->payload["values"][row.facePrefix + "0"].asDouble(), 0.0);
    EXPECT_EQ(face->payload["values"][row.facePrefix + "1"].asDouble(), 0.25);
    EXPECT_EQ(face->payload["values"][row.facePrefix + std::to_string(row.faceCount - 1)].asDouble(), 0.0);
    // The two confidences are published under the names lower and upper.
    EXPECT_EQ(face->payload["confidences"]["lower"].asDouble(), 0.75);
    EXPECT_EQ(face->payload["confidences"]["upper"].asDouble(), 0.875);
    EXPECT_EQ(lips->payload["values"].size(), row.lipCount);
    // Index 2 of the lips reads the third scripted weight, 0.5.
    EXPECT_EQ(lips->payload["values"][row.lipPrefix + "2"].asDouble(), 0.5);
    EXPECT_EQ(lips->payload["confidences"].size(), row.lipConfidences ? 2U : 0U);
    EXPECT_TRUE(face->payload["isActive"].asBool());
  }
}

TEST_F(OpenXrSourceTest, AFailedExpressionReadDropsOnlyItsEnvelope) {
  // Only the next visual weights read fails.
  nxrt_FailCall("xrGetFaceExpressionWeights2FB:visual", XR_ERROR_RUNTIME_FAILURE, 1);
  OpenXrTrackingSource source;
  const TrackingSnapshot failed = source.PollSnapshot();
  EXPECT_EQ(FindExtra(failed, "vive-face-expressions"), nullptr);
  EXPECT_NE(FindExtra(failed, "vive-lips-expressions"), nullptr);
  EXPECT_NE(FindExtra(failed, "vive-eyes-combined-gaze-pose"), nullptr);
  // The next poll reads the face again, so a failed read leaves nothing behind.
  EXPECT_NE(FindExtra(source.PollSnapshot(), "vive-face-expressions"), nullptr);
}

TEST_F(OpenXrSourceTest, ATrackerThatCannotBeMadeTakesItsDeviceOffTheDescriptor) {
  struct Row {
    std::string name;
    std::function<void()> script;
    bool eyes;
    bool face;
    bool lips;
  };
  const std::vector<Row> table = {
      {"eye tracker refused", [] { nxrt_FailCall("xrCreateEyeTrackerFB", XR_ERROR_RUNTIME_FAILURE, -1); }, false,
       true, true},
      {"every face tracker refused",
       [] {
         nxrt_FailCall("xrCreateFaceTracker2FB:visual", XR_ERROR_RUNTIME_FAILURE, -1);
         nxrt_FailCall("xrCreateFaceTrackerFB", XR_ERROR_RUNTIME_FAILURE, -1);
       },
       true, false, true},
      {"every lip tracker refused",
       [] {
         nxrt_FailCall("xrCreateFaceTracker2FB:audio", XR_ERROR_RUNTIME_FAILURE, -1);
         nxrt_FailCall("xrCreateFacialTrackerHTC", XR_ERROR_RUNTIME_FAILURE, -1);
       },
       true, true, false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    nxrt_Reset();
    row.script();
    OpenXrTrackingSource source;
    // For each device, the capability, the descriptor entry and the poll's extras must all agree.
    EXPECT_EQ(source.Capabilities().eyes, row.eyes);
    EXPECT_EQ(source.Capabilities().face, row.face);
    EXPECT_EQ(source.Capabilities().lips, row.lips);
    std::vector<std::string> devices;
    for (const auto& device : source.BuildSourceDescriptor()) {
      devices.push_back(device.displayName);
    }
    const auto listed = [&devices](const std::string& name) {
      return std::find(devices.begin(), devices.end(), name) != devices.end();
    };
    EXPECT_EQ(listed("Face Tracker"), row.face);
    EXPECT_EQ(listed("Lip Tracker"), row.lips);
    const TrackingSnapshot snapshot = source.PollSnapshot();
    EXPECT_EQ(FindExtra(snapshot, "vive-eyes-combined-gaze-pose") != nullptr, row.eyes);
    EXPECT_EQ(FindExtra(snapshot, "vive-face-expressions") != nullptr, row.face);
    EXPECT_EQ(FindExtra(snapshot, "vive-lips-expressions") != nullptr, row.lips);
  }
}

TEST_F(OpenXrSourceTest, HapticCommandsVibrateTheNamedHand) {
  OpenXrTrackingSource source;
  // 25 ms becomes 25,000,000 ns. Frequency passes through unchanged, and an amplitude of 1.0 is
  // logged as 1.
  EXPECT_TRUE(source.ApplyHapticCommand("/user/hand/left/output/haptic", {0.5, 25, 0.0}));
  EXPECT_TRUE(source.ApplyHapticCommand("/user/hand/left/output/haptic/", {1.0, 2'000'000, 160.0}));
  EXPECT_TRUE(source.ApplyHapticCommand("/user/hand/right/output/haptic", {0.0, 0, 80.5}));
  EXPECT_THAT(OpenXrTestRuntimeLogLines("xrApplyHapticFeedback", OpenXrTestRuntimeLog()),
              ElementsAre("xrApplyHapticFeedback hand=/user/hand/left duration=25000000 frequency=0 amplitude=0.5",
                          // 2,000,000 ms overflows 32 bits in nanoseconds.
                          "xrApplyHapticFeedback hand=/user/hand/right duration=2000000000000 frequency=160 "
                          "amplitude=1",
                          "xrApplyHapticFeedback hand=/user/hand/right duration=0 frequency=80.5 amplitude=0"));

  // A haptic command syncs actions before it applies feedback, and a failure of either returns
  // false. Each fault is set for one call, so the third command succeeds.
  nxrt_FailCall("xrSyncActions", XR_ERROR_RUNTIME_FAILURE, 1);
  EXPECT_FALSE(source.ApplyHapticCommand("/user/hand/left/output/haptic", {0.5, 25, 0.0}));
  nxrt_FailCall("xrApplyHapticFeedback", XR_ERROR_RUNTIME_FAILURE, 1);
  EXPECT_FALSE(source.ApplyHapticCommand("/user/hand/left/output/haptic", {0.5, 25, 0.0}));
  EXPECT_TRUE(source.ApplyHapticCommand("/user/hand/left/output/haptic", {0.5, 25, 0.0}));
}

TEST_F(OpenXrSourceTest, AHapticCommandWaitsWhileAPollWaitsForItsFrame) {
  OpenXrTrackingSource source;
  // Holding frames keeps the poll inside its frame wait.
  nxrt_HoldFrames(1);
  auto poll = std::async(std::launch::async, [&source] { return source.PollSnapshot(); });
  // The haptic command is only issued once the poll is actually waiting; otherwise the poll might
  // finish first and nothing would be shown.
  ASSERT_TRUE(test_support::WaitUntil([] { return nxrt_FrameWaiters() == 1; }));
  auto haptic = std::async(std::launch::async,
                           [&source] { return source.ApplyHapticCommand("/user/hand/left/output/haptic", {1.0, 5, 0.0}); });
  // 200 ms without completion shows that the haptic command waits for the poll that holds the
  // frame.
  EXPECT_EQ(haptic.wait_for(200ms), std::future_status::timeout);
  nxrt_HoldFrames(0);
  // Releasing the frames lets the poll finish with frame 1, and then the haptic command succeeds.
  EXPECT_EQ(poll.get().head.frameId, 1);
  EXPECT_TRUE(haptic.get());
}

// What teardown destroys after the session has ended, in order.
const std::string kDestroyedInReverseOrder =
    "xrDestroyFaceTracker2FB audio\n"
    "xrDestroyFaceTracker2FB visual\n"
    "xrDestroyEyeTrackerFB\n"
    "xrDestroySpace aim_pose /user/hand/left\n"
    "xrDestroySpace aim_pose /user/hand/right\n"
    "xrDestroySpace grip_pose /user/hand/left\n"
    "xrDestroySpace grip_pose /user/hand/right\n"
    "xrDestroySpace VIEW\n"
    "xrDestroySpace LOCAL_FLOOR\n"
    "xrDestroyAction grip_pose\n"
    "xrDestroyAction aim_pose\n"
    "xrDestroyAction controller_haptic\n"
    "xrDestroyAction squeeze_click\n"
    "xrDestroyAction menu_click\n"
    "xrDestroyAction trigger_click\n"
    "xrDestroyAction trigger_value\n"
    "xrDestroyAction trackpad\n"
    "xrDestroyAction trackpad_click\n"
    "xrDestroyAction trackpad_touch\n"
    "xrDestroyActionSet tracking\n"
    "xrDestroySession\n"
    "xrDestroyInstance\n";

// The log from the exit request on.
std::string TeardownLog() {
  // Everything from the first exit request to the end of the log.
  const std::string log = OpenXrTestRuntimeLog();
  const std::size_t requested = log.find("xrRequestExitSession");
  // Without an exit request a marker line is put before the whole log, so a failed comparison
  // shows both the cause and the log.
  return requested == std::string::npos ? "(no exit request)\n" + log : log.substr(requested);
}

TEST_F(OpenXrSourceTest, TeardownAsksTheSessionToExitEndsItInStoppingAndDestroysInReverseOrder) {
  { OpenXrTrackingSource source; }
  // After the request the runtime moves through VISIBLE and SYNCHRONIZED to STOPPING, where the
  // session is ended; IDLE and EXITING follow before anything is destroyed. Face trackers and
  // reference spaces are destroyed in the reverse of their creation order, and the actions in the
  // order they were created.
  EXPECT_EQ(TeardownLog(),
            "xrRequestExitSession result=0\n"
            "xrPollEvent XR_SESSION_STATE_VISIBLE\n"
            "xrPollEvent XR_SESSION_STATE_SYNCHRONIZED\n"
            "xrPollEvent XR_SESSION_STATE_STOPPING\n"
            "xrEndSession result=0\n"
            "xrPollEvent XR_SESSION_STATE_IDLE\n"
            "xrPollEvent XR_SESSION_STATE_EXITING\n" +
                kDestroyedInReverseOrder);
}

// Teardown asks only a running session to exit, and a runtime that moves to STOPPING at once costs it no time; a
// session that the runtime already ended, or that never began, is not asked at all.
TEST_F(OpenXrSourceTest, TeardownWaitsForStoppingOnlyAfterAskingARunningSessionToExit) {
  const auto exitRequests = [] { return OpenXrTestRuntimeLogLines("xrRequestExitSession", OpenXrTestRuntimeLog()); };
  for (const bool endedByTheRuntime : {false, true}) {
    SCOPED_TRACE(endedByTheRuntime ? "ended by the runtime" : "running");
    nxrt_Reset();
    ManualTime time;
    auto source = std::make_unique<OpenXrTrackingSource>(time.Environment());
    if (endedByTheRuntime) {
      // The runtime stops the session and the poll throws, ending it there, so teardown finds no
      // running session to ask.
      nxrt_QueueSessionState(XR_SESSION_STATE_STOPPING);
      EXPECT_THROW(source->PollSnapshot(), std::runtime_error);
    }
    const auto start = time.clock.Now();
    source.reset();
    // Whether the runtime moves to STOPPING at once or the session had already ended, teardown
    // advances the manual clock by nothing.
    EXPECT_EQ(time.clock.Now() - start, 0ms);
    EXPECT_EQ(exitRequests(), endedByTheRuntime ? std::vector<std::string>{}
                                                : std::vector<std::string>{"xrRequestExitSession result=0"});
  }
  nxrt_Reset();
  // Every begin is refused, so construction throws without a running session and teardown makes no
  // exit request.
  nxrt_FailCall("xrBeginSession", XR_ERROR_SESSION_NOT_READY, -1);
  ManualTime time;
  EXPECT_THROW(OpenXrTrackingSource{time.Environment()}, std::runtime_error);
  EXPECT_EQ(exitRequests(), std::vector<std::string>{});
}

TEST_F(OpenXrSourceTest, ASessionThatNeverReachesStoppingIsDestroyedWithoutEndingIt) {
  struct Row {
    std::string name;
    std::function<void()> script;
    std::string requestResult;
    std::chrono::milliseconds waited;
  };
  // A runtime that never gets there holds teardown up for one second at most; a refused request or a failing
  // event queue not at all.
  const std::vector<Row> table = {
      {"never reaches STOPPING", [] { nxrt_SetAutomaticSessionStates(0); }, "0", 1000ms},
      {"exit request refused", [] { nxrt_FailCall("xrRequestExitSession", XR_ERROR_RUNTIME_FAILURE, 1); }, "-2",
       0ms},
      {"event queue failing", [] { nxrt_FailCall("xrPollEvent", XR_ERROR_RUNTIME_FAILURE, -1); }, "0", 0ms},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    nxrt_Reset();
    ManualTime time;
    auto source = std::make_unique<OpenXrTrackingSource>(time.Environment());
    // The scripts run after construction, so only teardown meets them.
    row.script();
    const auto start = time.clock.Now();
    source.reset();
    // A runtime that never reaches STOPPING costs exactly 1000 ms on the manual clock; the other
    // two rows cost nothing.
    EXPECT_EQ(time.clock.Now() - start, row.waited);
    // The request line is followed directly by the destroys, with no xrEndSession and no
    // xrPollEvent line, so the session is destroyed without being ended. The refused request logs
    // as -2.
    EXPECT_EQ(TeardownLog(), "xrRequestExitSession result=" + row.requestResult + "\n" + kDestroyedInReverseOrder);
  }
  // Nothing was left behind for the next instance.
  nxrt_Reset();
  EXPECT_NO_THROW(OpenXrTrackingSource());
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
