/*
 * Creates the relay server id, and writes and reads the two upgrade fields that mark a relay
 * reader. The stream name is percent-encoded on writing and decoded on reading, so names with
 * reserved characters round-trip.
 */
#include "server/relays/relay_reader.h"

#include <cstdint>
#include <random>
#include <stdexcept>

#include "client/request_target.h"

namespace nuvesta::distributed::runtime::server {

std::string NewRelayServerId() {
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::random_device entropy;
  std::string id;
  // Four 32-bit draws, each emitted as 8 hex digits with the lowest nibble first, give a
  // 32-character id.
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = entropy();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) {
      id.push_back(kHexDigits[bits & 0xF]);
    }
  }
  return id;
}

web::HttpHeaderList RelayReaderHeaders(const RelayHop& reader) {
  return {{kRelayServerHeader, reader.serverId},
          {kRelayStreamHeader, client::PercentEncodePathSegment(reader.streamName)}};
}

std::optional<RelayHop> ReadRelayReader(const web::HttpServerRequest& upgrade) {
  const std::optional<std::string> serverId = upgrade.Header(kRelayServerHeader);
  const std::optional<std::string> streamName = upgrade.Header(kRelayStreamHeader);
  // Neither field present marks an ordinary reader.
  if (!serverId && !streamName) {
    return std::nullopt;
  }
  // A missing field becomes "", so the check below refuses one field without the other. A stream
  // name that decodes to empty is refused the same way.
  RelayHop reader{serverId.value_or(""), web::PercentDecode(streamName.value_or(""))};
  if (reader.serverId.empty() || reader.streamName.empty()) {
    throw std::invalid_argument(std::string("a relay reader names both ") + kRelayServerHeader + " and " +
                                kRelayStreamHeader);
  }
  return reader;
}

}  // namespace nuvesta::distributed::runtime::server
