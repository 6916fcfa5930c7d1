#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "contracts/stream_envelope.h"

namespace nuvesta::distributed::contracts {

struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct Quaternion {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
};

// A pose sample. The validity flags and the presence of the optional values are set independently; the JSON
// form writes a value holding NaN or infinity as absent and its flag as false.
struct TrackedPoseFrame {
  TrackedPoseFrame() = default;
  // An untracked frame: reference space "floor", every flag false, every value absent.
  TrackedPoseFrame(std::int64_t frameId, std::string backend, std::string deviceRole, std::string poseKind);

  std::int64_t frameId = 0;
  std::string backend;
  std::string deviceRole;
  std::string poseKind;
  std::string referenceSpace = "floor";
  bool isTracked = false;
  bool positionValid = false;
  bool orientationValid = false;
  bool linearVelocityValid = false;
  bool angularVelocityValid = false;
  std::optional<Vector3> position;
  std::optional<Quaternion> orientation;
  std::optional<Vector3> linearVelocity;
  std::optional<Vector3> angularVelocity;
};

// A fully tracked frame: every flag true, every value present.
TrackedPoseFrame MakeTrackedPoseFrame(std::int64_t frameId, std::string backend, std::string deviceRole,
                                      std::string poseKind, const Vector3& position, const Quaternion& orientation,
                                      const Vector3& linearVelocity, const Vector3& angularVelocity);

struct ButtonInputFrame {
  ButtonInputFrame() = default;
  ButtonInputFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive, bool value);

  std::int64_t frameId = 0;
  std::string backend;
  std::string deviceRole;
  bool isActive = false;
  bool value = false;
};

struct ScalarInputFrame {
  ScalarInputFrame() = default;
  // A NaN or infinite value is stored as 0.0, so the JSON form always holds a number.
  ScalarInputFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive, double value);

  std::int64_t frameId = 0;
  std::string backend;
  std::string deviceRole;
  bool isActive = false;
  double value = 0.0;
};

struct EnumInputFrame {
  EnumInputFrame() = default;
  EnumInputFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive, std::string value);

  std::int64_t frameId = 0;
  std::string backend;
  std::string deviceRole;
  bool isActive = false;
  std::string value;
};

struct ScalarSetEntry {
  std::string name;
  double value = 0.0;
};

// Named numbers with confidences: face and lip expression weights, camera calibration. The JSON form leaves out
// entries that are NaN or infinite and entries whose name is not UTF-8.
struct ScalarSetFrame {
  ScalarSetFrame() = default;
  ScalarSetFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive,
                 std::vector<ScalarSetEntry> values, std::vector<ScalarSetEntry> confidences);

  std::int64_t frameId = 0;
  std::string backend;
  std::string deviceRole;
  bool isActive = false;
  std::vector<ScalarSetEntry> values;
  std::vector<ScalarSetEntry> confidences;
};

Json::Value Vector3ToJson(const Vector3& vector);
Json::Value QuaternionToJson(const Quaternion& quaternion);
Json::Value TrackedPoseFrameToJson(const TrackedPoseFrame& frame);
Json::Value ButtonInputFrameToJson(const ButtonInputFrame& frame);
Json::Value ScalarInputFrameToJson(const ScalarInputFrame& frame);
Json::Value EnumInputFrameToJson(const EnumInputFrame& frame);
// Entries become members named by the entry; of two entries with one name, the later one is written.
Json::Value ScalarSetFrameToJson(const ScalarSetFrame& frame);

// Envelopes whose payload type is the frame type's name, with empty source and timestamp for the sender to fill.
StreamEnvelope MakeTrackedPoseFrameEnvelope(std::string streamName, const TrackedPoseFrame& frame);
StreamEnvelope MakeButtonInputFrameEnvelope(std::string streamName, const ButtonInputFrame& frame);
StreamEnvelope MakeScalarInputFrameEnvelope(std::string streamName, const ScalarInputFrame& frame);
StreamEnvelope MakeEnumInputFrameEnvelope(std::string streamName, const EnumInputFrame& frame);
StreamEnvelope MakeScalarSetFrameEnvelope(std::string streamName, const ScalarSetFrame& frame);
// A binary "ViveCameraFrame" envelope of a PNG image.
StreamEnvelope MakeViveCameraFrameEnvelope(std::string streamName, std::vector<std::uint8_t> imageBytes,
                                           const Json::Value& metadata);

}  // namespace nuvesta::distributed::contracts
