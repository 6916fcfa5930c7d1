#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "contracts/bindings.h"
#include "contracts/exceptions.h"

namespace nuvesta::distributed::runtime::server::published_testing {

// The message of the Expected exception that the action throws; anything else comes back as a text that names
// what happened instead, so that a table row shows the wrong exception in its failure output.
template <typename Expected = std::invalid_argument>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Expected& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("<unexpected ") + typeid(error).name() + ": " + error.what() + ">";
  }
  return "<no exception>";
}

// "code: message" of the GenericServerException that the action throws, for checking both at once.
inline std::string ServerFailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const GenericServerException& failure) {
    return std::to_string(failure.code) + ": " + failure.what();
  } catch (const std::exception& error) {
    return std::string("<unexpected ") + typeid(error).name() + ": " + error.what() + ">";
  }
  return "<no exception>";
}

inline contracts::SourceBinding MakeSourceBinding(const std::string& sourceId, const std::string& displayName,
                                                  const std::string& devicePath, const std::string& path,
                                                  const std::string& streamName,
                                                  const std::string& payloadType = "TrackedPoseFrame",
                                                  const std::string& deviceClass = "vr-controller") {
  return contracts::SourceBinding(sourceId, displayName, deviceClass, devicePath, path, "pose", "tracking", streamName,
                                  payloadType);
}

inline contracts::SinkBinding MakeSinkBinding(const std::string& sinkId, const std::string& streamName,
                                              const std::string& payloadType = "HapticCommandValue") {
  return contracts::SinkBinding(sinkId, "Left Controller", "vr-controller", "/user/hand/left",
                                "/user/hand/left/output/haptic", "vibration", "haptic", streamName, payloadType);
}

}  // namespace nuvesta::distributed::runtime::server::published_testing
