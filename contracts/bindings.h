#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nuvesta::distributed::contracts {

// The segments of "/a/b" are a and b; a path with an empty segment ("/", "/a//b", "/a/") has none.
std::vector<std::string> SplitPathSegments(const std::string& path);
// Begins with "/", is not "/" alone, has no trailing "/", no empty segment and no whitespace.
bool IsCanonicalPath(const std::string& path);

namespace detail {
// Throws "streamName is required", then "payloadType is required".
void ValidateStreamBindingFields(const std::string& streamName, const std::string& payloadType);
}  // namespace detail

// A stream with its payload type; T only types the binding.
template <typename T>
struct StreamBinding {
  StreamBinding(std::string streamName, std::string payloadType)
      : streamName(std::move(streamName)), payloadType(std::move(payloadType)) {
    detail::ValidateStreamBindingFields(this->streamName, this->payloadType);
  }

  std::string streamName;
  std::string payloadType;
};

// One value that a published source offers, in flat form. All texts required, both paths canonical.
struct SourceBinding {
  SourceBinding(std::string sourceId, std::string deviceDisplayName, std::string deviceClass, std::string devicePath,
                std::string path, std::string shape, std::string semantic, std::string streamName,
                std::string payloadType);

  std::string sourceId;
  std::string deviceDisplayName;
  std::string deviceClass;
  std::string devicePath;
  std::string path;
  std::string shape;
  std::string semantic;
  std::string streamName;
  std::string payloadType;
};

// One value that a published sink accepts, in flat form; the rules of SourceBinding.
struct SinkBinding {
  SinkBinding(std::string sinkId, std::string deviceDisplayName, std::string deviceClass, std::string devicePath,
              std::string path, std::string shape, std::string semantic, std::string streamName,
              std::string payloadType);

  std::string sinkId;
  std::string deviceDisplayName;
  std::string deviceClass;
  std::string devicePath;
  std::string path;
  std::string shape;
  std::string semantic;
  std::string streamName;
  std::string payloadType;
};

// A device value bound to a typed stream; always passes the checks of SourceBinding.
template <typename T>
struct SourceValueBinding {
  SourceValueBinding(std::string sourceId, std::string deviceDisplayName, std::string deviceClass,
                     std::string devicePath, std::string path, std::string shape, std::string semantic,
                     StreamBinding<T> stream)
      : sourceId(std::move(sourceId)),
        deviceDisplayName(std::move(deviceDisplayName)),
        deviceClass(std::move(deviceClass)),
        devicePath(std::move(devicePath)),
        path(std::move(path)),
        shape(std::move(shape)),
        semantic(std::move(semantic)),
        stream(std::move(stream)) {
    ToSourceBinding();  // validates
  }

  SourceBinding ToSourceBinding() const {
    return SourceBinding(sourceId, deviceDisplayName, deviceClass, devicePath, path, shape, semantic,
                         stream.streamName, stream.payloadType);
  }

  std::string sourceId;
  std::string deviceDisplayName;
  std::string deviceClass;
  std::string devicePath;
  std::string path;
  std::string shape;
  std::string semantic;
  StreamBinding<T> stream;
};

// The stream binding's checks run before the value's.
template <typename T>
SourceValueBinding<T> MakeSourceValueBinding(std::string sourceId, std::string deviceDisplayName,
                                             std::string deviceClass, std::string devicePath, std::string path,
                                             std::string shape, std::string semantic, std::string streamName,
                                             std::string payloadType) {
  StreamBinding<T> stream(std::move(streamName), std::move(payloadType));
  return SourceValueBinding<T>(std::move(sourceId), std::move(deviceDisplayName), std::move(deviceClass),
                               std::move(devicePath), std::move(path), std::move(shape), std::move(semantic),
                               std::move(stream));
}

}  // namespace nuvesta::distributed::contracts
