#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {

// The records of one DTrack measurement frame as the controller's ASCII output carries them. Positions are in
// millimetres; a rotation is the 3x3 matrix as nine numbers column by column (r0, r1, r2 = first column). A device
// id may be any signed 32-bit number.

inline constexpr std::size_t kDTrackMaxFlystickButtons = 16;
inline constexpr std::size_t kDTrackMaxFlystickJoysticks = 8;
inline constexpr std::size_t kDTrackMaxMeasurementToolButtons = 16;
// "6dcal" only counts bodies (ids 0 .. count-1); the untracked ones it implies are records the datagram does not
// carry, so their number is capped rather than trusted: a controller has at most a few hundred bodies.
inline constexpr std::int64_t kDTrackMaxCalibratedBodies = 1024;

using DTrackLocation = std::array<double, 3>;
using DTrackRotation = std::array<double, 9>;

struct DTrackBody {
  std::int32_t id = 0;
  double quality = -1.0;  // negative: not tracked
  DTrackLocation location{};
  DTrackRotation rotation{};
};

struct DTrackFlystick {
  std::int32_t id = 0;
  double quality = -1.0;
  std::int32_t buttonCount = 0;
  std::array<std::int32_t, kDTrackMaxFlystickButtons> buttons{};  // 1 pressed, 0 not; only the first buttonCount
  std::int32_t joystickCount = 0;
  std::array<double, kDTrackMaxFlystickJoysticks> joysticks{};  // only the first joystickCount
  DTrackLocation location{};
  DTrackRotation rotation{};
};

struct DTrackMeasurementTool {
  std::int32_t id = 0;
  double quality = -1.0;
  std::int32_t buttonCount = 0;
  std::array<std::int32_t, kDTrackMaxMeasurementToolButtons> buttons{};
  double tipRadius = 0.0;
  DTrackLocation location{};
  DTrackRotation rotation{};
};

struct DTrackMeasurementRef {
  std::int32_t id = 0;
  double quality = -1.0;
  DTrackLocation location{};
  DTrackRotation rotation{};
};

struct DTrackInertialBody {
  std::int32_t id = 0;
  std::int32_t state = 0;  // 0 not tracked, 1 inertial, 2 optical, 3 both
  double driftError = 0.0;
  DTrackLocation location{};
  DTrackRotation rotation{};
};

struct DTrackFrame {
  std::uint32_t frameCounter = 0;
  std::optional<double> timestamp;  // seconds since midnight UTC, when the "ts" line was sent
  std::vector<DTrackBody> bodies;   // sorted by id when "6dcal" was sent, else in the order of the "6d" line
  std::vector<DTrackFlystick> flysticks;
  std::vector<DTrackMeasurementTool> measurementTools;
  std::vector<DTrackMeasurementRef> measurementRefs;
  std::vector<DTrackInertialBody> inertialBodies;

  // Empties the frame, keeping the vectors' room for the next one.
  void Clear();
};

// Reads one datagram of the controller's ASCII output: lines separated by CR and/or LF, the first one "fr".
// Lines "ts", "6dcal", "6d", "6df2", "6dmt2", "6dmt" (the older tool format, used only without "6dmt2"), "6dmtr"
// and "6di" are read; lines with other identifiers are skipped. Bodies that "6dcal" counts and "6d" does not
// list become untracked body records (quality -1) so that a body that loses tracking keeps its place.
// False, with `frame` emptied, for text that breaks the format: a missing or malformed block, a declared count
// that disagrees with the blocks that follow, more buttons or joystick values than the limits above, an id
// outside the signed 32-bit range, a number that is not finite, or a line given twice. An id given twice in one
// line gives two records; the datagram's size bounds how many records a frame holds.
bool ParseDTrackDatagram(std::string_view datagram, DTrackFrame& frame);

struct DTrackQuaternion {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// The unit quaternion of a rotation matrix given column by column.
DTrackQuaternion RotationToQuaternion(const DTrackRotation& rotation);

}  // namespace nuvesta::distributed::dtrack_publisher
