#pragma once

#include <string>
#include <vector>

#include <json/value.h>

namespace nuvesta::distributed::runtime::client {

// What a client asks a published sink to connect to: a published source's attach URL and one of its value paths.
struct SinkConnectionRequest {
  std::string sourceAttachUrl;
  std::string path;
};

enum class SinkConnectionStatus {
  Unbound = 1,
  Connecting = 2,
  Running = 3,
  Faulted = 4,
};

// The connection of a published sink as its server reports it. An unbound sink has only its payload type.
struct SinkConnectionState {
  SinkConnectionStatus status = SinkConnectionStatus::Unbound;
  std::string sourceAttachUrl;
  std::string path;
  std::string serverUrl;
  std::string streamName;
  std::string payloadType;
  std::string lastError;
  std::string connectedAtUtc;
  std::string lastMessageAtUtc;
};

// The sink URL followed by "/connection"; an empty sink URL throws std::invalid_argument "sinkUrl is required".
std::string SinkConnectionUrl(const std::string& sinkUrl);

// {"paths": [...]} with the paths in the given order.
Json::Value BuildSourceAttachRequest(const std::vector<std::string>& paths);

// Reads a sink connection state body; throws std::invalid_argument at the first bad member.
SinkConnectionState ParseSinkConnectionState(const Json::Value& value);

}  // namespace nuvesta::distributed::runtime::client
