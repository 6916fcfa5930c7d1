#pragma once

#include <optional>
#include <string>

#include "server/streams/relay_trace.h"
#include "web/server_http.h"

namespace nuvesta::distributed::runtime::server {

// A relay worker tells its source, in the fields of its stream socket's upgrade request, that it is a relay and where
// it publishes what it reads: its server's relay id, and its destination stream (percent-encoded). The source then
// sends it each envelope with its trace, and none that has passed through that stream already.
inline constexpr const char* kRelayServerHeader = "Nuvesta-Relay-Server";
inline constexpr const char* kRelayStreamHeader = "Nuvesta-Relay-Stream";

// A server's relay id: 128 random bits in hexadecimal, new for every server made.
std::string NewRelayServerId();

// The fields that announce a relay reader which publishes at `reader`.
web::HttpHeaderList RelayReaderHeaders(const RelayHop& reader);

// The relay reader that a stream socket's upgrade request announces; none for an ordinary reader, which sends
// neither field. One field without the other, or an empty one, throws std::invalid_argument.
std::optional<RelayHop> ReadRelayReader(const web::HttpServerRequest& upgrade);

}  // namespace nuvesta::distributed::runtime::server
