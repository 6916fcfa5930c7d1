#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace nuvesta::distributed::runtime::server {

// One place where an envelope was published: a server, named by the random relay id it takes when it is made, and
// the stream there.
struct RelayHop {
  std::string serverId;
  std::string streamName;

  bool operator==(const RelayHop&) const = default;
};

// Where an envelope that came in through relays was published before, oldest first; empty for one published here
// by a program or a client. Relays pass it on, each adding the stream it read from, and no relay takes an envelope
// to a stream that it has passed through already: relays that feed each other across servers, in any ring, pass an
// envelope round once instead of for ever.
using RelayTrace = std::vector<RelayHop>;

// What relays carry with an envelope. The trace keeps an envelope off the streams it has passed; the sequence, with
// the trace's first hop, names the envelope wherever it travels: its first server numbers it once, when it first
// goes to a relay reader, and every later hop passes the number on unchanged. A server publishes an envelope of one
// origin and number into a stream once (RelayOriginWindow), however many paths of relays lead there: a mesh of
// relays, or two relays that copy one stream into another (a diamond), delivers each envelope once.
struct RelayHistory {
  RelayTrace trace;
  // None from a source that numbers nothing.
  std::optional<std::uint64_t> sequence;
};

// The most streams that an envelope passes through on relays: a relay reader gets no envelope whose trace is full.
// Far beyond any chain of relays that is built on purpose, and a bound on what each relayed envelope carries.
inline constexpr std::size_t kMaxRelayHops = 32;

// The member of an envelope's JSON form (or of its "NVSF" metadata) that carries the trace to a relay reader. Only
// relay readers receive it; ordinary readers receive the envelope alone.
inline constexpr const char* kRelayTraceMember = "relayTrace";
// The member beside it that carries the envelope's sequence.
inline constexpr const char* kRelaySequenceMember = "relaySequence";

// Whether an envelope with this trace, published here (this server's relay id, the envelope's stream), goes on to
// the relay reader that publishes it at `reader`: not when the reader's stream was passed already (this one
// included), and not once the trace is full. Runs per relay reader and envelope, so it compares in place.
bool MayRelayTo(const RelayTrace& trace, std::string_view serverId, std::string_view streamName,
                const RelayHop& reader);

// [{"serverId":...,"streamName":...}, ...]
Json::Value RelayTraceToJson(const RelayTrace& trace);
// The trace and the sequence in the envelope's JSON form (or its "NVSF" metadata). An absent member reads as none (a
// source that sends none). A trace that is not such an array, or holds more than kMaxRelayHops hops, and a sequence
// that is not an unsigned 64-bit integer throw std::invalid_argument.
RelayHistory ReadRelayHistory(const Json::Value& envelopeJson);

}  // namespace nuvesta::distributed::runtime::server
