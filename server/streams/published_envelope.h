#pragma once

#include <memory>

#include "contracts/stream_envelope.h"

namespace nuvesta::distributed::runtime::server {

// One published envelope as every subscriber of its stream receives it: the publish's own clone, or the envelope
// that the publisher handed over, which shares nothing with what the publisher keeps and never changes once
// published. All subscribers share it, so a payload is never copied per subscriber; a sender may keep the pointer
// as long as it needs the envelope.
struct PublishedEnvelope {
  contracts::StreamEnvelope envelope;
};

using PublishedEnvelopePtr = std::shared_ptr<const PublishedEnvelope>;

}  // namespace nuvesta::distributed::runtime::server
