// Envelope JSON as the server reads it from a POST body or a WebSocket text message; what it accepts must
// be written back to JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  contracts::StreamEnvelope envelope;
  try {
    envelope = contracts::ParseStreamEnvelope(contracts::ParseJsonObject(fuzz::AsText(data, size)));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string written = contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "fuzz"));
  const contracts::StreamEnvelope again = contracts::ParseStreamEnvelope(contracts::ParseJsonObject(written));
  fuzz::Require(fuzz::SameContent(envelope, again), "an envelope reads back from its JSON form");
  return 0;
}
