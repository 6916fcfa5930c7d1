// DTrack measurement datagrams as anything on the data port can send them. A frame that is accepted keeps to
// the limits the parser promises, and its Flysticks and tools map to envelopes that encode as JSON; a refused
// one leaves the frame empty.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "dtrack_publisher/controller/dtrack_frame_parser.h"
#include "dtrack_publisher/dtrack_frame_mapping.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;
using namespace nuvesta::distributed::dtrack_publisher;

namespace {

template <typename Numbers>
bool AllFinite(const Numbers& numbers) {
  for (const double number : numbers) {
    if (!std::isfinite(number)) {
      return false;
    }
  }
  return true;
}

template <typename Record>
bool FinitePose(const Record& record) {
  return AllFinite(record.location) && AllFinite(record.rotation);
}

bool KeepsItsPromises(const DTrackFrame& frame) {
  for (const DTrackBody& body : frame.bodies) {
    if (!FinitePose(body) || !std::isfinite(body.quality)) return false;
  }
  for (const DTrackFlystick& flystick : frame.flysticks) {
    if (!FinitePose(flystick) || flystick.buttonCount < 0 ||
        flystick.buttonCount > static_cast<std::int32_t>(kDTrackMaxFlystickButtons) || flystick.joystickCount < 0 ||
        flystick.joystickCount > static_cast<std::int32_t>(kDTrackMaxFlystickJoysticks) ||
        !AllFinite(flystick.joysticks)) {
      return false;
    }
  }
  for (const DTrackMeasurementTool& tool : frame.measurementTools) {
    if (!FinitePose(tool) || tool.buttonCount < 0 ||
        tool.buttonCount > static_cast<std::int32_t>(kDTrackMaxMeasurementToolButtons)) {
      return false;
    }
  }
  for (const DTrackMeasurementRef& reference : frame.measurementRefs) {
    if (!FinitePose(reference)) return false;
  }
  for (const DTrackInertialBody& inertial : frame.inertialBodies) {
    if (!FinitePose(inertial)) return false;
  }
  return true;
}

void Encode(const contracts::StreamEnvelope& envelope) {
  contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, kDTrackSourceId));
}

// What the publisher sends for one device; an exception here (a number JSON cannot hold) ends the run.
void PublishSample(const DTrackDeviceSample& sample) {
  const DTrackDeviceInfo device{sample.family, sample.id, sample.buttonCount, sample.axisCount};
  Encode(BuildDTrackPoseEnvelope(1, device, sample.pose));
  for (std::size_t index = 0; index < sample.buttons.size(); ++index) {
    Encode(BuildDTrackButtonEnvelope(1, device, static_cast<std::int32_t>(index), true, sample.buttons[index] != 0));
  }
  for (std::size_t index = 0; index < sample.axes.size(); ++index) {
    Encode(BuildDTrackAxisEnvelope(1, device, static_cast<std::int32_t>(index), true, sample.axes[index]));
  }
}

bool IsEmpty(const DTrackFrame& frame) {
  return frame.bodies.empty() && frame.flysticks.empty() && frame.measurementTools.empty() &&
         frame.measurementRefs.empty() && frame.inertialBodies.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DTrackFrame frame;
  if (ParseDTrackDatagram(fuzz::AsText(data, size), frame)) {
    fuzz::Require(KeepsItsPromises(frame), "an accepted frame holds finite numbers within the limits");
    for (const DTrackFlystick& flystick : frame.flysticks) {
      PublishSample(SampleDTrackFlystick(flystick));
    }
    for (const DTrackMeasurementTool& tool : frame.measurementTools) {
      PublishSample(SampleDTrackMeasurementTool(tool));
    }
  } else {
    fuzz::Require(IsEmpty(frame), "a refused frame is left empty");
  }
  return 0;
}
