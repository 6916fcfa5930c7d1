/*
 * Gives each backend mode its command-line name and the capabilities it starts with.
 */
#include "vive_publisher/tracking/tracking_source.h"

#include <stdexcept>

namespace nuvesta::distributed::vive_publisher {

std::string BackendModeName(BackendMode backend) {
  switch (backend) {
    case BackendMode::OpenVr:
      return "openvr";
    case BackendMode::OpenXr:
      return "openxr";
    case BackendMode::Fake:
      return "fake";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer.
  throw std::invalid_argument("unsupported backend");
}

TrackingCapabilities CapabilitiesForBackend(BackendMode backend) {
  TrackingCapabilities capabilities;
  capabilities.backend = backend;
  capabilities.headPresence = true;
  const bool openXr = backend == BackendMode::OpenXr;
  const bool openVr = backend == BackendMode::OpenVr;
  // OpenXr gets aim, eyes, face and lips but no battery, display, IPD or camera values; OpenVr
  // gets the reverse; Fake gets all of them, with camera 0.
  capabilities.aimPose = !openVr;
  capabilities.batteryValue = !openXr;
  capabilities.batteryCharging = !openXr;
  capabilities.displayFrequency = !openXr;
  capabilities.displayTimeSinceVsync = !openXr;
  capabilities.displayVsyncToPhotons = !openXr;
  capabilities.ipd = !openXr;
  if (!openXr) {
    capabilities.cameras = {0};
  }
  capabilities.eyes = !openVr;
  capabilities.face = !openVr;
  capabilities.lips = !openVr;
  return capabilities;
}

}  // namespace nuvesta::distributed::vive_publisher
