/*
 * Turns tracking and input frames into JSON objects and wraps each in a JSON stream envelope whose
 * payloadType names the frame's type; camera images become a binary envelope instead. Because JSON
 * text cannot hold NaN or infinity, each frame type handles non-finite numbers in its own way. A
 * scalar input is set to zero when constructed, a pose value is written as null with its flag
 * cleared, and a set entry is dropped. The four input frame types share their leading members
 * through InputFrameJson, while the pose frame writes its own.
 */
#include "contracts/tracking_frames.h"

#include <cmath>
#include <utility>

#include "contracts/utf8.h"

namespace nuvesta::distributed::contracts {
namespace {

// The members that every input frame's JSON form starts with.
Json::Value InputFrameJson(std::int64_t frameId, const std::string& backend, const std::string& deviceRole,
                           bool isActive) {
  Json::Value json(Json::objectValue);
  // Converted to Json::Int64 so that the value's 64-bit constructor is chosen and a large frameId
  // is kept whole.
  json["frameId"] = Json::Int64{frameId};
  json["backend"] = backend;
  json["deviceRole"] = deviceRole;
  json["isActive"] = isActive;
  return json;
}

// The two IsFinite overloads let WritePoseValue check a Vector3 or a Quaternion by its type alone.
bool IsFinite(const Vector3& vector) {
  return std::isfinite(vector.x) && std::isfinite(vector.y) && std::isfinite(vector.z);
}

bool IsFinite(const Quaternion& quaternion) {
  return std::isfinite(quaternion.x) && std::isfinite(quaternion.y) && std::isfinite(quaternion.z) &&
         std::isfinite(quaternion.w);
}

// Writes one pose value and its flag. JSON cannot hold NaN or infinity, so a value with such a component is
// written as absent and invalid; otherwise both are written unchanged.
template <typename T, typename ToJson>
void WritePoseValue(Json::Value& json, const char* valueKey, const std::optional<T>& value, const char* validKey,
                    bool valid, ToJson toJson) {
  // For example, a position of (1, NaN, 0) flagged valid is written as null with positionValid
  // false. An absent value is also written as null, but its flag is written as given, even true.
  const bool unwritable = value.has_value() && !IsFinite(*value);
  json[valueKey] = value.has_value() && !unwritable ? toJson(*value) : Json::Value(Json::nullValue);
  json[validKey] = valid && !unwritable;
}

// A NaN or infinite entry is left out, as JSON cannot hold it; being later, it still replaces an earlier
// entry of its name. An entry whose name is not UTF-8 is left out too: JSON text holding it reads nowhere.
Json::Value ScalarSetEntriesToJson(const std::vector<ScalarSetEntry>& entries) {
  Json::Value json(Json::objectValue);
  for (const ScalarSetEntry& entry : entries) {
    if (!IsValidUtf8(entry.name)) {
      continue;
    }
    if (std::isfinite(entry.value)) {
      // Entries are applied in order, so a later name wins: [a=1, a=NaN] leaves no a, and [a=NaN,
      // a=2] writes a as 2.
      json[entry.name] = entry.value;
    } else {
      // Removing a name that is not present leaves the object unchanged.
      json.removeMember(entry.name);
    }
  }
  return json;
}

}  // namespace

TrackedPoseFrame::TrackedPoseFrame(std::int64_t frameId, std::string backend, std::string deviceRole,
                                   std::string poseKind)
    : frameId(frameId), backend(std::move(backend)), deviceRole(std::move(deviceRole)), poseKind(std::move(poseKind)) {}

TrackedPoseFrame MakeTrackedPoseFrame(std::int64_t frameId, std::string backend, std::string deviceRole,
                                      std::string poseKind, const Vector3& position, const Quaternion& orientation,
                                      const Vector3& linearVelocity, const Vector3& angularVelocity) {
  // All four values are marked valid without a finiteness check; a non-finite one loses its flag
  // only when the frame is written to JSON.
  TrackedPoseFrame frame(frameId, std::move(backend), std::move(deviceRole), std::move(poseKind));
  frame.isTracked = true;
  frame.positionValid = true;
  frame.orientationValid = true;
  frame.linearVelocityValid = true;
  frame.angularVelocityValid = true;
  frame.position = position;
  frame.orientation = orientation;
  frame.linearVelocity = linearVelocity;
  frame.angularVelocity = angularVelocity;
  return frame;
}

ButtonInputFrame::ButtonInputFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive,
                                   bool value)
    : frameId(frameId), backend(std::move(backend)), deviceRole(std::move(deviceRole)), isActive(isActive), value(value) {}

// A NaN or infinite value is stored as 0.0, so the JSON later written for it holds a number.
ScalarInputFrame::ScalarInputFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive,
                                   double value)
    : frameId(frameId),
      backend(std::move(backend)),
      deviceRole(std::move(deviceRole)),
      isActive(isActive),
      value(std::isfinite(value) ? value : 0.0) {}

EnumInputFrame::EnumInputFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive,
                               std::string value)
    : frameId(frameId),
      backend(std::move(backend)),
      deviceRole(std::move(deviceRole)),
      isActive(isActive),
      value(std::move(value)) {}

// The entry lists are kept as given; non-finite values and non-UTF-8 names are filtered only when
// written to JSON.
ScalarSetFrame::ScalarSetFrame(std::int64_t frameId, std::string backend, std::string deviceRole, bool isActive,
                               std::vector<ScalarSetEntry> values, std::vector<ScalarSetEntry> confidences)
    : frameId(frameId),
      backend(std::move(backend)),
      deviceRole(std::move(deviceRole)),
      isActive(isActive),
      values(std::move(values)),
      confidences(std::move(confidences)) {}

// Components are written as given: WritePoseValue passes only finite values here, but a direct
// caller gets NaN or infinity into the tree.
Json::Value Vector3ToJson(const Vector3& vector) {
  Json::Value json(Json::objectValue);
  json["x"] = vector.x;
  json["y"] = vector.y;
  json["z"] = vector.z;
  return json;
}

Json::Value QuaternionToJson(const Quaternion& quaternion) {
  Json::Value json(Json::objectValue);
  json["x"] = quaternion.x;
  json["y"] = quaternion.y;
  json["z"] = quaternion.z;
  json["w"] = quaternion.w;
  return json;
}

// Not built on InputFrameJson: a pose frame has no isActive member and adds its pose kind,
// reference space and tracking flag.
Json::Value TrackedPoseFrameToJson(const TrackedPoseFrame& frame) {
  Json::Value json(Json::objectValue);
  json["frameId"] = Json::Int64{frame.frameId};
  json["backend"] = frame.backend;
  json["deviceRole"] = frame.deviceRole;
  json["poseKind"] = frame.poseKind;
  json["referenceSpace"] = frame.referenceSpace;
  json["isTracked"] = frame.isTracked;
  WritePoseValue(json, "position", frame.position, "positionValid", frame.positionValid, Vector3ToJson);
  WritePoseValue(json, "orientation", frame.orientation, "orientationValid", frame.orientationValid,
                 QuaternionToJson);
  WritePoseValue(json, "linearVelocity", frame.linearVelocity, "linearVelocityValid", frame.linearVelocityValid,
                 Vector3ToJson);
  WritePoseValue(json, "angularVelocity", frame.angularVelocity, "angularVelocityValid", frame.angularVelocityValid,
                 Vector3ToJson);
  return json;
}

Json::Value ButtonInputFrameToJson(const ButtonInputFrame& frame) {
  Json::Value json = InputFrameJson(frame.frameId, frame.backend, frame.deviceRole, frame.isActive);
  json["value"] = frame.value;
  return json;
}

Json::Value ScalarInputFrameToJson(const ScalarInputFrame& frame) {
  Json::Value json = InputFrameJson(frame.frameId, frame.backend, frame.deviceRole, frame.isActive);
  json["value"] = frame.value;
  return json;
}

Json::Value EnumInputFrameToJson(const EnumInputFrame& frame) {
  Json::Value json = InputFrameJson(frame.frameId, frame.backend, frame.deviceRole, frame.isActive);
  json["value"] = frame.value;
  return json;
}

Json::Value ScalarSetFrameToJson(const ScalarSetFrame& frame) {
  Json::Value json = InputFrameJson(frame.frameId, frame.backend, frame.deviceRole, frame.isActive);
  // Values and confidences are filtered separately, so a name can survive in one object and be
  // missing from the other.
  json["values"] = ScalarSetEntriesToJson(frame.values);
  json["confidences"] = ScalarSetEntriesToJson(frame.confidences);
  return json;
}

StreamEnvelope MakeTrackedPoseFrameEnvelope(std::string streamName, const TrackedPoseFrame& frame) {
  // The JSON tree is built fresh and handed to the factory, which moves it into the envelope.
  return MakeJsonStreamEnvelope(std::move(streamName), "TrackedPoseFrame", TrackedPoseFrameToJson(frame));
}

StreamEnvelope MakeButtonInputFrameEnvelope(std::string streamName, const ButtonInputFrame& frame) {
  return MakeJsonStreamEnvelope(std::move(streamName), "ButtonInputFrame", ButtonInputFrameToJson(frame));
}

StreamEnvelope MakeScalarInputFrameEnvelope(std::string streamName, const ScalarInputFrame& frame) {
  return MakeJsonStreamEnvelope(std::move(streamName), "ScalarInputFrame", ScalarInputFrameToJson(frame));
}

StreamEnvelope MakeEnumInputFrameEnvelope(std::string streamName, const EnumInputFrame& frame) {
  return MakeJsonStreamEnvelope(std::move(streamName), "EnumInputFrame", EnumInputFrameToJson(frame));
}

StreamEnvelope MakeScalarSetFrameEnvelope(std::string streamName, const ScalarSetFrame& frame) {
  return MakeJsonStreamEnvelope(std::move(streamName), "ScalarSetFrame", ScalarSetFrameToJson(frame));
}

// The image bytes are moved, not copied, while the metadata is copied into the payload. The
// content type is always image/png, and a non-object metadata value throws std::invalid_argument
// from the payload's constructor.
StreamEnvelope MakeViveCameraFrameEnvelope(std::string streamName, std::vector<std::uint8_t> imageBytes,
                                           const Json::Value& metadata) {
  return MakeBinaryStreamEnvelope(std::move(streamName), "ViveCameraFrame",
                                  BinaryStreamPayload(std::move(imageBytes), "image/png", metadata));
}

}  // namespace nuvesta::distributed::contracts
