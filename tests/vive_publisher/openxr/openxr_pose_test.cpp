// The OpenXR backend's conversions that need no runtime: poses, gaze combination and error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vive_publisher/openxr/openxr_tracking_source.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::Quaternion;
using contracts::TrackedPoseFrame;

// Builds a location whose flags are the only part that varies; the pose is fixed at position (1,
// 2, 3) and quaternion (0, 0.6, 0, 0.8), which has unit length because 0.36 + 0.64 = 1, so the
// value checks below know what each valid field must hold.
XrSpaceLocation Location(XrSpaceLocationFlags flags) {
  auto location = MakeXrStruct<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
  location.locationFlags = flags;
  location.pose = {{0.0F, 0.6F, 0.0F, 0.8F}, {1.0F, 2.0F, 3.0F}};
  return location;
}

// Velocity counterpart of Location: linear (0.5, 0, 0) and angular (0, 0, 0.25) stay fixed, and
// only the validity flags change from row to row.
XrSpaceVelocity Velocity(XrSpaceVelocityFlags flags) {
  auto velocity = MakeXrStruct<XrSpaceVelocity>(XR_TYPE_SPACE_VELOCITY);
  velocity.velocityFlags = flags;
  velocity.linearVelocity = {0.5F, 0.0F, 0.0F};
  velocity.angularVelocity = {0.0F, 0.0F, 0.25F};
  return velocity;
}

TEST(OpenXrPose, LocationFlagsDecideWhatIsTrackedAndValid) {
  struct Row {
    XrSpaceLocationFlags location;
    XrSpaceVelocityFlags velocity;
    bool located;
    bool tracked, position, orientation, linear, angular;
  };
  // Read from the rows: location flag 0x1 alone yields only an orientation, 0x2 only a position,
  // and 0x4 or 0x8 only isTracked; velocity flag 0x1 gives linear and 0x2 angular velocity. The
  // last row repeats the full row unlocated, where isTracked drops but every validity flag and
  // value stays.
  const std::vector<Row> table = {
      {0x0, 0x0, true, false, false, false, false, false},
      {0x1, 0x0, true, false, false, true, false, false},
      {0x2, 0x1, true, false, true, false, true, false},
      {0x4, 0x2, true, true, false, false, false, true},
      {0x8, 0x0, true, true, false, false, false, false},
      {0xF, 0x3, true, true, true, true, true, true},
      {0xF, 0x3, false, false, true, true, true, true},
  };
  // SCOPED_TRACE names the row by its two flag words, so a failing expectation says which
  // combination broke.
  for (const Row& row : table) {
    SCOPED_TRACE(std::to_string(row.location) + "/" + std::to_string(row.velocity) + (row.located ? "" : " unlocated"));
    const PoseSample sample = PoseFromXrLocation(Location(row.location), Velocity(row.velocity), row.located);
    EXPECT_EQ(sample.isTracked, row.tracked);
    EXPECT_EQ(sample.positionValid, row.position);
    // Each validity flag must agree with whether its optional holds a value, so no field is ever
    // present but marked invalid, or the reverse.
    EXPECT_EQ(sample.position.has_value(), row.position);
    EXPECT_EQ(sample.orientationValid, row.orientation);
    EXPECT_EQ(sample.orientation.has_value(), row.orientation);
    EXPECT_EQ(sample.linearVelocityValid, row.linear);
    EXPECT_EQ(sample.linearVelocity.has_value(), row.linear);
    EXPECT_EQ(sample.angularVelocityValid, row.angular);
    EXPECT_EQ(sample.angularVelocity.has_value(), row.angular);
  }
  // With every flag set the fixed values pass through; orientation is compared as float because it
  // arrives as float and is widened to double.
  const PoseSample full = PoseFromXrLocation(Location(0xF), Velocity(0x3), true);
  EXPECT_DOUBLE_EQ(full.position->z, 3.0);
  EXPECT_FLOAT_EQ(static_cast<float>(full.orientation->y), 0.6F);
  EXPECT_FLOAT_EQ(static_cast<float>(full.orientation->w), 0.8F);
  EXPECT_DOUBLE_EQ(full.angularVelocity->z, 0.25);

  // The frame id and velocity flags come from the arguments, while backend "openxr" and reference
  // space "floor" are set by MakeOpenXrHeadFrame itself; velocity flag 0x1 gives linear velocity
  // and no angular one.
  const TrackedPoseFrame frame = MakeOpenXrHeadFrame(7, "headset", "head", Location(0xF), Velocity(0x1), true);
  EXPECT_EQ(frame.frameId, 7);
  EXPECT_EQ(frame.backend, "openxr");
  EXPECT_EQ(frame.referenceSpace, "floor");
  EXPECT_TRUE(frame.linearVelocityValid);
  EXPECT_FALSE(frame.angularVelocity.has_value());
}

// The orientation is present exactly when it is marked valid, the same pairing a real gaze frame
// carries into CombineGazeOrientation.
TrackedPoseFrame GazeWith(std::optional<Quaternion> orientation) {
  TrackedPoseFrame frame(1, "openxr", "eyes-left", "gaze");
  frame.orientation = orientation;
  frame.orientationValid = orientation.has_value();
  return frame;
}

TEST(OpenXrPose, GazeOrientationsCombineAsRotations) {
  // quarterTurn is a 90 degree turn about y, with x and w both sqrt(0.5).
  const double half = std::sqrt(0.5);
  const Quaternion identity{0.0, 0.0, 0.0, 1.0};
  const Quaternion quarterTurn{0.0, half, 0.0, half};
  struct Row {
    std::string name;
    std::optional<Quaternion> left;
    std::optional<Quaternion> right;
    std::optional<Quaternion> expected;
  };
  // The "halfway" expectation is the normalised sum of identity and quarterTurn: (0, 0.7071, 0,
  // 1.7071) has length 1.8478, giving (0, 0.3827, 0, 0.9239), the sine and cosine of pi/8, which
  // is a 45 degree turn about y.
  const double eighth = std::sin(M_PI / 8.0);
  const double eighthCos = std::cos(M_PI / 8.0);
  // One side alone passes through unchanged. Because q and -q are the same rotation, they combine
  // to q instead of cancelling, and the cross-hemisphere row expects the same halfway result as
  // the plain one, so a negated input counts as its positive.
  const std::vector<Row> table = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"left only", quarterTurn, std::nullopt, quarterTurn},
      {"right only", std::nullopt, quarterTurn, quarterTurn},
      {"equal", quarterTurn, quarterTurn, quarterTurn},
      {"q and -q", quarterTurn, Quaternion{0.0, -half, 0.0, -half}, quarterTurn},
      {"halfway", identity, quarterTurn, Quaternion{0.0, eighth, 0.0, eighthCos}},
      {"halfway across the hemispheres", identity, Quaternion{0.0, -half, 0.0, -half},
       Quaternion{0.0, eighth, 0.0, eighthCos}},
      {"no length", Quaternion{}, Quaternion{}, std::nullopt},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    const auto combined = CombineGazeOrientation(GazeWith(row.left), GazeWith(row.right));
    // ASSERT ends the row before expected is dereferenced when one side has a value and the other
    // does not.
    ASSERT_EQ(combined.has_value(), row.expected.has_value());
    if (combined) {
      EXPECT_NEAR(combined->x, row.expected->x, 1e-12);
      EXPECT_NEAR(combined->y, row.expected->y, 1e-12);
      EXPECT_NEAR(combined->z, row.expected->z, 1e-12);
      EXPECT_NEAR(combined->w, row.expected->w, 1e-12);
    }
  }
}

TEST(OpenXrPose, AGazeIsTrackedWithoutVelocities) {
  XrEyeGazeFB gaze{XR_TRUE, {{0.0F, 0.0F, 0.0F, 1.0F}, {0.1F, 1.6F, 0.0F}}, 0.9F};
  const TrackedPoseFrame valid = MakeGazePoseFrame(4, "eyes-left", gaze);
  EXPECT_TRUE(valid.isTracked && valid.positionValid && valid.orientationValid);
  EXPECT_FALSE(valid.linearVelocityValid || valid.angularVelocityValid);
  EXPECT_FALSE(valid.linearVelocity.has_value() || valid.angularVelocity.has_value());
  EXPECT_EQ(valid.poseKind, "gaze");

  // A NaN in a single position component drops the whole position but leaves the orientation
  // valid.
  gaze.gazePose.position.x = std::numeric_limits<float>::quiet_NaN();
  const TrackedPoseFrame notANumber = MakeGazePoseFrame(4, "eyes-left", gaze);
  EXPECT_FALSE(notANumber.positionValid || notANumber.position.has_value());
  EXPECT_TRUE(notANumber.orientationValid);

  // Once the runtime marks the gaze invalid, the frame is untracked and carries neither position
  // nor orientation.
  gaze.isValid = XR_FALSE;
  const TrackedPoseFrame invalid = MakeGazePoseFrame(4, "eyes-left", gaze);
  EXPECT_FALSE(invalid.isTracked || invalid.position.has_value() || invalid.orientation.has_value());

  // Combined: a sum without length gives no orientation, and no orientation is no valid orientation.
  TrackedPoseFrame left = MakeGazePoseFrame(4, "eyes-left", {XR_TRUE, {{0.0F, 0.0F, 0.0F, 1.0F}, {}}, 1.0F});
  left.orientation = Quaternion{};
  const TrackedPoseFrame combined = CombineGazeFrames(4, left, left);
  // The combined frame is still tracked even though its orientation is gone.
  EXPECT_TRUE(combined.isTracked);
  EXPECT_FALSE(combined.orientationValid || combined.orientation.has_value());
}

TEST(OpenXrErrorTexts, ResultsAndHresultsReadAsTheirNumbersWithoutNames) {
  // With a null instance no name can be asked for, so results read as their numbers: -51 for the
  // error and 4 for the success code XR_EVENT_UNAVAILABLE.
  EXPECT_EQ(XrResultText(XR_NULL_HANDLE, XR_ERROR_RUNTIME_UNAVAILABLE), "XR result -51");
  EXPECT_EQ(XrResultText(XR_NULL_HANDLE, XR_EVENT_UNAVAILABLE), "XR result 4");
  // HRESULTs print as uppercase hex without zero padding, as the 0x1 and 0x0 cases below show.
  EXPECT_EQ(HresultText(static_cast<platform::HResult>(0x887A0002u)), "HRESULT 0x887A0002");
  EXPECT_EQ(HresultText(1), "HRESULT 0x1");
  EXPECT_EQ(HresultText(0), "HRESULT 0x0");
  // XR_SESSION_NOT_FOCUSED is a positive success code, so it must not throw.
  EXPECT_NO_THROW(ThrowIfXrFailed(XR_NULL_HANDLE, XR_SESSION_NOT_FOCUSED, "xrSyncActions"));
  try {
    // A negative HRESULT throws a runtime_error whose text is the step name, " failed: " and the
    // hex text.
    ThrowIfFailedHresult(static_cast<platform::HResult>(0x80070057u), "D3D11CreateDevice");
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "D3D11CreateDevice failed: HRESULT 0x80070057");
  }
  // Positive HRESULTs count as success, just as zero does.
  EXPECT_NO_THROW(ThrowIfFailedHresult(1, "D3D11CreateDevice"));
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
