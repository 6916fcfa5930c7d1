/*
 * Keeps the registry's published sources. Ids and devices are checked, flat bindings are grouped
 * into devices, and each source is stored under publishedMutex with its origin and capability
 * metadata. Lookups copy an entry under the lock and finish outside it. Attach requests run
 * ParseSourceAttachRequest and then BuildSourceAttachDescriptor to cut a found descriptor down to
 * the requested value paths.
 */
#include "server/published/published_sources.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "contracts/url_helpers.h"
#include "server/published/server_heartbeat_capabilities.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::SourceDeviceDescriptor;
using contracts::SourceValueDescriptor;

bool HasWhitespace(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// An empty string counts as blank too, because all_of over no characters is true, so
// ReadAttachPath refuses "" as well as "  ".
bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Lets std::map order devices through CompareDeviceKey, which is why ToDevices yields devices
// sorted by key.
struct DeviceKeyLess {
  bool operator()(const DeviceKey& left, const DeviceKey& right) const { return CompareDeviceKey(left, right); }
};

using DeviceValues = std::map<DeviceKey, std::vector<SourceValueDescriptor>, DeviceKeyLess>;

// Source id -> device key -> values, values in input order.
std::map<std::string, DeviceValues> GroupBindings(const std::vector<contracts::SourceBinding>& bindings) {
  std::map<std::string, DeviceValues> sources;
  for (const contracts::SourceBinding& binding : bindings) {
    // operator[] creates the source on its first binding, and the std::map keeps source ids
    // ascending.
    DeviceValues& devices = sources[binding.sourceId];
    // Bindings equal in all three key fields share one device and append in input order: two
    // bindings of device ("Pad", "gamepad", "/p") with paths "/x" then "/a" give one device with
    // values "/x", "/a".
    devices[DeviceKey{binding.deviceDisplayName, binding.deviceClass, binding.devicePath}].emplace_back(
        binding.path, binding.shape, binding.semantic, binding.streamName, binding.payloadType);
  }
  return sources;
}

std::vector<SourceDeviceDescriptor> ToDevices(DeviceValues grouped) {
  std::vector<SourceDeviceDescriptor> devices;
  devices.reserve(grouped.size());
  for (auto& [key, values] : grouped) {
    devices.push_back({key.displayName, key.deviceClass, key.devicePath, std::move(values)});
  }
  return devices;
}

std::string ReadAttachPath(const Json::Value& element) {
  if (!element.isString() || IsBlank(element.asString())) {
    throw std::invalid_argument("source attach path must be a non-empty string");
  }
  std::string path = element.asString();
  if (!contracts::IsCanonicalPath(path)) {
    throw std::invalid_argument("source attach path '" + path + "' must be a canonical path");
  }
  return path;
}

// Takes a copy so the caller's request order survives; after sorting, the first repeat in byte
// order is reported, e.g. ["/b", "/a", "/b"] names "/b".
void RejectDuplicatePaths(std::vector<std::string> sorted) {
  std::sort(sorted.begin(), sorted.end());
  const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeated != sorted.end()) {
    throw std::invalid_argument("source attach path '" + *repeated + "' must not be duplicated");
  }
}

void ValidateSourceDevices(const std::vector<SourceDeviceDescriptor>& devices) {
  contracts::ValidateSourceDescriptor(devices);
  contracts::ValidateUniqueSourcePaths(devices);
}

}  // namespace

// Only the exact names "." and ".." are refused, so "a.b" or "..x" pass while "a b" and "a/b"
// throw.
void RequireIdentifier(const std::string& value, const std::string& fieldName) {
  if (value.empty() || value == "." || value == ".." || HasWhitespace(value) || value.find('/') != std::string::npos) {
    throw std::invalid_argument(fieldName + " must be a non-empty identifier without whitespace, '/', '.' or '..'");
  }
}

bool CompareDeviceKey(const DeviceKey& left, const DeviceKey& right) {
  return std::tie(left.displayName, left.deviceClass, left.devicePath) <
         std::tie(right.displayName, right.deviceClass, right.devicePath);
}

std::vector<std::string> ParseSourceAttachRequest(const Json::Value& body) {
  if (!body.isObject()) {
    throw std::invalid_argument("source attach request must be a JSON object");
  }
  // A missing "paths" member reads as null, so {} and {"paths": null} both ask for the whole
  // descriptor.
  const Json::Value& paths = body["paths"];
  if (paths.isNull()) {
    return {};
  }
  if (!paths.isArray()) {
    throw std::invalid_argument("source attach 'paths' must be an array");
  }
  std::vector<std::string> result;
  result.reserve(paths.size());
  for (const Json::Value& element : paths) {
    result.push_back(ReadAttachPath(element));
  }
  // Runs only after every element has been read, so a malformed element is reported before any
  // repeat.
  RejectDuplicatePaths(result);
  return result;
}

contracts::SourceAttachDescriptor BuildSourceAttachDescriptor(const contracts::SourceAttachDescriptor& source,
                                                              const std::vector<std::string>& paths) {
  // Validates even when no paths are given, so a stored descriptor that fails validation fails
  // every attach request.
  ValidateSourceDevices(source.devices);
  if (paths.empty()) {
    return source;
  }
  // A sorted, unique copy lets binary_search test each value; requested paths that no value has
  // are ignored rather than refused.
  std::vector<std::string> wanted = paths;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  contracts::SourceAttachDescriptor cut{source.serverUrl, {}};
  for (const SourceDeviceDescriptor& device : source.devices) {
    SourceDeviceDescriptor kept{device.displayName, device.deviceClass, device.devicePath, {}};
    std::copy_if(device.values.begin(), device.values.end(), std::back_inserter(kept.values),
                 [&](const SourceValueDescriptor& value) {
                   return std::binary_search(wanted.begin(), wanted.end(), value.path);
                 });
    // A device keeps only the requested values and is dropped when none remain, so paths matching
    // nothing give a descriptor with the server URL and no devices.
    if (!kept.values.empty()) {
      cut.devices.push_back(std::move(kept));
    }
  }
  return cut;
}

void PublishSourceDescriptor(PublishedRegistry& registry, const std::string& sourceId,
                             std::vector<SourceDeviceDescriptor> devices, const std::string& serverUrl) {
  RequireIdentifier(sourceId, "sourceId");
  // An empty server URL stays empty so that FindPublishedSource later substitutes the origin of
  // the request's base URL.
  std::string origin = serverUrl.empty() ? std::string() : contracts::AbsoluteUrlOrigin(serverUrl);
  // This call validates the devices and builds the summary that heartbeat capabilities announce
  // for this source.
  Json::Value metadata = BuildSourceCapabilityMetadata(devices);
  PublishedSource entry{std::move(devices), std::move(origin), std::move(metadata)};
  std::lock_guard lock(registry.publishedMutex);
  // An existing entry under the same id is replaced whole, not merged.
  registry.publishedSources.insert_or_assign(sourceId, std::move(entry));
}

void PublishSourceBindings(PublishedRegistry& registry, const std::vector<contracts::SourceBinding>& bindings,
                           const std::string& serverUrl) {
  if (bindings.empty()) {
    throw std::invalid_argument("At least one source binding is required.");
  }
  for (auto& [sourceId, devices] : GroupBindings(bindings)) {
    PublishSourceDescriptor(registry, sourceId, ToDevices(std::move(devices)), serverUrl);
  }
}

void UnpublishSource(PublishedRegistry& registry, const std::string& sourceId) {
  // The id is checked even here, so an id that could never be published throws instead of being
  // ignored.
  RequireIdentifier(sourceId, "sourceId");
  std::lock_guard lock(registry.publishedMutex);
  registry.publishedSources.erase(sourceId);
}

bool FindPublishedSource(const PublishedRegistry& registry, const std::string& id, const std::string& requestBaseUrl,
                         contracts::SourceAttachDescriptor& out) {
  std::string serverUrl;
  std::vector<SourceDeviceDescriptor> devices;
  {
    // The entry is copied under the lock so that the origin computation below runs without holding
    // publishedMutex; out stays untouched when the id is absent.
    std::lock_guard lock(registry.publishedMutex);
    const auto found = registry.publishedSources.find(id);
    if (found == registry.publishedSources.end()) {
      return false;
    }
    serverUrl = found->second.serverUrl;
    devices = found->second.devices;
  }
  out.serverUrl = serverUrl.empty() ? contracts::AbsoluteUrlOrigin(requestBaseUrl) : std::move(serverUrl);
  out.devices = std::move(devices);
  return true;
}

}  // namespace nuvesta::distributed::runtime::server
