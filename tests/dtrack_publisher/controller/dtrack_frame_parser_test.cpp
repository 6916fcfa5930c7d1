/*
 * Tests the DTrack frame parser and the rotation-to-quaternion conversion. Each test datagram is
 * parsed into a DTrackFrame and rendered by Describe as one compact line, so a single expected
 * string states the whole frame, or the parse-error marker. ParseAndDescribe puts a stale body in
 * the frame before parsing, to check that a failed parse clears every record family. Separate
 * tests check that the rotation keeps the order it was sent in, that each branch of the quaternion
 * conversion is reached, and that a quaternion turned into a matrix and back matches up to sign.
 */
#include "dtrack_publisher/controller/dtrack_frame_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

std::string Number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string Location(const DTrackLocation& location) {
  return " @" + Number(location[0]) + "," + Number(location[1]) + "," + Number(location[2]);
}

// Writes one digit per button, buttons[0] first, for the first count entries only; a count of zero
// leaves " b" bare. The published flystick word 37 with six buttons therefore reads "b101001",
// lowest bit first.
template <std::size_t N>
std::string Buttons(const std::array<std::int32_t, N>& buttons, std::int32_t count) {
  std::string text = " b";
  for (std::int32_t i = 0; i < count; ++i) {
    text += std::to_string(buttons[static_cast<std::size_t>(i)]);
  }
  return text;
}

// One compact line per record, so that a table row can state a whole frame.
std::string Describe(const DTrackFrame& frame) {
  // Families always appear in this fixed order (bodies, flysticks, tools, references, inertial),
  // while records within a family keep their vector order, which the duplicate-id cases rely on.
  std::string text = "fr=" + std::to_string(frame.frameCounter);
  // The timestamp is optional; without a "ts" line no " ts=" part is written.
  if (frame.timestamp) {
    text += " ts=" + Number(*frame.timestamp);
  }
  for (const DTrackBody& body : frame.bodies) {
    text += " | B" + std::to_string(body.id) + " q" + Number(body.quality) + Location(body.location);
  }
  for (const DTrackFlystick& flystick : frame.flysticks) {
    text += " | F" + std::to_string(flystick.id) + " q" + Number(flystick.quality) +
            Buttons(flystick.buttons, flystick.buttonCount) + " j";
    for (std::int32_t i = 0; i < flystick.joystickCount; ++i) {
      // Joystick values are comma-separated straight after "j", so a flystick with no joystick
      // values renders as " j" followed by the location.
      text += (i == 0 ? "" : ",") + Number(flystick.joysticks[static_cast<std::size_t>(i)]);
    }
    text += Location(flystick.location);
  }
  for (const DTrackMeasurementTool& tool : frame.measurementTools) {
    text += " | M" + std::to_string(tool.id) + " q" + Number(tool.quality) + Buttons(tool.buttons, tool.buttonCount) +
            Location(tool.location);
  }
  for (const DTrackMeasurementRef& ref : frame.measurementRefs) {
    text += " | R" + std::to_string(ref.id) + " q" + Number(ref.quality) + Location(ref.location);
  }
  for (const DTrackInertialBody& body : frame.inertialBodies) {
    // Inertial bodies carry a state rather than a quality, so "s" replaces "q" here.
    text += " | I" + std::to_string(body.id) + " s" + std::to_string(body.state) + Location(body.location);
  }
  return text;
}

// No Describe output can equal this marker, because Describe always begins with "fr=".
constexpr const char* kParseError = "parse error";

// Returns the rendered frame, or the marker on failure. On failure it also checks that all five
// families are empty; the seeded body makes the body check meaningful even when the parse fails
// before reaching any record line.
std::string ParseAndDescribe(const std::string& datagram) {
  DTrackFrame frame;
  frame.bodies.push_back(DTrackBody{});  // whatever the kit held before must not survive
  if (!ParseDTrackDatagram(datagram, frame)) {
    EXPECT_TRUE(frame.bodies.empty() && frame.flysticks.empty() && frame.measurementTools.empty() &&
                frame.measurementRefs.empty() && frame.inertialBodies.empty())
        << "a failed parse leaves records behind";
    return kParseError;
  }
  return Describe(frame);
}

// An identity matrix of nine numbers. kBody2 is body 2, quality 1, at 10,20,30 with zero angles;
// it is the block suffix for most "6d" lines below.
const std::string kRotation = "[1 0 0 0 1 0 0 0 1]";
const std::string kBody2 = "[2 1.000][10 20 30 0 0 0]" + kRotation;

struct ParserCase {
  std::string name;
  std::string datagram;
  std::string expected;
};

// Rows up to "one id in two families" must parse; every row after that must fail. For 6dcal,
// "6dcal 4" with only body 2 sent adds untracked bodies 0, 1 and 3 (quality -1, at the origin) and
// sorts by id. With "6dcal 1", only body 0 is added, and body 2 is still kept.
TEST(DTrackFrameParserTest, ReadsEachFamilyAndRefusesWhatBreaksTheFormat) {
  const std::vector<ParserCase> cases = {
      {"frame counter alone", "fr 21753\r\n", "fr=21753"},
      {"timestamp", "fr 1\r\nts 39596.024831\r\n", "fr=1 ts=39596"},
      {"published body example",
       "fr 1\r\n6d 1 [0 1.000][326.848 -187.216 109.503 -160.4704 -3.6963 -7.0913][-0.940508 -0.339238 -0.019025 "
       "0.333599 -0.932599 0.137735 -0.064467 0.123194 0.990286]\r\n",
       "fr=1 | B0 q1 @326.848,-187.216,109.503"},
      {"published flystick example: buttons are bits of one word, then the joystick values",
       "fr 1\r\n6df2 1 1 [0 1.000 6 2][261.103 116.520 41.085][-0.241543 0.968868 -0.054332 -0.482366 -0.168461 "
       "-0.859619 -0.842010 -0.181427 0.508039][37 -0.92 0.33]\r\n",
       "fr=1 | F0 q1 b101001 j-0.92,0.33 @261.103,116.52,41.085"},
      {"flystick without buttons or joystick", "fr 1\r\n6df2 2 1 [3 -1.000 0 0][0 0 0]" + kRotation + "[]\r\n",
       "fr=1 | F3 q-1 b j @0,0,0"},
      {"published measurement tool example",
       "fr 1\r\n6dmt2 1 1 [0 1.000 4 2.000][326.848 -187.216 109.503][0.911812 -0.038421 0.408806 0.095040 "
       "0.988324 -0.119094 -0.399457 0.147444 0.904817][5][8.178e-04 9.166e-04 1.084e-03 4.463e-02 9.025e-03 "
       "1.286e-02]\r\n",
       "fr=1 | M0 q1 b1010 @326.848,-187.216,109.503"},
      {"measurement tool without buttons",
       "fr 1\r\n6dmt2 1 1 [4 1.0 0 1.5][1 2 3]" + kRotation + "[][0 0 0 0 0 0]\r\n", "fr=1 | M4 q1 b @1,2,3"},
      {"older measurement tool format has no buttons",
       "fr 1\r\n6dmt 1 [0 1.000 0][326.848 -187.216 109.503]" + kRotation + "\r\n",
       "fr=1 | M0 q1 b @326.848,-187.216,109.503"},
      {"the newer tool line wins over the older one, in either order",
       "fr 1\r\n6dmt2 1 1 [7 1 0 1][1 1 1]" + kRotation + "[0][0 0 0 0 0 0]\r\n6dmt 1 [8 1 0][2 2 2]" + kRotation +
           "\r\n",
       "fr=1 | M7 q1 b @1,1,1"},
      {"older tool line first", "fr 1\r\n6dmt 1 [8 1 0][2 2 2]" + kRotation + "\r\n6dmt2 1 1 [7 1 0 1][1 1 1]" +
                                    kRotation + "[0][0 0 0 0 0 0]\r\n",
       "fr=1 | M7 q1 b @1,1,1"},
      {"published measurement reference example",
       "fr 1\r\n6dmtr 1 1 [0 1.000][-485.245 -67.217 -38.328][0.681257 -0.315034 0.660790 -0.477531 -0.875410 "
       "0.074967 0.554845 -0.366620 -0.746817]\r\n",
       "fr=1 | R0 q1 @-485.245,-67.217,-38.328"},
      {"published inertial example, with a blank between blocks",
       "fr 1\r\n6di 2 [0 1 2.135][326.848 -187.216 109.503][-0.940508 -0.339238 -0.019025 0.333599 -0.932599 "
       "0.137735 -0.064467 0.123194 0.990286] [1 0 0.000][0.000 0.000 0.000][0 0 0 0 0 0 0 0 0]\r\n",
       "fr=1 | I0 s1 @326.848,-187.216,109.503 | I1 s0 @0,0,0"},
      {"6dcal fills the calibrated bodies that 6d leaves out, by id",
       "fr 3\r\n6dcal 4\r\n6d 1 " + kBody2 + "\r\n", "fr=3 | B0 q-1 @0,0,0 | B1 q-1 @0,0,0 | B2 q1 @10,20,30 | B3 q-1 @0,0,0"},
      {"6dcal after the 6d line works the same", "fr 3\r\n6d 1 " + kBody2 + "\r\n6dcal 3\r\n",
       "fr=3 | B0 q-1 @0,0,0 | B1 q-1 @0,0,0 | B2 q1 @10,20,30"},
      {"a body beyond the calibrated count is kept", "fr 3\r\n6dcal 1\r\n6d 1 " + kBody2 + "\r\n",
       "fr=3 | B0 q-1 @0,0,0 | B2 q1 @10,20,30"},
      {"unknown identifiers are skipped, old flystick format included",
       "fr 1\r\n3d 1 [0 1.0][1 2 3]\r\n6df 1 [0 1.000 2][1 2 3 4 5 6]" + kRotation + "\r\ngl 0\r\n6d 1 " + kBody2 +
           "\r\nts2 1 2\r\n",
       "fr=1 | B2 q1 @10,20,30"},
      {"LF alone and blank lines separate lines too", "fr 1\n\n6d 1 " + kBody2 + "\n", "fr=1 | B2 q1 @10,20,30"},
      {"ids over the whole signed 32-bit range, as sent",
       "fr 1\r\n6d 4 [1024 1][0 0 0 0 0 0]" + kRotation + " [2147483647 1][0 0 0 0 0 0]" + kRotation +
           " [-2147483648 1][0 0 0 0 0 0]" + kRotation + " [-1 1][0 0 0 0 0 0]" + kRotation + "\r\n",
       "fr=1 | B1024 q1 @0,0,0 | B2147483647 q1 @0,0,0 | B-2147483648 q1 @0,0,0 | B-1 q1 @0,0,0"},
      {"a negative id in every family",
       "fr 1\r\n6df2 1 1 [-1 1 0 0][0 0 0]" + kRotation + "[]\r\n6dmt2 1 1 [-2 1 0 1][0 0 0]" + kRotation +
           "[][0 0 0 0 0 0]\r\n6dmtr 1 1 [-3 1][0 0 0]" + kRotation + "\r\n6di 1 [-4 1 0][0 0 0]" + kRotation +
           "\r\n",
       "fr=1 | F-1 q1 b j @0,0,0 | M-2 q1 b @0,0,0 | R-3 q1 @0,0,0 | I-4 s1 @0,0,0"},
      {"6dcal sorts a negative body id before the bodies it adds",
       "fr 1\r\n6dcal 2\r\n6d 2 [5 1][0 0 0 0 0 0]" + kRotation + " [-1 1][0 0 0 0 0 0]" + kRotation + "\r\n",
       "fr=1 | B-1 q1 @0,0,0 | B0 q-1 @0,0,0 | B1 q-1 @0,0,0 | B5 q1 @0,0,0"},
      {"one id twice in a line gives both records, in order",
       "fr 1\r\n6d 2 " + kBody2 + " [2 -1][7 8 9 0 0 0]" + kRotation + "\r\n", "fr=1 | B2 q1 @10,20,30 | B2 q-1 @7,8,9"},
      {"a tool id twice", "fr 1\r\n6dmt 2 [8 1 0][2 2 2]" + kRotation + "[8 1 0][3 3 3]" + kRotation + "\r\n",
       "fr=1 | M8 q1 b @2,2,2 | M8 q1 b @3,3,3"},
      {"a body id twice within the calibrated count adds no untracked record for it",
       "fr 1\r\n6dcal 3\r\n6d 2 " + kBody2 + " " + kBody2 + "\r\n",
       "fr=1 | B0 q-1 @0,0,0 | B1 q-1 @0,0,0 | B2 q1 @10,20,30 | B2 q1 @10,20,30"},
      {"one id in two families", "fr 1\r\n6d 1 " + kBody2 + "\r\n6dmtr 1 1 [2 1][4 5 6]" + kRotation + "\r\n",
       "fr=1 | B2 q1 @10,20,30 | R2 q1 @4,5,6"},

      {"no frame counter first", "6d 1 " + kBody2 + "\r\nfr 1\r\n", kParseError},
      {"empty datagram", "", kParseError},
      {"plain text", "hello", kParseError},
      {"a billion bodies declared, two sent", "fr 1\r\n6d 1000000000 " + kBody2 + " " + kBody2 + "\r\n", kParseError},
      {"fewer blocks than declared", "fr 1\r\n6d 2 " + kBody2 + "\r\n", kParseError},
      {"more blocks than declared", "fr 1\r\n6d 0 " + kBody2 + "\r\n", kParseError},
      {"flystick count disagrees", "fr 1\r\n6df2 2 2 [0 1 0 0][0 0 0]" + kRotation + "[]\r\n", kParseError},
      {"17 flystick buttons", "fr 1\r\n6df2 1 1 [0 1 17 0][0 0 0]" + kRotation + "[0]\r\n", kParseError},
      {"9 joystick values", "fr 1\r\n6df2 1 1 [0 1 0 9][0 0 0]" + kRotation + "[0 0 0 0 0 0 0 0 0]\r\n",
       kParseError},
      {"fewer joystick values than announced", "fr 1\r\n6df2 1 1 [0 1 1 2][0 0 0]" + kRotation + "[1 0.5]\r\n",
       kParseError},
      {"17 measurement tool buttons",
       "fr 1\r\n6dmt2 1 1 [0 1 17 1][0 0 0]" + kRotation + "[0][0 0 0 0 0 0]\r\n", kParseError},
      {"measurement tool without its covariance block", "fr 1\r\n6dmt2 1 1 [0 1 1 1][0 0 0]" + kRotation + "[1]\r\n",
       kParseError},
      {"id above the 32-bit range", "fr 1\r\n6d 1 [2147483648 1][0 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
      {"id below the 32-bit range", "fr 1\r\n6d 1 [-2147483649 1][0 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
      {"a tool id far beyond the 32-bit range",
       "fr 1\r\n6dmt2 1 1 [99999999999 1 0 1][0 0 0]" + kRotation + "[][0 0 0 0 0 0]\r\n", kParseError},
      {"NaN quality", "fr 1\r\n6d 1 [0 nan][0 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
      {"infinite position", "fr 1\r\n6d 1 [0 1][inf 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
      {"number too large for a double", "fr 1\r\n6d 1 [0 1][1e999 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
      {"non-finite joystick value", "fr 1\r\n6df2 1 1 [0 1 0 1][0 0 0]" + kRotation + "[-inf]\r\n", kParseError},
      {"a rotation one number short", "fr 1\r\n6d 1 [0 1][0 0 0 0 0 0][1 0 0 0 1 0 0 0]\r\n", kParseError},
      {"a block left open", "fr 1\r\n6d 1 [0 1][0 0 0 0 0 0][1 0 0 0 1 0 0 0 1\r\n", kParseError},
      {"text after the blocks", "fr 1\r\n6d 1 " + kBody2 + " x\r\n", kParseError},
      {"a malformed number", "fr 1\r\n6d 1 [0 1.0.0][0 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
      {"a fractional id", "fr 1\r\n6d 1 [0.5 1][0 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
      {"a negative count", "fr 1\r\n6d -1\r\n", kParseError},
      {"the same line twice", "fr 1\r\n6d 1 " + kBody2 + "\r\n6d 1 " + kBody2 + "\r\n", kParseError},
      {"a calibrated count beyond the cap", "fr 1\r\n6dcal 1000000000\r\n", kParseError},
      {"a frame counter beyond 32 bits", "fr 4294967296\r\n", kParseError},
      {"a NUL inside a line", "fr 1\r\n6d 1 [0 1]" + std::string(1, '\0') + "[0 0 0 0 0 0]" + kRotation + "\r\n", kParseError},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every failing row is reported, each tagged with its name.
  for (const ParserCase& row : cases) {
    EXPECT_EQ(ParseAndDescribe(row.datagram), row.expected) << row.name;
  }
}

// The nine rotation numbers must be stored in the order they arrive, with no transposing.
TEST(DTrackFrameParserTest, KeepsTheRotationColumnByColumn) {
  DTrackFrame frame;
  ASSERT_TRUE(ParseDTrackDatagram("fr 1\r\n6d 1 [5 1][0 0 0 0 0 0][1 2 3 4 5 6 7 8 9]\r\n", frame));
  ASSERT_EQ(frame.bodies.size(), 1u);
  EXPECT_EQ(frame.bodies[0].rotation, (DTrackRotation{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

struct QuaternionCase {
  std::string name;
  DTrackRotation rotation;
  DTrackQuaternion expected;
};

TEST(DTrackFrameParserTest, ConvertsRotationsToQuaternionsThroughEachBranch) {
  // sqrt(0.5) is cos 45°, the w and z of a 90° turn about z.
  const double half = std::sqrt(0.5);
  const std::vector<QuaternionCase> cases = {
      {"identity: trace branch", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
      {"180 degrees about x: x branch", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
      {"180 degrees about y: y branch", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
      {"180 degrees about z: z branch", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},
      // 90 degrees about z: columns (0,1,0), (-1,0,0), (0,0,1).
      {"90 degrees about z", {0, 1, 0, -1, 0, 0, 0, 0, 1}, {half, 0, 0, half}},
      // Trace exactly 0 is not > 0: the comparisons are strict, so r0 = r4 > r8 falls to the y branch.
      {"trace zero, r0 = r4 tie", {0.5, 0, 0, 0, 0.5, 0, 0, 0, -1}, {0, 0, std::sqrt(2.0) / 2.0, 0}},
      // The zero matrix that an untracked device carries: every test fails, the z branch takes it.
      {"zero matrix", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0.5}},
  };
  // No sign flip is allowed here, so the sign each branch chooses is pinned down as well.
  for (const QuaternionCase& row : cases) {
    const DTrackQuaternion q = RotationToQuaternion(row.rotation);
    EXPECT_NEAR(q.w, row.expected.w, 1e-12) << row.name;
    EXPECT_NEAR(q.x, row.expected.x, 1e-12) << row.name;
    EXPECT_NEAR(q.y, row.expected.y, 1e-12) << row.name;
    EXPECT_NEAR(q.z, row.expected.z, 1e-12) << row.name;
  }
}

// Builds the column-wise matrix of a unit quaternion, the inverse of the conversion.
DTrackRotation MatrixOf(double w, double x, double y, double z) {
  // Element k is row k%3 of column k/3; for w = 1 and x = y = z = 0 the result is the identity.
  return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
          2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
          2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
}

// A quaternion and its negation give the same matrix, so the result is flipped whenever its dot
// product with the input is negative. The first four inputs each have a different largest
// component, one per branch. The last gives a trace of exactly 0 with all three diagonal entries
// equal, a tie.
TEST(DTrackFrameParserTest, RoundTripsRotationMatricesUpToSign) {
  const std::vector<std::array<double, 4>> quaternions = {
      {0.9, 0.1, -0.3, 0.2}, {0.1, 0.9, 0.3, -0.2}, {0.05, -0.3, 0.9, 0.2}, {-0.1, 0.2, 0.3, 0.9}, {0.5, 0.5, 0.5, 0.5}};
  for (const auto& raw : quaternions) {
    // MatrixOf is only a rotation for a unit quaternion, so each input is normalised first.
    const double norm = std::sqrt(raw[0] * raw[0] + raw[1] * raw[1] + raw[2] * raw[2] + raw[3] * raw[3]);
    const double w = raw[0] / norm, x = raw[1] / norm, y = raw[2] / norm, z = raw[3] / norm;
    const DTrackQuaternion q = RotationToQuaternion(MatrixOf(w, x, y, z));
    const double sign = (q.w * w + q.x * x + q.y * y + q.z * z) < 0 ? -1.0 : 1.0;
    // The tolerance is looser than the 1e-12 used above, because the values pass through
    // normalisation, the matrix and a square root.
    EXPECT_NEAR(sign * q.w, w, 1e-9);
    EXPECT_NEAR(sign * q.x, x, 1e-9);
    EXPECT_NEAR(sign * q.y, y, 1e-9);
    EXPECT_NEAR(sign * q.z, z, 1e-9);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
