// Source attach and sink descriptors as a client reads them from another server, and haptic commands as a
// sink reads them from its stream; what they accept must read back from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "contracts/descriptors.h"
#include "contracts/exceptions.h"
#include "contracts/haptic_command.h"
#include "contracts/json_helpers.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;

namespace {

Json::Value ThroughText(const Json::Value& value) { return contracts::ParseJson(contracts::WriteJson(value)); }

void ReadSourceAttachDescriptor(const Json::Value& json) {
  contracts::SourceAttachDescriptor descriptor;
  try {
    descriptor = contracts::ParseSourceAttachDescriptor(json);
  } catch (const std::invalid_argument&) {
    return;
  }
  const Json::Value written = contracts::SourceAttachDescriptorToJson(descriptor);
  const Json::Value again = contracts::SourceAttachDescriptorToJson(contracts::ParseSourceAttachDescriptor(ThroughText(written)));
  fuzz::Require(written == again, "a source attach descriptor reads back from its JSON form");
}

void ReadSinkDescriptor(const Json::Value& json) {
  try {
    contracts::ParseSinkDescriptor(json);
  } catch (const std::invalid_argument&) {
  }
}

void ReadHapticCommand(const Json::Value& json) {
  example_openxr::HapticCommandValue command;
  try {
    command = example_openxr::ParseHapticCommandValue(json);
  } catch (const contracts::JsonConversionException&) {
    return;
  }
  const example_openxr::HapticCommandValue again =
      example_openxr::ParseHapticCommandValue(ThroughText(example_openxr::HapticCommandValueToJson(command)));
  fuzz::Require(again.amplitude == command.amplitude && again.durationMs == command.durationMs &&
                    again.frequencyHz == command.frequencyHz,
                "a haptic command reads back from its JSON form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value json;
  try {
    json = contracts::ParseJson(fuzz::AsText(data, size));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  ReadSourceAttachDescriptor(json);
  ReadSinkDescriptor(json);
  ReadHapticCommand(json);
  return 0;
}
