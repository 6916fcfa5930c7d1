#pragma once

#include <string>
#include <vector>

#include <json/value.h>

namespace nuvesta::distributed::contracts {

// One value of a source device. Built unchecked; ValidateSourceDescriptor checks it.
struct SourceValueDescriptor {
  SourceValueDescriptor() = default;
  SourceValueDescriptor(std::string path, std::string shape, std::string semantic, std::string streamName,
                        std::string payloadType);

  std::string path;
  std::string shape;
  std::string semantic;
  std::string streamName;
  std::string payloadType;
};

struct SourceDeviceDescriptor {
  std::string displayName;
  std::string deviceClass;
  std::string devicePath;
  std::vector<SourceValueDescriptor> values;
};

// What a published source exposes at its attach URL.
struct SourceAttachDescriptor {
  // The origin of the server that serves the streams.
  std::string serverUrl;
  std::vector<SourceDeviceDescriptor> devices;
};

// One value of a sink device; a sink does not expose its stream.
struct SinkValueDescriptor {
  std::string path;
  std::string shape;
  std::string semantic;
  std::string payloadType;
};

struct SinkDeviceDescriptor {
  std::string displayName;
  std::string deviceClass;
  std::string devicePath;
  std::vector<SinkValueDescriptor> values;
};

// Device by device, each with its values, the first failure throws std::invalid_argument.
void ValidateSourceDescriptor(const std::vector<SourceDeviceDescriptor>& devices);
void ValidateSinkDescriptor(const std::vector<SinkDeviceDescriptor>& devices);
// Value paths must be unique across all devices; the smallest repeated path is named.
void ValidateUniqueSourcePaths(const std::vector<SourceDeviceDescriptor>& devices);
void ValidateUniqueSinkPaths(const std::vector<SinkDeviceDescriptor>& devices);

// Reads a source attach descriptor; "serverUrl" is reduced to its origin.
SourceAttachDescriptor ParseSourceAttachDescriptor(const Json::Value& value);
Json::Value SourceAttachDescriptorToJson(const SourceAttachDescriptor& descriptor);
// Reads the devices of a sink descriptor; a "serverUrl" and the values' "streamName" are ignored.
std::vector<SinkDeviceDescriptor> ParseSinkDescriptor(const Json::Value& value);

}  // namespace nuvesta::distributed::contracts
