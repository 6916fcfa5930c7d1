#include "contracts/descriptors.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "contracts/bindings.h"
#include "contracts/json_helpers.h"
#include "contracts/url_helpers.h"

namespace nuvesta::distributed::contracts {
namespace {

// Source and sink descriptors share their rules and differ in these points.
struct SourceDescriptorKind {
  using Device = SourceDeviceDescriptor;
  using Value = SourceValueDescriptor;
  static constexpr const char* kName = "source descriptor";
  static constexpr const char* kIncompleteValue =
      "source descriptor values must include shape, semantic, streamName, and payloadType";

  static bool IsComplete(const Value& value) {
    return !value.shape.empty() && !value.semantic.empty() && !value.streamName.empty() &&
           !value.payloadType.empty();
  }

  static Value ReadValue(const Json::Value& object) {
    Value value;
    value.path = ReadNonEmptyStringMember(object, "path");
    value.shape = ReadNonEmptyStringMember(object, "shape");
    value.semantic = ReadNonEmptyStringMember(object, "semantic");
    value.streamName = ReadNonEmptyStringMember(object, "streamName");
    value.payloadType = ReadNonEmptyStringMember(object, "payloadType");
    return value;
  }

  static Json::Value WriteValue(const Value& value) {
    Json::Value json(Json::objectValue);
    json["path"] = value.path;
    json["shape"] = value.shape;
    json["semantic"] = value.semantic;
    json["streamName"] = value.streamName;
    json["payloadType"] = value.payloadType;
    return json;
  }
};

struct SinkDescriptorKind {
  using Device = SinkDeviceDescriptor;
  using Value = SinkValueDescriptor;
  static constexpr const char* kName = "sink descriptor";
  static constexpr const char* kIncompleteValue = "sink descriptor values must include shape, semantic, and payloadType";

  static bool IsComplete(const Value& value) {
    return !value.shape.empty() && !value.semantic.empty() && !value.payloadType.empty();
  }

  static Value ReadValue(const Json::Value& object) {
    Value value;
    value.path = ReadNonEmptyStringMember(object, "path");
    value.shape = ReadNonEmptyStringMember(object, "shape");
    value.semantic = ReadNonEmptyStringMember(object, "semantic");
    value.payloadType = ReadNonEmptyStringMember(object, "payloadType");
    return value;
  }
};

[[noreturn]] void Fail(const std::string& message) {
  throw std::invalid_argument(message);
}

template <typename Kind>
void RequireCanonical(const std::string& path, const char* field) {
  if (!IsCanonicalPath(path)) {
    Fail(std::string(Kind::kName) + " " + field + " '" + path + "' must be a canonical path");
  }
}

template <typename Kind>
void ValidateDescriptor(const std::vector<typename Kind::Device>& devices) {
  const std::string name = Kind::kName;
  for (const auto& device : devices) {
    if (device.displayName.empty()) {
      Fail(name + " device displayName is required");
    }
    if (device.deviceClass.empty()) {
      Fail(name + " deviceClass is required");
    }
    RequireCanonical<Kind>(device.devicePath, "devicePath");
    for (const auto& value : device.values) {
      RequireCanonical<Kind>(value.path, "path");
      if (!Kind::IsComplete(value)) {
        Fail(Kind::kIncompleteValue);
      }
    }
  }
}

template <typename Kind>
void ValidateUniquePaths(const std::vector<typename Kind::Device>& devices) {
  std::vector<std::string> paths;
  for (const auto& device : devices) {
    for (const auto& value : device.values) {
      paths.push_back(value.path);
    }
  }
  std::sort(paths.begin(), paths.end());
  const auto repeated = std::adjacent_find(paths.begin(), paths.end());
  if (repeated != paths.end()) {
    Fail(std::string(Kind::kName) + " path '" + *repeated + "' must be unique");
  }
}

// The "devices" member of a descriptor object; the top-level messages differ between the two descriptors.
const Json::Value& RequireDevicesArray(const Json::Value& object, const std::string& descriptorName) {
  const Json::Value& devices = object["devices"];
  if (!devices.isArray()) {
    Fail(descriptorName + " 'devices' must be an array");
  }
  return devices;
}

template <typename Kind>
typename Kind::Device ReadDevice(const Json::Value& element) {
  const std::string name = Kind::kName;
  if (!element.isObject()) {
    Fail(name + " devices must contain objects");
  }
  const Json::Value& values = element["values"];
  if (!values.isArray()) {
    Fail(name + " device 'values' must be an array");
  }
  typename Kind::Device device;
  device.displayName = ReadNonEmptyStringMember(element, "displayName");
  device.deviceClass = ReadNonEmptyStringMember(element, "deviceClass");
  device.devicePath = ReadNonEmptyStringMember(element, "devicePath");
  for (const Json::Value& valueElement : values) {
    if (!valueElement.isObject()) {
      Fail(name + " values must contain objects");
    }
    device.values.push_back(Kind::ReadValue(valueElement));
  }
  return device;
}

template <typename Kind>
std::vector<typename Kind::Device> ReadDevices(const Json::Value& devicesArray) {
  std::vector<typename Kind::Device> devices;
  for (const Json::Value& element : devicesArray) {
    devices.push_back(ReadDevice<Kind>(element));
  }
  ValidateDescriptor<Kind>(devices);
  ValidateUniquePaths<Kind>(devices);
  return devices;
}

}  // namespace

SourceValueDescriptor::SourceValueDescriptor(std::string path, std::string shape, std::string semantic,
                                             std::string streamName, std::string payloadType)
    : path(std::move(path)),
      shape(std::move(shape)),
      semantic(std::move(semantic)),
      streamName(std::move(streamName)),
      payloadType(std::move(payloadType)) {}

void ValidateSourceDescriptor(const std::vector<SourceDeviceDescriptor>& devices) {
  ValidateDescriptor<SourceDescriptorKind>(devices);
}

void ValidateSinkDescriptor(const std::vector<SinkDeviceDescriptor>& devices) {
  ValidateDescriptor<SinkDescriptorKind>(devices);
}

void ValidateUniqueSourcePaths(const std::vector<SourceDeviceDescriptor>& devices) {
  ValidateUniquePaths<SourceDescriptorKind>(devices);
}

void ValidateUniqueSinkPaths(const std::vector<SinkDeviceDescriptor>& devices) {
  ValidateUniquePaths<SinkDescriptorKind>(devices);
}

SourceAttachDescriptor ParseSourceAttachDescriptor(const Json::Value& value) {
  if (!value.isObject()) {
    Fail("source attach descriptor must be a JSON object");
  }
  SourceAttachDescriptor descriptor;
  descriptor.serverUrl = AbsoluteUrlOrigin(ReadNonEmptyStringMember(value, "serverUrl"));
  descriptor.devices = ReadDevices<SourceDescriptorKind>(RequireDevicesArray(value, "source attach descriptor"));
  return descriptor;
}

Json::Value SourceAttachDescriptorToJson(const SourceAttachDescriptor& descriptor) {
  ValidateSourceDescriptor(descriptor.devices);
  ValidateUniqueSourcePaths(descriptor.devices);
  Json::Value json(Json::objectValue);
  json["serverUrl"] = AbsoluteUrlOrigin(descriptor.serverUrl);
  Json::Value& devices = json["devices"] = Json::Value(Json::arrayValue);
  for (const SourceDeviceDescriptor& device : descriptor.devices) {
    Json::Value deviceJson(Json::objectValue);
    deviceJson["displayName"] = device.displayName;
    deviceJson["deviceClass"] = device.deviceClass;
    deviceJson["devicePath"] = device.devicePath;
    Json::Value& values = deviceJson["values"] = Json::Value(Json::arrayValue);
    for (const SourceValueDescriptor& value : device.values) {
      values.append(SourceDescriptorKind::WriteValue(value));
    }
    devices.append(std::move(deviceJson));
  }
  return json;
}

std::vector<SinkDeviceDescriptor> ParseSinkDescriptor(const Json::Value& value) {
  if (!value.isObject()) {
    Fail("sink descriptor must be a JSON object");
  }
  return ReadDevices<SinkDescriptorKind>(RequireDevicesArray(value, "sink descriptor"));
}

}  // namespace nuvesta::distributed::contracts
