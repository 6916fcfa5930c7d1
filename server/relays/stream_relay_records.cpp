/*
 * Converts stream relay records between JSON and their structs: it parses the stored relay set and
 * relay upsert bodies, and writes the stored set and the reports of running relays. Parsing checks
 * types and required members and reads only the members named here, so any other member of an
 * object is ignored. Writing the stored set emits the same four members its parser reads, so a set
 * written by StreamRelaySetToJson can be read back by ParseStreamRelaySet.
 */
#include "server/relays/stream_relay_records.h"

#include <stdexcept>

#include "contracts/json_helpers.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::ReadNonEmptyStringMember;
using contracts::ReadOptionalStringMember;

// The switch has no default, so a value outside the three enumerators, such as a cast 0, falls
// through to the throw instead of producing text.
const char* OriginText(StreamRelayOrigin origin) {
  switch (origin) {
    case StreamRelayOrigin::Config:
      return "config";
    case StreamRelayOrigin::Ephemeral:
      return "ephemeral";
    case StreamRelayOrigin::Persistent:
      return "persistent";
  }
  throw std::invalid_argument("unsupported stream relay origin");
}

// Like OriginText, any value other than the three enumerators reaches the throw.
const char* StatusText(StreamRelayStatus status) {
  switch (status) {
    case StreamRelayStatus::Connecting:
      return "connecting";
    case StreamRelayStatus::Running:
      return "running";
    case StreamRelayStatus::Faulted:
      return "faulted";
  }
  throw std::invalid_argument("unsupported stream relay status");
}

// destinationStreamName may be absent. The other three members are read in the order shown, so an
// entry missing several of them reports the first one it fails on.
StreamRelayOptions ParseStoredRelay(const Json::Value& json) {
  if (!json.isObject()) {
    throw std::invalid_argument("stream relay options must be a JSON object");
  }
  StreamRelayOptions relay;
  relay.destinationStreamName = ReadOptionalStringMember(json, "destinationStreamName");
  relay.sourceStreamName = ReadNonEmptyStringMember(json, "sourceStreamName");
  relay.sourceBaseUri = ReadNonEmptyStringMember(json, "sourceBaseUri");
  relay.relayName = ReadNonEmptyStringMember(json, "relayName");
  return relay;
}

}  // namespace

// An empty "relays" array yields an empty set. One bad entry makes the whole set fail, with no
// partial result.
std::vector<StreamRelayOptions> ParseStreamRelaySet(const Json::Value& json) {
  if (!json.isObject() || !json.isMember("relays") || !json["relays"].isArray()) {
    throw std::invalid_argument("stream relay persistent state must contain a JSON array 'relays'");
  }
  std::vector<StreamRelayOptions> relays;
  for (const Json::Value& element : json["relays"]) {
    relays.push_back(ParseStoredRelay(element));
  }
  return relays;
}

// destinationStreamName is written even when it is empty, so every entry carries all four members
// in the stored form.
Json::Value StreamRelaySetToJson(const std::vector<StreamRelayOptions>& relays) {
  Json::Value list(Json::arrayValue);
  for (const StreamRelayOptions& relay : relays) {
    Json::Value entry(Json::objectValue);
    entry["relayName"] = relay.relayName;
    entry["sourceBaseUri"] = relay.sourceBaseUri;
    entry["sourceStreamName"] = relay.sourceStreamName;
    entry["destinationStreamName"] = relay.destinationStreamName;
    list.append(std::move(entry));
  }
  Json::Value set(Json::objectValue);
  set["relays"] = std::move(list);
  return set;
}

// The origin or status text can throw, so a single relay with an unknown value fails the whole
// list built by StreamRelayInfoListToJson.
Json::Value StreamRelayInfoToJson(const StreamRelayInfo& info) {
  Json::Value json(Json::objectValue);
  json["relayName"] = info.relayName;
  json["sourceBaseUri"] = info.sourceBaseUri;
  json["sourceStreamName"] = info.sourceStreamName;
  json["destinationStreamName"] = info.destinationStreamName;
  json["origin"] = OriginText(info.origin);
  json["status"] = StatusText(info.status);
  json["lastError"] = info.lastError;
  json["connectedAtUtc"] = info.connectedAtUtc;
  json["lastMessageAtUtc"] = info.lastMessageAtUtc;
  return json;
}

Json::Value StreamRelayInfoListToJson(const std::vector<StreamRelayInfo>& infos) {
  Json::Value list(Json::arrayValue);
  for (const StreamRelayInfo& info : infos) {
    list.append(StreamRelayInfoToJson(info));
  }
  return list;
}

// "mode" is required in every body. When the request path names the relay, the body's "relayName"
// is never read, so the body may leave it out.
contracts::StreamRelayUpsertRequest ParseStreamRelayUpsertRequest(const Json::Value& json,
                                                                  const std::optional<std::string>& pathRelayName) {
  if (!json.isObject()) {
    throw std::invalid_argument("stream relay upsert request must be a JSON object");
  }
  contracts::StreamRelayUpsertRequest request;
  request.mode = ReadStreamRelayMode(json, "mode");
  request.destinationStreamName = ReadOptionalStringMember(json, "destinationStreamName");
  request.sourceStreamName = ReadNonEmptyStringMember(json, "sourceStreamName");
  request.sourceBaseUri = ReadNonEmptyStringMember(json, "sourceBaseUri");
  request.relayName = pathRelayName ? *pathRelayName : ReadNonEmptyStringMember(json, "relayName");
  return request;
}

// The match is exact and case-sensitive: "Persistent" or " persistent" fails just as an unknown
// word does.
contracts::StreamRelayMode ReadStreamRelayMode(const Json::Value& object, const std::string& key) {
  const std::string text = ReadNonEmptyStringMember(object, key);
  if (text == "ephemeral") {
    return contracts::StreamRelayMode::Ephemeral;
  }
  if (text == "persistent") {
    return contracts::StreamRelayMode::Persistent;
  }
  throw std::invalid_argument(key + " must be 'ephemeral' or 'persistent'");
}

}  // namespace nuvesta::distributed::runtime::server
