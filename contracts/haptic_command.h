#pragma once

#include <cstdint>

#include <json/value.h>

namespace nuvesta::distributed::example_openxr {

// One haptic pulse for a controller.
struct HapticCommandValue {
  double amplitude = 0.0;       // 0..1
  std::int32_t durationMs = 0;  // >= 0
  double frequencyHz = 0.0;     // >= 0

  // Throws std::invalid_argument at the first value out of range: amplitude, durationMs, frequencyHz.
  void Validate() const;
};

// Throws contracts::JsonConversionException for a payload of the wrong shape or with values out of range.
HapticCommandValue ParseHapticCommandValue(const Json::Value& value);
// Validates first; its std::invalid_argument passes through.
Json::Value HapticCommandValueToJson(const HapticCommandValue& value);

}  // namespace nuvesta::distributed::example_openxr
