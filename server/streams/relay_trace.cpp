/*
 * Reads and writes what relays carry with an envelope, and decides whether an envelope may go on
 * to a relay reader. ReadRelayHistory combines the trace, read by a local helper that checks its
 * shape, with the optional sequence. RelayTraceToJson writes a trace back in the same hop form,
 * and MayRelayTo tests a reader against a trace.
 */
#include "server/streams/relay_trace.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "contracts/json_helpers.h"

namespace nuvesta::distributed::runtime::server {
namespace {

RelayTrace ReadRelayTrace(const Json::Value& envelopeJson) {
  if (!envelopeJson.isMember(kRelayTraceMember)) {
    return {};
  }
  const Json::Value& hops = envelopeJson[kRelayTraceMember];
  // A trace that is not an array, or that holds more than 32 hops, throws rather than being
  // shortened.
  if (!hops.isArray() || hops.size() > kMaxRelayHops) {
    throw std::invalid_argument(std::string(kRelayTraceMember) + " must be an array of at most " +
                                std::to_string(kMaxRelayHops) + " hops");
  }
  RelayTrace trace;
  trace.reserve(hops.size());
  for (const Json::Value& hop : hops) {
    if (!hop.isObject()) {
      throw std::invalid_argument(std::string(kRelayTraceMember) + " hops must be JSON objects");
    }
    // Each hop must be an object whose serverId and streamName pass ReadNonEmptyStringMember's
    // checks.
    trace.push_back({contracts::ReadNonEmptyStringMember(hop, "serverId"),
                     contracts::ReadNonEmptyStringMember(hop, "streamName")});
  }
  return trace;
}

}  // namespace

bool MayRelayTo(const RelayTrace& trace, std::string_view serverId, std::string_view streamName,
                const RelayHop& reader) {
  const bool readerIsHere = reader.serverId == serverId && reader.streamName == streamName;
  // readerIsHere catches the reader that is the hop this server is about to add, which is not in
  // the trace yet. A trace of 31 hops still passes the size test; one of 32 does not.
  return trace.size() < kMaxRelayHops && !readerIsHere && std::find(trace.begin(), trace.end(), reader) == trace.end();
}

Json::Value RelayTraceToJson(const RelayTrace& trace) {
  Json::Value hops(Json::arrayValue);
  for (const RelayHop& hop : trace) {
    Json::Value entry(Json::objectValue);
    entry["serverId"] = hop.serverId;
    entry["streamName"] = hop.streamName;
    hops.append(std::move(entry));
  }
  return hops;
}

RelayHistory ReadRelayHistory(const Json::Value& envelopeJson) {
  RelayHistory history{ReadRelayTrace(envelopeJson), std::nullopt};
  if (envelopeJson.isMember(kRelaySequenceMember)) {
    const Json::Value& sequence = envelopeJson[kRelaySequenceMember];
    // Negative, fractional or non-numeric values fail isUInt64 and throw.
    if (!sequence.isUInt64()) {
      throw std::invalid_argument(std::string(kRelaySequenceMember) + " must be a non-negative integer");
    }
    history.sequence = sequence.asUInt64();
  }
  return history;
}

}  // namespace nuvesta::distributed::runtime::server
