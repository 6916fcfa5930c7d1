#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "client/request_target.h"
#include "client/sink_connection.h"
#include "contracts/descriptors.h"

namespace nuvesta::distributed::runtime::server {

// One published source: its devices, the origin that serves its streams (empty: whoever asks) and the heartbeat
// capability metadata built when it was published.
struct PublishedSource {
  std::vector<contracts::SourceDeviceDescriptor> devices;
  std::string serverUrl;
  Json::Value metadata{Json::objectValue};
};

// One published sink with its connection; the connection fields are empty while it is unbound.
struct PublishedSink {
  contracts::SinkDeviceDescriptor device;
  // The sink's own stream, which a connection's relay writes into.
  std::string streamName;
  Json::Value metadata{Json::objectValue};
  // The source value that the sink is connected to.
  std::optional<client::SinkConnectionRequest> request;
  std::string serverUrl;
  std::string sourceStreamName;
  std::string payloadType;
  std::string relayName;
};

// The server's published sources and sinks by id (exact bytes). One mutex guards both maps and nothing else; it is
// held only for map work and copies, never across a call into another part of the server.
struct PublishedRegistry {
  mutable std::mutex publishedMutex;
  std::unordered_map<std::string, PublishedSource> publishedSources;
  std::unordered_map<std::string, PublishedSink> publishedSinks;
};

// Every byte other than letters, digits, "-", ".", "_" and "~" as "%" and two upper-case hexadecimal digits.
using client::PercentEncodePathSegment;
// The attach route of a source on the server with this base URL.
std::string PublishedSourceAttachUrl(const std::string& baseUrl, const std::string& sourceId);
// The descriptor route of a sink on the server with this base URL; its connection route adds "/connection".
std::string PublishedSinkUrl(const std::string& baseUrl, const std::string& sinkId);

}  // namespace nuvesta::distributed::runtime::server
