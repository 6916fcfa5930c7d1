// Numbers on their way to the wire: whatever a producer puts into a tracking frame, and any number put into a
// JSON value, is either written as text that reads back as the same number or refused by the writer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/tracking_frames.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;
using contracts::Quaternion;
using contracts::Vector3;

namespace {

// Any bit pattern, so NaN, the infinities and subnormal numbers come up as often as any other.
double AnyDouble(FuzzedDataProvider& input) {
  const auto bits = input.ConsumeIntegral<std::uint64_t>();
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

Vector3 AnyVector(FuzzedDataProvider& input) { return {AnyDouble(input), AnyDouble(input), AnyDouble(input)}; }

void WriteFrames(FuzzedDataProvider& input) {
  const Vector3 position = AnyVector(input);
  const Quaternion orientation{AnyDouble(input), AnyDouble(input), AnyDouble(input), AnyDouble(input)};
  const contracts::TrackedPoseFrame pose =
      contracts::MakeTrackedPoseFrame(1, "fuzz", "head", "pose", position, orientation, AnyVector(input), AnyVector(input));
  contracts::ParseJsonObject(contracts::WriteJson(contracts::TrackedPoseFrameToJson(pose)));

  std::vector<contracts::ScalarSetEntry> values;
  for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    values.push_back({input.ConsumeRandomLengthString(8), AnyDouble(input)});
  }
  const contracts::ScalarSetFrame set(2, "fuzz", "face", true, values, values);
  contracts::ParseJsonObject(contracts::WriteJson(contracts::ScalarSetFrameToJson(set)));

  const contracts::ScalarInputFrame scalar(3, "fuzz", "trigger", true, AnyDouble(input));
  contracts::ParseJsonObject(contracts::WriteJson(contracts::ScalarInputFrameToJson(scalar)));
}

void WriteNumbers(FuzzedDataProvider& input) {
  Json::Value numbers(Json::arrayValue);
  while (input.remaining_bytes() >= sizeof(std::uint64_t)) {
    numbers.append(AnyDouble(input));
  }
  std::string text;
  try {
    text = contracts::WriteJson(numbers);
  } catch (const std::invalid_argument&) {
    return;
  }
  const Json::Value read = contracts::ParseJson(text);
  fuzz::Require(read.size() == numbers.size(), "every number is read back");
  for (Json::ArrayIndex i = 0; i < numbers.size(); ++i) {
    fuzz::Require(read[i].asDouble() == numbers[i].asDouble(), "a number reads back as itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  WriteFrames(input);
  WriteNumbers(input);
  return 0;
}
