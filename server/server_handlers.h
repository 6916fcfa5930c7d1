#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "contracts/state_records.h"
#include "contracts/stream_envelope.h"
#include "server/published/server_heartbeat_capabilities.h"
#include "web/server_http.h"

namespace nuvesta::distributed::runtime::server {

inline constexpr const char* kStreamFrameMediaType = "application/vnd.nuvesta.stream";

// The request's JSON body, parsed when its media type is absent or "application/json". Anything but a JSON object
// throws GenericServerException InvalidEnvelope "Request body must be a JSON object".
std::shared_ptr<const Json::Value> ReadJsonBody(const web::HttpServerRequest& request);

// The readers of request bodies. Every failure is a GenericServerException: InvalidEnvelope with the text of the
// first failed check, and a body that names another state or stream than the route is refused.
contracts::StateEnvelope ParseStateEnvelopeRequest(const web::HttpServerRequest& request,
                                                   const std::string& routeStateName);
contracts::StateWriteRequest ParseStateWriteRequest(const web::HttpServerRequest& request,
                                                    const std::string& routeStateName);
// Envelope JSON for an absent or JSON media type, one "NVSF" frame for the stream frame media type; the
// envelope's payload kind must match its transport.
contracts::StreamEnvelope ParseStreamPostBody(const web::HttpServerRequest& request,
                                              const std::string& routeStreamName);

// An envelope that arrived as envelope JSON (a JSON body or a WebSocket text message), or as one "NVSF" frame (a
// stream frame body or a WebSocket binary message). Each transport carries one payload kind only: a mismatch throws
// std::invalid_argument, as do the readers.
contracts::StreamEnvelope ReadJsonTransportEnvelope(const Json::Value& json);
// The same for a value that the caller gives up: the payload is taken out of it, not copied.
contracts::StreamEnvelope ReadJsonTransportEnvelope(Json::Value&& json);
contracts::StreamEnvelope ReadFrameTransportEnvelope(const std::string& frame);

// {"states": [{"stateName", "payloadType", "stateVersion"}...], "streams": [{"streamName", "payloadType"}...]}
Json::Value InventoryToJson(const ServerInventory& inventory);

}  // namespace nuvesta::distributed::runtime::server
