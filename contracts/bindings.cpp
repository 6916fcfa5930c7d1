#include "contracts/bindings.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nuvesta::distributed::contracts {
namespace {

void RequireText(const std::string& value, const char* name) {
  if (value.empty()) {
    throw std::invalid_argument(std::string(name) + " is required");
  }
}

void RequireCanonicalPath(const std::string& path, const char* name) {
  if (!IsCanonicalPath(path)) {
    throw std::invalid_argument(std::string(name) + " '" + path + "' must be a canonical path");
  }
}

// The checks of a source or sink binding, in their fixed order; only the name of the id differs.
void ValidateFlatBinding(const char* idName, const std::string& id, const std::string& deviceDisplayName,
                         const std::string& deviceClass, const std::string& devicePath, const std::string& path,
                         const std::string& shape, const std::string& semantic, const std::string& streamName,
                         const std::string& payloadType) {
  RequireText(id, idName);
  RequireText(deviceDisplayName, "deviceDisplayName");
  RequireText(deviceClass, "deviceClass");
  RequireCanonicalPath(devicePath, "devicePath");
  RequireCanonicalPath(path, "path");
  RequireText(shape, "shape");
  RequireText(semantic, "semantic");
  RequireText(streamName, "streamName");
  RequireText(payloadType, "payloadType");
}

}  // namespace

std::vector<std::string> SplitPathSegments(const std::string& path) {
  std::vector<std::string> segments;
  std::string::size_type begin = 1;
  while (begin <= path.size()) {
    const auto end = std::min(path.find('/', begin), path.size());
    if (end == begin) {
      return {};
    }
    segments.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return segments;
}

bool IsCanonicalPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path == "/" || path.back() == '/') {
    return false;
  }
  const bool hasWhitespace = std::any_of(path.begin(), path.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  });
  return !hasWhitespace && !SplitPathSegments(path).empty();
}

namespace detail {
void ValidateStreamBindingFields(const std::string& streamName, const std::string& payloadType) {
  RequireText(streamName, "streamName");
  RequireText(payloadType, "payloadType");
}
}  // namespace detail

SourceBinding::SourceBinding(std::string sourceId, std::string deviceDisplayName, std::string deviceClass,
                             std::string devicePath, std::string path, std::string shape, std::string semantic,
                             std::string streamName, std::string payloadType)
    : sourceId(std::move(sourceId)),
      deviceDisplayName(std::move(deviceDisplayName)),
      deviceClass(std::move(deviceClass)),
      devicePath(std::move(devicePath)),
      path(std::move(path)),
      shape(std::move(shape)),
      semantic(std::move(semantic)),
      streamName(std::move(streamName)),
      payloadType(std::move(payloadType)) {
  ValidateFlatBinding("sourceId", this->sourceId, this->deviceDisplayName, this->deviceClass, this->devicePath,
                      this->path, this->shape, this->semantic, this->streamName, this->payloadType);
}

SinkBinding::SinkBinding(std::string sinkId, std::string deviceDisplayName, std::string deviceClass,
                         std::string devicePath, std::string path, std::string shape, std::string semantic,
                         std::string streamName, std::string payloadType)
    : sinkId(std::move(sinkId)),
      deviceDisplayName(std::move(deviceDisplayName)),
      deviceClass(std::move(deviceClass)),
      devicePath(std::move(devicePath)),
      path(std::move(path)),
      shape(std::move(shape)),
      semantic(std::move(semantic)),
      streamName(std::move(streamName)),
      payloadType(std::move(payloadType)) {
  ValidateFlatBinding("sinkId", this->sinkId, this->deviceDisplayName, this->deviceClass, this->devicePath,
                      this->path, this->shape, this->semantic, this->streamName, this->payloadType);
}

}  // namespace nuvesta::distributed::contracts
