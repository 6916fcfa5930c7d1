#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "contracts/bindings.h"
#include "contracts/descriptors.h"
#include "server/published/published_registry.h"

namespace nuvesta::distributed::runtime::server {

// Published source and sink ids: non-empty, not "." or "..", without whitespace or "/". Otherwise throws
// std::invalid_argument naming the field.
void RequireIdentifier(const std::string& value, const std::string& fieldName);

// What makes source bindings one device.
struct DeviceKey {
  std::string displayName;
  std::string deviceClass;
  std::string devicePath;
};

// Byte-wise "less" over (displayName, deviceClass, devicePath).
bool CompareDeviceKey(const DeviceKey& left, const DeviceKey& right);

// The value paths of a POST attach body in request order; empty means the whole descriptor. Every failure is
// std::invalid_argument.
std::vector<std::string> ParseSourceAttachRequest(const Json::Value& body);
// The source cut down to the values whose paths are listed, devices without such a value left out; no paths keeps
// everything. Validates the source's devices first.
contracts::SourceAttachDescriptor BuildSourceAttachDescriptor(const contracts::SourceAttachDescriptor& source,
                                                              const std::vector<std::string>& paths);

// Registers or replaces one source. A non-empty server URL is kept as its origin. Validation and metadata happen
// before the registry is touched, so a refused source changes nothing. Throws std::invalid_argument.
void PublishSourceDescriptor(PublishedRegistry& registry, const std::string& sourceId,
                             std::vector<contracts::SourceDeviceDescriptor> devices, const std::string& serverUrl);
// Groups flat bindings into devices per source id (devices sorted by their key, values in input order) and
// publishes each source in ascending id order. A failing source stops the loop; earlier ones stay published.
void PublishSourceBindings(PublishedRegistry& registry, const std::vector<contracts::SourceBinding>& bindings,
                           const std::string& serverUrl);
// No error when the id is not published.
void UnpublishSource(PublishedRegistry& registry, const std::string& sourceId);
// The attach descriptor of a published source, all devices; a source published without a server URL is reported
// as served by the origin of requestBaseUrl. The id is taken as it is: route parameters arrive decoded.
bool FindPublishedSource(const PublishedRegistry& registry, const std::string& id, const std::string& requestBaseUrl,
                         contracts::SourceAttachDescriptor& out);

}  // namespace nuvesta::distributed::runtime::server
