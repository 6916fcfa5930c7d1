#include "client/sink_connection.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "contracts/bindings.h"
#include "contracts/json_helpers.h"
#include "contracts/url_helpers.h"

namespace nuvesta::distributed::runtime::client {
namespace {

using contracts::ReadNonEmptyStringMember;
using contracts::ReadOptionalStringMember;

SinkConnectionStatus ParseSinkConnectionStatus(const std::string& text) {
  static const std::array<std::pair<const char*, SinkConnectionStatus>, 4> kStatuses{{
      {"unbound", SinkConnectionStatus::Unbound},
      {"connecting", SinkConnectionStatus::Connecting},
      {"running", SinkConnectionStatus::Running},
      {"faulted", SinkConnectionStatus::Faulted},
  }};
  for (const auto& [name, status] : kStatuses) {
    if (text == name) {
      return status;
    }
  }
  throw std::invalid_argument(
      "sink connection status must be one of 'unbound', 'connecting', 'running', or 'faulted'");
}

// The server writes an empty URL as null, so absent and null both read as empty; a present text must be
// an absolute URL, and `keep` (a URL helper) checks it and gives what is kept of it.
std::string ReadOptionalUrlMember(const Json::Value& object, const char* key,
                                  std::string (*keep)(const std::string&)) {
  const Json::Value& member = object[key];
  if (member.isNull()) {
    return {};
  }
  if (!member.isString()) {
    throw std::invalid_argument(std::string(key) + " must be a string");
  }
  return keep(member.asString());
}

std::string ReadOptionalCanonicalPath(const Json::Value& object) {
  std::string path = ReadOptionalStringMember(object, "path");
  if (!path.empty() && !contracts::IsCanonicalPath(path)) {
    throw std::invalid_argument("sink connection path '" + path + "' must be a canonical path");
  }
  return path;
}

}  // namespace

std::string SinkConnectionUrl(const std::string& sinkUrl) {
  if (sinkUrl.empty()) {
    throw std::invalid_argument("sinkUrl is required");
  }
  return sinkUrl + "/connection";
}

Json::Value BuildSourceAttachRequest(const std::vector<std::string>& paths) {
  Json::Value body(Json::objectValue);
  Json::Value& list = body["paths"] = Json::Value(Json::arrayValue);
  for (const std::string& path : paths) {
    list.append(path);
  }
  return body;
}

SinkConnectionState ParseSinkConnectionState(const Json::Value& value) {
  if (!value.isObject()) {
    throw std::invalid_argument("sink connection state must be a JSON object");
  }
  SinkConnectionState state;
  state.status = ParseSinkConnectionStatus(ReadNonEmptyStringMember(value, "status"));
  state.sourceAttachUrl = ReadOptionalUrlMember(value, "sourceAttachUrl", contracts::RequireAbsoluteUrl);
  state.path = ReadOptionalCanonicalPath(value);
  state.serverUrl = ReadOptionalUrlMember(value, "serverUrl", contracts::AbsoluteUrlOrigin);
  state.streamName = ReadOptionalStringMember(value, "streamName");
  state.payloadType = ReadNonEmptyStringMember(value, "payloadType");
  state.lastError = ReadOptionalStringMember(value, "lastError");
  state.connectedAtUtc = ReadOptionalStringMember(value, "connectedAtUtc");
  state.lastMessageAtUtc = ReadOptionalStringMember(value, "lastMessageAtUtc");
  return state;
}

}  // namespace nuvesta::distributed::runtime::client
