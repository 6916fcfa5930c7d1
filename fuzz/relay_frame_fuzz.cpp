// A relay source's message as a relay reads it: the first byte tells a binary message (odd) from a text one, the rest
// is the message. What the relay accepts, sent on by this server to its own relay readers, must read back as the
// same envelope with the same trace and this server's stream after it, and the sequence it came with (a first one
// when it starts its way here).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/relays/stream_relay_worker.h"
#include "server/streams/stream_frame_cache.h"

using namespace nuvesta::distributed;
using runtime::server::RelayedEnvelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool binary = (data[0] & 1) != 0;
  const std::string message(fuzz::AsText(data + 1, size - 1));
  RelayedEnvelope relayed;
  try {
    relayed = runtime::server::DecodeRelayFrame(binary, message);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (relayed.history.trace.size() >= runtime::server::kMaxRelayHops) {
    return 0;  // a full trace goes to no relay reader
  }
  runtime::server::RelayHistory expected = relayed.history;
  expected.trace.push_back({"fuzz-server", relayed.envelope.streamName});
  if (relayed.history.trace.empty()) {
    expected.sequence = 0;  // the envelope starts its way through relays here: the cache's first number
  }
  const auto published = std::make_shared<const runtime::server::PublishedEnvelope>(
      contracts::CloneStreamEnvelope(relayed.envelope), std::move(relayed.history));
  const web::ServerWebSocketFramePtr frame =
      runtime::server::StreamFrameCache("fuzz").EncodeForRelay(published, "fuzz-server");
  const RelayedEnvelope again =
      runtime::server::DecodeRelayFrame(frame->Type() == web::WebSocketMessageType::Binary, frame->Payload());
  fuzz::Require(fuzz::SameContent(relayed.envelope, again.envelope), "a relayed envelope reads back from its message");
  fuzz::Require(again.history.trace == expected.trace,
                "a relayed envelope's trace reads back with this server's stream after it");
  fuzz::Require(again.history.sequence == expected.sequence, "a relayed envelope's sequence reads back unchanged");
  return 0;
}
