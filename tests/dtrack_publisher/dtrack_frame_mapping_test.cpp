/*
 * Checks how DTrack frames become device samples, and how those samples become layouts, frame
 * states, descriptors, names and stream envelopes. SnapshotTest sends a fake frame over loopback
 * to a real DTrackSDK and snapshots it. The other tests build samples with Sample and feed them to
 * BuildDTrackDeviceLayout and BuildDTrackFrameStates, whose output then goes to the Describe and
 * descriptor builders. The layout ignores tracking and merges duplicates. The frame states keep
 * one entry per sample, sorted the same way by family and then id. The envelope tests pin the JSON
 * payloads, including millimetre-to-metre scaling and the null, invalid and non-finite cases.
 */
#include "dtrack_publisher/dtrack_frame_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/support/fake_dtrack_controller.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using test_support::FakeDTrackFrame;
using test_support::kFakeDTrackIdentity;

// Row-major identity matrix, for tests that need a rotation that passes IsDTrackRotation.
constexpr DTrackRotation kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Builds a sample the way the snapshot fills one. A tracked sample gets a zero position, an
// identity quaternion and zeroed buttons and axes of the given counts. An untracked sample keeps
// its counts but has no pose and empty vectors.
DTrackDeviceSample Sample(DTrackFamily family, std::int32_t id, bool tracked, std::int32_t buttons = 0,
                          std::int32_t axes = 0) {
  DTrackDeviceSample sample;
  sample.family = family;
  sample.id = id;
  sample.tracked = tracked;
  sample.buttonCount = buttons;
  sample.axisCount = axes;
  if (tracked) {
    sample.pose = DTrackPose{{0, 0, 0}, contracts::Quaternion{0, 0, 0, 1}};
    sample.buttons.assign(static_cast<std::size_t>(buttons), 0);
    sample.axes.assign(static_cast<std::size_t>(axes), 0.0);
  }
  return sample;
}

// The kit's view of a frame that the fake sent over loopback.
class SnapshotTest : public ::testing::Test {
 protected:
  // Sends the frame to the kit's data port and gives Receive up to ten tries to take it in. It
  // then snapshots whatever frame the kit holds, even if every try failed.
  std::vector<DTrackDeviceSample> SnapshotOf(const FakeDTrackFrame& frame) {
    test_support::FakeDTrackFrameSender sender(sdk.DataPort());
    EXPECT_TRUE(sender.Send(frame));
    for (int attempt = 0; attempt < 10 && !sdk.Receive(); ++attempt) {
    }
    return SnapshotDTrackFrame(sdk);
  }

  // Constructed with 0; the sender asks sdk.DataPort() for the port it actually listens on.
  DTrackSDK sdk{0};
};

TEST_F(SnapshotTest, WalksTheFamiliesInKitOrderAndFillsEachSample) {
  FakeDTrackFrame frame;
  // Inertial states 0, 1 and 2 on ids 7, 8 and 9 cover the untracked and both tracked cases.
  frame.inertialBodies = {{7, 0, 0, {1, 1, 1}, kFakeDTrackIdentity},
                          {8, 1, 0, {2, 2, 2}, kFakeDTrackIdentity},
                          {9, 2, 0, {3, 3, 3}, kFakeDTrackIdentity}};
  frame.measurementRefs = {{6, 1.0, {5, 5, 5}, kFakeDTrackIdentity}};
  // Three buttons with mask 0b100 set only button 2, giving {0, 0, 1}.
  frame.measurementTools = {{5, 1.0, 3, 0b100, 1.0, {4, 4, 4}, kFakeDTrackIdentity}};
  // Flystick 3 has quality -1, so it is untracked with 8 buttons and 2 axes. Flystick 2 has mask
  // 0b10 over 2 buttons and one axis of -0.5.
  frame.flysticks = {{3, -1.0, 8, 0xFF, {0.5, 0.25}, {}, kFakeDTrackIdentity},
                     {2, 1.0, 2, 0b10, {-0.5}, {10, 20, 30}, kFakeDTrackIdentity}};
  // Body 0's matrix diag(1, -1, -1) is 180 degrees about x. Its position is in millimetres and
  // stays so in the sample, since only the envelope scales to metres.
  frame.bodies = {{1, -1.0, {}, kFakeDTrackIdentity}, {0, 1.0, {1000, -250, 0}, {1, 0, 0, 0, -1, 0, 0, 0, -1}}};

  const std::vector<DTrackDeviceSample> samples = SnapshotOf(frame);

  // Nine samples: 2 bodies, 2 Flysticks, 1 tool, 1 ref and 3 inertials, walked in that family
  // order.
  ASSERT_EQ(samples.size(), 9u);
  // Bodies: kit order, not sorted; quality -1 is untracked with no pose.
  EXPECT_EQ(samples[0].id, 1);
  EXPECT_FALSE(samples[0].tracked);
  EXPECT_FALSE(samples[0].pose.has_value());
  EXPECT_EQ(samples[1].id, 0);
  ASSERT_TRUE(samples[1].pose.has_value());
  EXPECT_EQ(samples[1].pose->position, (std::array<double, 3>{1000, -250, 0}));
  EXPECT_NEAR(samples[1].pose->orientation->x, 1.0, 1e-9);  // 180 degrees about x
  EXPECT_NEAR(samples[1].pose->orientation->w, 0.0, 1e-9);
  // An untracked Flystick keeps its counts but carries no values.
  EXPECT_EQ(samples[2].family, DTrackFamily::Flystick);
  EXPECT_FALSE(samples[2].tracked);
  EXPECT_EQ(samples[2].buttonCount, 8);
  EXPECT_EQ(samples[2].axisCount, 2);
  EXPECT_TRUE(samples[2].buttons.empty());
  EXPECT_TRUE(samples[2].axes.empty());
  EXPECT_EQ(samples[3].buttons, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(samples[3].axes, (std::vector<double>{-0.5}));
  // Measurement tools have buttons and never axes.
  EXPECT_EQ(samples[4].family, DTrackFamily::MeasurementTool);
  EXPECT_EQ(samples[4].buttons, (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(samples[4].axisCount, 0);
  EXPECT_EQ(samples[5].family, DTrackFamily::MeasurementRef);
  EXPECT_TRUE(samples[5].tracked);
  // Inertial state 0 is untracked, 1 and 2 are tracked.
  EXPECT_FALSE(samples[6].tracked);
  EXPECT_TRUE(samples[7].tracked);
  EXPECT_TRUE(samples[8].tracked);
  EXPECT_EQ(samples[8].family, DTrackFamily::Inertial);
}

// One Flystick sent twice in a frame: one layout entry with the later record's counts, and two states.
TEST_F(SnapshotTest, ADeviceSentTwiceIsOneLayoutEntryWithTheLaterCountsAndTwoStates) {
  FakeDTrackFrame frame;
  // Both records use id 2. The first is tracked with button 0 pressed; the second has quality -1
  // with 6 buttons and 2 axes.
  frame.flysticks = {{2, 1.0, 2, 0b01, {0.5}, {}, kFakeDTrackIdentity},
                     {2, -1.0, 6, 0, {0, 0}, {}, kFakeDTrackIdentity}};

  const std::vector<DTrackDeviceSample> samples = SnapshotOf(frame);

  EXPECT_EQ(BuildDTrackDeviceLayout(samples), (std::vector<DTrackDeviceInfo>{{DTrackFamily::Flystick, 2, 6, 2}}));
  // State fields run family, id, button count, axis count, status, one state per record.
  EXPECT_EQ(BuildDTrackFrameStates(samples),
            (std::vector<DTrackDeviceFrameState>{{DTrackFamily::Flystick, 2, 2, 1, DTrackDeviceStatus::Tracked},
                                                 {DTrackFamily::Flystick, 2, 6, 2, DTrackDeviceStatus::Untracked}}));
}

TEST_F(SnapshotTest, AnEmptyFrameGivesNoSamples) {
  EXPECT_TRUE(SnapshotOf(FakeDTrackFrame{}).empty());
}

TEST(DTrackSampleTest, FlysticksAndToolsStoreButtonsAsZeroOrOneAndNaNQualityIsUntracked) {
  DTrackFlystick flystick;
  flystick.id = 4;
  flystick.quality = 1.0;
  flystick.buttonCount = 3;
  // Any nonzero button value, 5 or -1, is stored as 1.
  flystick.buttons = {5, 0, -1};
  flystick.joystickCount = 1;
  flystick.joysticks = {0.75};
  flystick.rotation = kIdentity;
  const DTrackDeviceSample sample = SampleDTrackFlystick(flystick);
  EXPECT_EQ(sample.buttons, (std::vector<std::int32_t>{1, 0, 1}));
  EXPECT_EQ(sample.axes, (std::vector<double>{0.75}));
  ASSERT_TRUE(sample.pose.has_value());
  EXPECT_EQ(sample.pose->orientation->w, 1.0);

  DTrackMeasurementTool tool;
  // A NaN quality counts as untracked, so the button count stays but no values are stored.
  tool.quality = std::numeric_limits<double>::quiet_NaN();
  tool.buttonCount = 2;
  const DTrackDeviceSample untracked = SampleDTrackMeasurementTool(tool);
  EXPECT_FALSE(untracked.tracked);
  EXPECT_EQ(untracked.buttonCount, 2);
  EXPECT_TRUE(untracked.buttons.empty());
}

TEST(DTrackLayoutTest, SortsAcrossFamiliesByIdAndKeepsTheLaterCountsOfADuplicate) {
  // Deliberately shuffled across families, with Flystick 2 twice and a negative Body id.
  const std::vector<DTrackDeviceSample> samples = {
      Sample(DTrackFamily::Inertial, 0, true),        Sample(DTrackFamily::Flystick, 2, true, 2, 1),
      Sample(DTrackFamily::Body, 0, true),            Sample(DTrackFamily::MeasurementRef, 1, false),
      Sample(DTrackFamily::Body, -1, false),          Sample(DTrackFamily::MeasurementTool, 3, true, 4),
      Sample(DTrackFamily::Flystick, 2, false, 6, 2),
  };

  const std::vector<DTrackDeviceInfo> layout = BuildDTrackDeviceLayout(samples);
  const std::vector<DTrackDeviceFrameState> states = BuildDTrackFrameStates(samples);

  // Order is Body, Flystick, Measurement Tool, Measurement Ref, Inertial, with ids ascending
  // within a family so -1 precedes 0. Flystick 2 takes the later 6/2 counts, and Measurement Tool
  // 3 keeps 4 buttons and no axes.
  const std::vector<DTrackDeviceInfo> expectedLayout = {
      {DTrackFamily::Body, -1, 0, 0},          {DTrackFamily::Body, 0, 0, 0},
      {DTrackFamily::Flystick, 2, 6, 2},       {DTrackFamily::MeasurementTool, 3, 4, 0},
      {DTrackFamily::MeasurementRef, 1, 0, 0}, {DTrackFamily::Inertial, 0, 0, 0},
  };
  EXPECT_EQ(layout, expectedLayout);
  // States are not merged: all seven survive, with both Flystick 2 entries kept in input order.
  ASSERT_EQ(states.size(), 7u);
  EXPECT_EQ(states[2], (DTrackDeviceFrameState{DTrackFamily::Flystick, 2, 2, 1, DTrackDeviceStatus::Tracked}));
  EXPECT_EQ(states[3], (DTrackDeviceFrameState{DTrackFamily::Flystick, 2, 6, 2, DTrackDeviceStatus::Untracked}));
  // Each entry ends with ';'. The buttons= and axes= suffixes appear only when that count is
  // nonzero, so Body has neither and the tool shows only buttons.
  EXPECT_EQ(DescribeDTrackFrameStates(states),
            "DTrack frame states: Body -1=untracked; Body 0=tracked; Flystick 2=tracked buttons=2 axes=1; "
            "Flystick 2=untracked buttons=6 axes=2; Measurement Tool 3=tracked buttons=4; Measurement Ref 1=untracked; "
            "Inertial 0=tracked;");
}

TEST(DTrackLayoutTest, ATrackingChangeAltersTheStatesButNotTheLayout) {
  const std::vector<DTrackDeviceSample> first = {Sample(DTrackFamily::Body, 1, true),
                                                 Sample(DTrackFamily::Flystick, 2, true, 8, 2)};
  const std::vector<DTrackDeviceSample> second = {Sample(DTrackFamily::Body, 1, true),
                                                  Sample(DTrackFamily::Flystick, 2, false, 8, 2)};

  // The layout depends only on families, ids and counts, so a tracking change leaves it equal.
  EXPECT_EQ(BuildDTrackDeviceLayout(first), BuildDTrackDeviceLayout(second));
  EXPECT_NE(BuildDTrackFrameStates(first), BuildDTrackFrameStates(second));
}

TEST(DTrackLayoutTest, AnEmptyFrameHasAnEmptyLayoutAndItsOwnLines) {
  const std::vector<DTrackDeviceInfo> layout = BuildDTrackDeviceLayout({});

  EXPECT_TRUE(layout.empty());
  EXPECT_TRUE(BuildDTrackSourceDescriptor(layout).empty());
  EXPECT_EQ(DescribeDTrackDescriptor(layout), "DTrack descriptor: source=dtrack devices=0 values=0 (no enumerated devices yet)");
  EXPECT_EQ(DescribeDTrackFrameStates({}), "DTrack frame states: no enumerated devices");
}

TEST(DTrackLayoutTest, TheTwoExampleLinesComeOutExactly) {
  // The samples are given unsorted; both lines list Body 1 first.
  const std::vector<DTrackDeviceSample> samples = {Sample(DTrackFamily::Flystick, 2, false, 2, 1),
                                                   Sample(DTrackFamily::Body, 1, true)};

  // values=5 is 1 pose for Body 1 plus 1 pose, 2 buttons and 1 axis for Flystick 2.
  EXPECT_EQ(DescribeDTrackDescriptor(BuildDTrackDeviceLayout(samples)),
            "DTrack descriptor: source=dtrack devices=2 values=5 [Body 1, Flystick 2 buttons=2 axes=1]");
  EXPECT_EQ(DescribeDTrackFrameStates(BuildDTrackFrameStates(samples)),
            "DTrack frame states: Body 1=tracked; Flystick 2=untracked buttons=2 axes=1;");
}

struct NamingCase {
  DTrackFamily family;
  std::int32_t id;
  // button0 and buttonPath3 use button indices 0 and 3; axis1 and axisPath1 use axis index 1.
  std::string token, display, path, role, pose, button0, buttonPath3, axis1, axisPath1;
};

TEST(DTrackNamingTest, NamesEveryFamilysDevicesValuesAndStreams) {
  const std::vector<NamingCase> cases = {
      {DTrackFamily::Flystick, 2, "flystick", "Flystick 2", "/dtrack/flystick/2", "flystick-2",
       "dtrack-flystick-2-pose", "dtrack-flystick-2-button-0", "/dtrack/flystick/2/input/button/3",
       "dtrack-flystick-2-axis-1", "/dtrack/flystick/2/input/axis/1"},
      {DTrackFamily::Body, -1, "body", "Body -1", "/dtrack/body/-1", "body--1", "dtrack-body--1-pose",
       "dtrack-body--1-button-0", "/dtrack/body/-1/input/button/3", "dtrack-body--1-axis-1",
       "/dtrack/body/-1/input/axis/1"},
      {DTrackFamily::MeasurementTool, 3, "measurement-tool", "Measurement Tool 3", "/dtrack/measurement-tool/3",
       "measurement-tool-3", "dtrack-measurement-tool-3-pose", "dtrack-measurement-tool-3-button-0",
       "/dtrack/measurement-tool/3/input/button/3", "dtrack-measurement-tool-3-axis-1",
       "/dtrack/measurement-tool/3/input/axis/1"},
      {DTrackFamily::MeasurementRef, 0, "measurement-ref", "Measurement Ref 0", "/dtrack/measurement-ref/0",
       "measurement-ref-0", "dtrack-measurement-ref-0-pose", "dtrack-measurement-ref-0-button-0",
       "/dtrack/measurement-ref/0/input/button/3", "dtrack-measurement-ref-0-axis-1",
       "/dtrack/measurement-ref/0/input/axis/1"},
      {DTrackFamily::Inertial, 12, "inertial", "Inertial 12", "/dtrack/inertial/12", "inertial-12",
       "dtrack-inertial-12-pose", "dtrack-inertial-12-button-0", "/dtrack/inertial/12/input/button/3",
       "dtrack-inertial-12-axis-1", "/dtrack/inertial/12/input/axis/1"},
  };
  for (const NamingCase& row : cases) {
    EXPECT_EQ(DTrackFamilyToken(row.family), row.token);
    EXPECT_EQ(DTrackDeviceDisplayName(row.family, row.id), row.display);
    EXPECT_EQ(DTrackDevicePath(row.family, row.id), row.path);
    EXPECT_EQ(DTrackDeviceRole(row.family, row.id), row.role);
    EXPECT_EQ(DTrackPoseStreamName(row.family, row.id), row.pose);
    EXPECT_EQ(DTrackButtonStreamName(row.family, row.id, 0), row.button0);
    EXPECT_EQ(DTrackButtonValuePath(row.family, row.id, 3), row.buttonPath3);
    EXPECT_EQ(DTrackAxisStreamName(row.family, row.id, 1), row.axis1);
    EXPECT_EQ(DTrackAxisValuePath(row.family, row.id, 1), row.axisPath1);
    // The sort order equals the enum value.
    EXPECT_EQ(DTrackFamilySortOrder(row.family), static_cast<int>(row.family));
  }
}

TEST(DTrackNamingTest, AFamilyOrStatusOutOfRangeIsRefused) {
  // Values just outside the five families must be refused by every function that maps a family.
  for (const auto family : {static_cast<DTrackFamily>(-1), static_cast<DTrackFamily>(5)}) {
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
    // type.
    EXPECT_THROW(
        {
          try {
            DTrackFamilyToken(family);
          } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "unsupported DTrack family");
            throw;
          }
        },
        std::invalid_argument);
    EXPECT_THROW(DTrackDeviceDisplayName(family, 1), std::invalid_argument);
    EXPECT_THROW(DTrackFamilySortOrder(family), std::invalid_argument);
    EXPECT_THROW(DTrackDeviceLess(family, 0, DTrackFamily::Body, 0), std::invalid_argument);
    EXPECT_THROW(BuildDTrackDeviceLayout({Sample(family, 1, false)}), std::invalid_argument);
    EXPECT_THROW(BuildDTrackFrameStates({Sample(family, 1, false)}), std::invalid_argument);
    EXPECT_THROW(BuildDTrackSourceDescriptor({{family, 1, 0, 0}}), std::invalid_argument);
    EXPECT_THROW(BuildDTrackPoseEnvelope(1, {family, 1, 0, 0}, std::nullopt), std::invalid_argument);
  }
  // Status value 2 is outside Tracked and Untracked.
  const DTrackDeviceFrameState bad{DTrackFamily::Body, 1, 0, 0, static_cast<DTrackDeviceStatus>(2)};
  try {
    DescribeDTrackFrameStates({bad});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "unsupported DTrack device status");
  }
}

TEST(DTrackDescriptorTest, AMixedLayoutGivesTheGoldenDescriptor) {
  // Unsorted on purpose: the descriptor sorts its own copy. The untracked Flystick still lists 11 values.
  const std::vector<DTrackDeviceInfo> layout = {{DTrackFamily::Flystick, 2, 8, 2}, {DTrackFamily::Body, 1, 0, 0}};

  const std::vector<contracts::SourceDeviceDescriptor> devices = BuildDTrackSourceDescriptor(layout);

  ASSERT_EQ(devices.size(), 2u);
  // 11 values are 1 pose, 8 buttons and 2 axes.
  EXPECT_EQ(devices[1].values.size(), 11u);
  // Only devices[0] is serialized; its being Body 1 confirms the descriptor sorted Body ahead of
  // Flystick.
  const Json::Value json =
      contracts::SourceAttachDescriptorToJson(contracts::SourceAttachDescriptor{"http://127.0.0.1:8080", {devices[0]}});
  const Json::Value golden = contracts::ParseJson(R"({
    "serverUrl": "http://127.0.0.1:8080",
    "devices": [{
      "displayName": "Body 1", "deviceClass": "dtrack-body", "devicePath": "/dtrack/body/1",
      "values": [{"path": "/dtrack/body/1/input/pose", "shape": "pose3d", "semantic": "dtrack-pose",
                  "streamName": "dtrack-body-1-pose", "payloadType": "TrackedPoseFrame"}]
    }]
  })");
  EXPECT_EQ(json, golden) << contracts::WriteJson(json, true);
  const contracts::SourceDeviceDescriptor& flystick = devices[1];
  EXPECT_EQ(flystick.displayName, "Flystick 2");
  EXPECT_EQ(flystick.deviceClass, "dtrack-flystick");
  EXPECT_EQ(flystick.devicePath, "/dtrack/flystick/2");
  // Joins the five value fields so each index can be checked as one string.
  const auto value = [&](std::size_t index) {
    const contracts::SourceValueDescriptor& v = flystick.values[index];
    return v.path + " " + v.shape + " " + v.semantic + " " + v.streamName + " " + v.payloadType;
  };
  EXPECT_EQ(value(0), "/dtrack/flystick/2/input/pose pose3d dtrack-pose dtrack-flystick-2-pose TrackedPoseFrame");
  EXPECT_EQ(value(1),
            "/dtrack/flystick/2/input/button/0 bool dtrack-button dtrack-flystick-2-button-0 ButtonInputFrame");
  // Index 8 holds button 7 because index 0 is the pose; the two axes follow at 9 and 10.
  EXPECT_EQ(value(8),
            "/dtrack/flystick/2/input/button/7 bool dtrack-button dtrack-flystick-2-button-7 ButtonInputFrame");
  EXPECT_EQ(value(9),
            "/dtrack/flystick/2/input/axis/0 scalar dtrack-axis-1d dtrack-flystick-2-axis-0 ScalarInputFrame");
  EXPECT_EQ(value(10),
            "/dtrack/flystick/2/input/axis/1 scalar dtrack-axis-1d dtrack-flystick-2-axis-1 ScalarInputFrame");
}

TEST(DTrackEnvelopeTest, PoseEnvelopesCarryMetresOrUntrackedFrames) {
  const DTrackDeviceInfo flystick{DTrackFamily::Flystick, 2, 8, 2};
  // Each axis on its own, so that every one of them is seen in metres.
  const DTrackPose pose{{1000, -250, 3500}, contracts::Quaternion{0.1, 0.2, 0.3, 0.9}};

  const contracts::StreamEnvelope tracked = BuildDTrackPoseEnvelope(7, flystick, pose);
  const contracts::StreamEnvelope untracked = BuildDTrackPoseEnvelope(8, {DTrackFamily::Body, 1, 0, 0}, std::nullopt);

  EXPECT_EQ(tracked.streamName, "dtrack-flystick-2-pose");
  EXPECT_EQ(tracked.payloadType, "TrackedPoseFrame");
  // The builder leaves source and timestamp empty.
  EXPECT_EQ(tracked.source, "");
  EXPECT_EQ(tracked.timestamp, "");
  // Positions are divided by 1000: 1000 becomes 1.0, -250 becomes -0.25 and 3500 becomes 3.5. The
  // quaternion is copied, and the velocities are null and flagged invalid.
  EXPECT_EQ(tracked.payload, contracts::ParseJson(R"({
    "frameId": 7, "backend": "dtrack", "deviceRole": "flystick-2", "poseKind": "flystick", "referenceSpace": "floor",
    "isTracked": true, "positionValid": true, "orientationValid": true,
    "linearVelocityValid": false, "angularVelocityValid": false,
    "position": {"x": 1.0, "y": -0.25, "z": 3.5}, "orientation": {"x": 0.1, "y": 0.2, "z": 0.3, "w": 0.9},
    "linearVelocity": null, "angularVelocity": null})"))
      << contracts::WriteJson(tracked.payload);
  EXPECT_EQ(untracked.streamName, "dtrack-body-1-pose");
  // With no pose, every validity flag is false and every vector is null.
  EXPECT_EQ(untracked.payload, contracts::ParseJson(R"({
    "frameId": 8, "backend": "dtrack", "deviceRole": "body-1", "poseKind": "body", "referenceSpace": "floor",
    "isTracked": false, "positionValid": false, "orientationValid": false,
    "linearVelocityValid": false, "angularVelocityValid": false,
    "position": null, "orientation": null, "linearVelocity": null, "angularVelocity": null})"))
      << contracts::WriteJson(untracked.payload);
}

TEST(DTrackRotationTest, OnlyOrthonormalRightHandedMatricesAreRotations) {
  struct Row {
    std::string name;
    DTrackRotation matrix;
    bool rotation;
  };
  // The six-decimal row must pass, so the check allows small rounding error. Skew, scaling, rank
  // loss and a reflection must still fail it.
  const std::vector<Row> table = {
      {"identity", kIdentity, true},
      {"the controller's six-decimal output", {-0.940508, -0.339238, -0.019025, 0.333599, -0.932599, 0.137735,
                                               -0.064467, 0.123194, 0.990286}, true},
      {"the zero matrix", {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"diag(-1, 0, 0)", {-1, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"a reflection", {1, 0, 0, 0, 1, 0, 0, 0, -1}, false},
      {"twice the identity", {2, 0, 0, 0, 2, 0, 0, 0, 2}, false},
      {"columns skewed by 0.1", {1, 0, 0, 0.1, 1, 0, 0, 0, 1}, false},
  };
  for (const Row& row : table) {
    EXPECT_EQ(IsDTrackRotation(row.matrix), row.rotation) << row.name;
  }
}

// The zero matrix would otherwise become the quaternion (z 0.5, w 0), published as valid.
TEST(DTrackRotationTest, ATrackedBodyWithoutARotationHasAPositionButNoValidOrientation) {
  DTrackBody body;
  body.quality = 1.0;
  body.location = {1000, 0, 0};
  DTrackFlystick flystick;
  flystick.quality = 1.0;
  // This matrix fails IsDTrackRotation, so the sample keeps a pose but drops its orientation.
  flystick.rotation = {-1, 0, 0, 0, 0, 0, 0, 0, 0};

  const DTrackDeviceSample sample = SampleDTrackFlystick(flystick);
  ASSERT_TRUE(sample.pose.has_value());
  EXPECT_FALSE(sample.pose->orientation.has_value());
  const contracts::StreamEnvelope envelope =
      BuildDTrackPoseEnvelope(1, {DTrackFamily::Body, 0, 0, 0}, DTrackPose{body.location, std::nullopt});
  EXPECT_TRUE(envelope.payload["isTracked"].asBool());
  EXPECT_TRUE(envelope.payload["positionValid"].asBool());
  EXPECT_FALSE(envelope.payload["orientationValid"].asBool());
  EXPECT_TRUE(envelope.payload["orientation"].isNull());
  // 1000 mm is published as 1.0 m.
  EXPECT_EQ(envelope.payload["position"]["x"].asDouble(), 1.0);
}

TEST(DTrackEnvelopeTest, ButtonAndAxisEnvelopesAndANonFiniteAxisValue) {
  const DTrackDeviceInfo flystick{DTrackFamily::Flystick, 2, 8, 2};

  // Button index 5 picks the stream name; the two flags become isActive and value.
  const contracts::StreamEnvelope button = BuildDTrackButtonEnvelope(3, flystick, 5, true, true);
  // An inactive axis still carries its value in the payload.
  const contracts::StreamEnvelope axis = BuildDTrackAxisEnvelope(3, flystick, 1, false, -0.5);
  const contracts::StreamEnvelope nan =
      BuildDTrackAxisEnvelope(3, flystick, 0, true, std::numeric_limits<double>::quiet_NaN());
  const contracts::StreamEnvelope infinite =
      BuildDTrackAxisEnvelope(3, flystick, 0, true, std::numeric_limits<double>::infinity());

  EXPECT_EQ(button.streamName, "dtrack-flystick-2-button-5");
  EXPECT_EQ(button.payloadType, "ButtonInputFrame");
  EXPECT_EQ(button.payload, contracts::ParseJson(
                                R"({"frameId": 3, "backend": "dtrack", "deviceRole": "flystick-2", "isActive": true,
                                    "value": true})"));
  EXPECT_EQ(axis.streamName, "dtrack-flystick-2-axis-1");
  EXPECT_EQ(axis.payloadType, "ScalarInputFrame");
  EXPECT_EQ(axis.payload, contracts::ParseJson(
                              R"({"frameId": 3, "backend": "dtrack", "deviceRole": "flystick-2", "isActive": false,
                                  "value": -0.5})"));
  // NaN and infinity are both published as 0.0.
  EXPECT_EQ(nan.payload["value"].asDouble(), 0.0);
  EXPECT_EQ(infinite.payload["value"].asDouble(), 0.0);
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
