#pragma once

#include <cstddef>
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
// envelope round once instead of for ever. Two relays that read the same stream into one stream (a diamond) still
// deliver it twice: each path is a chain of its own.
using RelayTrace = std::vector<RelayHop>;

// The most streams that an envelope passes through on relays: a relay reader gets no envelope whose trace is full.
// Far beyond any chain of relays that is built on purpose, and a bound on what each relayed envelope carries.
inline constexpr std::size_t kMaxRelayHops = 32;

// The member of an envelope's JSON form (or of its "NVSF" metadata) that carries the trace to a relay reader. Only
// relay readers receive it; ordinary readers receive the envelope alone.
inline constexpr const char* kRelayTraceMember = "relayTrace";

// Whether an envelope with this trace, published here (this server's relay id, the envelope's stream), goes on to
// the relay reader that publishes it at `reader`: not when the reader's stream was passed already (this one
// included), and not once the trace is full. Runs per relay reader and envelope, so it compares in place.
bool MayRelayTo(const RelayTrace& trace, std::string_view serverId, std::string_view streamName,
                const RelayHop& reader);

// [{"serverId":...,"streamName":...}, ...]
Json::Value RelayTraceToJson(const RelayTrace& trace);
// The trace in the envelope's JSON form; empty when the member is absent (a source that sends none). A member that
// is not such an array, or holds more than kMaxRelayHops hops, throws std::invalid_argument.
RelayTrace ReadRelayTrace(const Json::Value& envelopeJson);

}  // namespace nuvesta::distributed::runtime::server
