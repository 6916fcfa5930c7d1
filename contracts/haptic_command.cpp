/*
 * Checks, reads and writes one haptic pulse value, with Validate as the single range check:
 * ParseHapticCommandValue turns its std::invalid_argument into a JsonConversionException, while
 * HapticCommandValueToJson lets it pass through.
 */
#include "contracts/haptic_command.h"

#include <cmath>
#include <stdexcept>

#include "contracts/exceptions.h"

namespace nuvesta::distributed::example_openxr {

void HapticCommandValue::Validate() const {
  // isfinite is needed because NaN fails both comparisons: amplitude NaN gives NaN < 0.0 false and
  // NaN > 1.0 false, so without it NaN would pass.
  if (!std::isfinite(amplitude) || amplitude < 0.0 || amplitude > 1.0) {
    throw std::invalid_argument("HapticCommandValue.amplitude must be finite and within 0..1");
  }
  if (durationMs < 0) {
    throw std::invalid_argument("HapticCommandValue.durationMs must be >= 0");
  }
  if (!std::isfinite(frequencyHz) || frequencyHz < 0.0) {
    throw std::invalid_argument("HapticCommandValue.frequencyHz must be finite and >= 0");
  }
}

HapticCommandValue ParseHapticCommandValue(const Json::Value& value) {
  const auto invalid = [] { return contracts::JsonConversionException("HapticCommandValue payload is invalid"); };
  if (!value.isObject()) {
    throw invalid();
  }
  const Json::Value& amplitude = value["amplitude"];
  const Json::Value& durationMs = value["durationMs"];
  const Json::Value& frequencyHz = value["frequencyHz"];
  // isInt also refuses whole numbers beyond 32 bits, which the duration field cannot hold.
  if (!amplitude.isNumeric() || !durationMs.isInt() || !frequencyHz.isNumeric()) {
    throw invalid();
  }
  const HapticCommandValue command{amplitude.asDouble(), durationMs.asInt(), frequencyHz.asDouble()};
  try {
    command.Validate();
  } catch (const std::invalid_argument& error) {
    // The range message is kept, so a caller reading a payload catches one exception type for both
    // a bad shape and a bad value.
    throw contracts::JsonConversionException(error.what());
  }
  return command;
}

Json::Value HapticCommandValueToJson(const HapticCommandValue& value) {
  value.Validate();
  Json::Value json(Json::objectValue);
  json["amplitude"] = value.amplitude;
  json["durationMs"] = Json::Int{value.durationMs};
  json["frequencyHz"] = value.frequencyHz;
  return json;
}

}  // namespace nuvesta::distributed::example_openxr
