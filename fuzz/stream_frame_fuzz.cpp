// The binary "NVSF" frame as the server reads it from a POST body or a WebSocket binary message; what it
// accepts must encode to a frame that decodes to the same envelope.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "contracts/stream_envelope_codec.h"
#include "contracts/stream_frame_header.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    contracts::DecodeStreamFrameHeader(data, size);
  } catch (const std::invalid_argument&) {
  }
  contracts::StreamEnvelope envelope;
  try {
    envelope = contracts::DecodeStreamFrame(data, size);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string frame = contracts::EncodeStreamFrame(envelope, "fuzz");
  const contracts::StreamEnvelope again = contracts::DecodeStreamFrame(frame.data(), frame.size());
  fuzz::Require(fuzz::SameContent(envelope, again), "a frame's envelope decodes back from its encoding");
  return 0;
}
