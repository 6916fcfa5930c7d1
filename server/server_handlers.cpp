/*
 * Turns the server's HTTP state, stream, inventory and relay requests into runtime calls and JSON
 * answers. Body readers parse a request into a contract envelope and pass the body's name and the
 * route's name to a route check. ReadAsInvalidEnvelope turns their non-server failures into
 * InvalidEnvelope errors. Stream bodies are read by media type: JSON text carries JSON envelopes
 * and the stream frame type carries binary ones, and each path refuses the other payload kind.
 * Handlers do their work inside AnswerMappingFailures or AnswerMappingServerFailures, which answer
 * through the respond callback. A write to the relay set state is routed through the relay
 * manager.
 */
#include "server/server_handlers.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "server/nuvesta_server.h"
#include "server/relays/stream_relay_records.h"
#include "server/server_routes.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::StreamPayloadKind;

// Every failure of a body reader reaches the client as InvalidEnvelope with its own text.
template <typename Read>
auto ReadAsInvalidEnvelope(Read&& read) {
  try {
    return std::forward<Read>(read)();
  } catch (const GenericServerException&) {
    throw;
  } catch (const std::exception& failure) {
    throw GenericServerException(ServerErrorCode::InvalidEnvelope, failure.what());
  }
}

void RequireRouteName(const std::string& name, const char* message) {
  // An empty route segment fails before any body is read, using the caller's message.
  if (name.empty()) {
    throw GenericServerException(ServerErrorCode::InvalidEnvelope, message);
  }
}

// The media type decides how the body is read, and the envelope's payload kind must match it.
contracts::StreamEnvelope ReadStreamTransport(const web::HttpServerRequest& request) {
  // A missing header gives an empty media type, which is read as JSON just like application/json.
  // Any type other than these and the stream frame type is refused, and the message quotes the
  // type.
  const std::string mediaType = web::NormalizeMediaType(request.Header("content-type").value_or(""));
  if (mediaType.empty() || mediaType == "application/json") {
    return ReadJsonTransportEnvelope(*ReadJsonBody(request));
  }
  if (mediaType == kStreamFrameMediaType) {
    return ReadFrameTransportEnvelope(request.Body());
  }
  throw GenericServerException(ServerErrorCode::InvalidEnvelope, "Unsupported stream content type '" + mediaType + "'");
}

web::HttpServerResponse Ok(const Json::Value& body) { return web::HttpServerResponse::Json(200, body); }

bool IsNumberCharacter(char c) {
  // Letters count so that words such as NaN, Infinity or true form one token. Digits, the dot and
  // the signs cover forms like 1.5e-3.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '+' || c == '.';
}

// A number JSON cannot carry: NaN or Infinity written as a number, or one beyond the range of a double (1e309).
bool IsInvalidNumber(std::string_view token) {
  // The minus is stripped only for the word check, so -NaN and -Infinity are caught too.
  // from_chars below still gets the whole token, sign included.
  const std::string_view magnitude = token.starts_with('-') ? token.substr(1) : token;
  if (magnitude == "NaN" || magnitude == "Infinity") {
    return true;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Only a token that from_chars reads to its very end and finds out of range counts. 1e309 gives
  // result_out_of_range with end at the token's end. 1e309x stops early, and true fails with
  // invalid_argument, so neither is reported.
  return error == std::errc::result_out_of_range && end == token.data() + token.size();
}

// The first number of the text, outside its strings, that JSON cannot carry.
std::optional<std::string> FindInvalidNumber(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Strings are skipped so that text inside them, such as a member named "1e999" or "NaN", is
    // never reported.
    if (text[at] == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        // A backslash also steps over the escaped character, so in "a\"b" the escaped quote does
        // not end the string.
        at += text[at] == '\\' ? 1 : 0;
      }
      // Steps over the closing quote. For an unterminated string this moves past the end, which
      // ends the outer loop.
      ++at;
    } else if (IsNumberCharacter(text[at])) {
      // Takes the longest run of number characters as one token. The first invalid token is
      // returned and the scan stops.
      const std::size_t begin = at;
      while (at < text.size() && IsNumberCharacter(text[at])) {
        ++at;
      }
      if (IsInvalidNumber(text.substr(begin, at - begin))) {
        return std::string(text.substr(begin, at - begin));
      }
    } else {
      ++at;
    }
  }
  return std::nullopt;
}

// Why a body did not read as JSON, when the reason is worth telling the client: not UTF-8 (raw, or through its
// escapes), nested too deeply, or a number that JSON cannot carry. Read again only on this failure path.
std::optional<std::string> JsonBodyFailure(const std::string& body) {
  try {
    // Parsed again only to learn why the parse failed. A body that parses here yields no reason.
    contracts::ParseJson(body);
  } catch (const std::invalid_argument& failure) {
    const std::string_view reason = failure.what();
    // The reason is found by comparing the exception text with the parser's known messages. Any
    // other parse failure falls through to the number scan.
    if (reason == contracts::kJsonNotUtf8) {
      return "Request body is not valid UTF-8";
    }
    if (reason == contracts::kJsonNestedTooDeeply) {
      return "Request body is nested too deeply";
    }
    // Only the first offending token is quoted back to the client.
    if (const std::optional<std::string> number = FindInvalidNumber(body)) {
      return "Request body holds a number that is not valid JSON: " + *number;
    }
  }
  // No reason worth telling, so the caller answers with its generic message.
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const Json::Value> ReadJsonBody(const web::HttpServerRequest& request) {
  std::shared_ptr<const Json::Value> body = request.JsonBody();
  // A null body means the request gave no JSON. Only then is the raw body parsed again for a
  // specific reason.
  if (!body) {
    if (const std::optional<std::string> failure = JsonBodyFailure(request.Body())) {
      throw GenericServerException(ServerErrorCode::InvalidEnvelope, *failure);
    }
  }
  // A body that parsed as an array, string or number is refused with the same message as an
  // unreadable body.
  if (!body || !body->isObject()) {
    throw GenericServerException(ServerErrorCode::InvalidEnvelope, "Request body must be a JSON object");
  }
  return body;
}

namespace {

contracts::StreamEnvelope RequireJsonKind(contracts::StreamEnvelope envelope) {
  // Binary envelopes travel only as stream frames, so a JSON body that declares a binary payload
  // is refused here.
  if (envelope.payloadKind != StreamPayloadKind::Json) {
    throw std::invalid_argument("binary stream envelopes must use NVSF transport");
  }
  return envelope;
}

}  // namespace

contracts::StreamEnvelope ReadJsonTransportEnvelope(const Json::Value& json) {
  return RequireJsonKind(contracts::ParseStreamEnvelope(json, StreamPayloadKind::Json));
}

contracts::StreamEnvelope ReadJsonTransportEnvelope(Json::Value&& json) {
  // Hands the JSON on with std::move, so the parser's rvalue overload may take its members over.
  return RequireJsonKind(contracts::ParseStreamEnvelope(std::move(json), StreamPayloadKind::Json));
}

contracts::StreamEnvelope ReadFrameTransportEnvelope(const std::string& frame) {
  // The body bytes are decoded as they are. A frame whose envelope is JSON is refused, so each
  // payload kind has exactly one transport.
  contracts::StreamEnvelope envelope = contracts::DecodeStreamFrame(frame.data(), frame.size());
  if (envelope.payloadKind != StreamPayloadKind::Binary) {
    throw std::invalid_argument("JSON stream envelopes must use JSON transport");
  }
  return envelope;
}

contracts::StateEnvelope ParseStateEnvelopeRequest(const web::HttpServerRequest& request,
                                                   const std::string& routeStateName) {
  return ReadAsInvalidEnvelope([&] {
    // Members are read in this order, so when several are bad the client sees the text of the
    // first reader that fails. The route check runs only after the envelope is built.
    const std::shared_ptr<const Json::Value> body = ReadJsonBody(request);
    std::string timestamp = contracts::ReadOptionalStringMember(*body, "timestamp");
    std::string source = contracts::ReadOptionalStringMember(*body, "source");
    Json::Value payload = contracts::ReadObjectMember(*body, "payload");
    std::string payloadType = contracts::ReadNonEmptyStringMember(*body, "payloadType");
    std::string stateName = contracts::ReadNonEmptyStringMember(*body, "stateName");
    contracts::StateEnvelope envelope(std::move(stateName), std::move(payloadType), std::move(payload),
                                      std::move(source), std::move(timestamp));
    CheckRouteStateName(routeStateName, envelope.stateName);
    return envelope;
  });
}

contracts::StateWriteRequest ParseStateWriteRequest(const web::HttpServerRequest& request,
                                                    const std::string& routeStateName) {
  return ReadAsInvalidEnvelope([&] {
    const std::shared_ptr<const Json::Value> body = ReadJsonBody(request);
    std::string timestamp = contracts::ReadOptionalStringMember(*body, "timestamp");
    std::string source = contracts::ReadOptionalStringMember(*body, "source");
    // Must be a non-negative integer. It is carried in the write request to the state runtime's
    // Write.
    const std::int64_t expectedStateVersion = contracts::ReadNonNegativeIntegerMember(*body, "expectedStateVersion");
    Json::Value payload = contracts::ReadObjectMember(*body, "payload");
    std::string payloadType = contracts::ReadNonEmptyStringMember(*body, "payloadType");
    std::string stateName = contracts::ReadNonEmptyStringMember(*body, "stateName");
    contracts::StateWriteRequest writeRequest(std::move(stateName), std::move(payloadType), std::move(payload),
                                              expectedStateVersion, std::move(source), std::move(timestamp));
    CheckRouteStateName(routeStateName, writeRequest.stateName);
    return writeRequest;
  });
}

contracts::StreamEnvelope ParseStreamPostBody(const web::HttpServerRequest& request,
                                              const std::string& routeStreamName) {
  return ReadAsInvalidEnvelope([&] {
    // Both the transport read and the route check run inside ReadAsInvalidEnvelope, so a frame
    // that fails to decode reaches the client as InvalidEnvelope.
    contracts::StreamEnvelope envelope = ReadStreamTransport(request);
    CheckRouteStreamName(routeStreamName, envelope.streamName);
    return envelope;
  });
}

Json::Value InventoryToJson(const ServerInventory& inventory) {
  // The arrays keep the inventory's order.
  Json::Value states(Json::arrayValue);
  for (const StateListEntry& state : inventory.states) {
    Json::Value entry(Json::objectValue);
    entry["stateName"] = state.stateName;
    entry["payloadType"] = state.payloadType;
    // Written as Json::Int64 so the 64-bit version is not narrowed.
    entry["stateVersion"] = Json::Int64(state.stateVersion);
    states.append(std::move(entry));
  }
  Json::Value streams(Json::arrayValue);
  for (const StreamListEntry& stream : inventory.streams) {
    Json::Value entry(Json::objectValue);
    entry["streamName"] = stream.streamName;
    entry["payloadType"] = stream.payloadType;
    streams.append(std::move(entry));
  }
  Json::Value body(Json::objectValue);
  body["states"] = std::move(states);
  body["streams"] = std::move(streams);
  return body;
}

void NuvestaServer::HandleHealth(const Request& /*request*/, Respond respond) {
  Json::Value body(Json::objectValue);
  body["status"] = "ok";
  // Taken fresh for each request.
  body["timestamp"] = contracts::CurrentUtcTimestamp();
  respond(Ok(body));
}

void NuvestaServer::HandleGetState(const Request& /*request*/, Respond respond, const std::string& stateName) {
  AnswerMappingFailures(respond, [&] {
    RequireRouteName(stateName, "stateName is required");
    // Failures from the state runtime are left to AnswerMappingFailures to answer.
    return Ok(contracts::StateSnapshotToJson(stateRuntime_.Get(stateName), options_.nodeName));
  });
}

// A write of the stored relay set goes through the relay manager, which checks it as it checks relay upserts and
// makes the running persistent relays follow it.
contracts::StateSnapshot NuvestaServer::WriteState(const std::string& stateName, const Json::Value& payload,
                                                   const std::function<contracts::StateSnapshot()>& write) {
  // Any other name writes straight through. For the relay set, the relay manager receives the
  // payload together with the write callback.
  return stateName == kRelaySetStateName ? relays_->WriteStoredRelaySet(payload, write) : write();
}

void NuvestaServer::HandleGetOrInitState(const Request& request, Respond respond, const std::string& stateName) {
  AnswerMappingFailures(respond, [&] {
    RequireRouteName(stateName, "stateName is required");
    // The body is parsed before anything is written, so a malformed request writes nothing.
    const contracts::StateEnvelope envelope = ParseStateEnvelopeRequest(*request, stateName);
    const contracts::StateSnapshot snapshot =
        WriteState(stateName, envelope.payload, [&] { return stateRuntime_.GetOrInit(envelope); });
    return Ok(contracts::StateSnapshotToJson(snapshot, options_.nodeName));
  });
}

void NuvestaServer::HandlePutState(const Request& request, Respond respond, const std::string& stateName) {
  AnswerMappingFailures(respond, [&] {
    RequireRouteName(stateName, "stateName is required");
    const contracts::StateWriteRequest writeRequest = ParseStateWriteRequest(*request, stateName);
    const contracts::StateSnapshot snapshot =
        WriteState(stateName, writeRequest.payload,
                   [&] { return stateRuntime_.Write(writeRequest); });
    return Ok(contracts::StateSnapshotToJson(snapshot, options_.nodeName));
  });
}

void NuvestaServer::HandlePublishStream(const Request& request, Respond respond, const std::string& streamName) {
  AnswerMappingFailures(respond, [&] {
    RequireRouteName(streamName, "streamName is required");
    // Answers 200 with an empty body once Publish returns.
    streamRuntime_.Publish(ParseStreamPostBody(*request, streamName));
    return web::HttpServerResponse(200);
  });
}

void NuvestaServer::HandleInventory(const Request& /*request*/, Respond respond) {
  AnswerMappingFailures(respond, [&] { return Ok(InventoryToJson(CollectInventory())); });
}

void NuvestaServer::HandleListRelays(const Request& /*request*/, Respond respond) {
  AnswerMappingServerFailures(respond, [&] { return Ok(StreamRelayInfoListToJson(relays_->ListRelays())); });
}

void NuvestaServer::HandleGetRelay(const Request& /*request*/, Respond respond, const std::string& relayName) {
  AnswerMappingServerFailures(respond, [&] {
    RequireRouteName(relayName, "relayName is required");
    return Ok(StreamRelayInfoToJson(relays_->GetRelay(relayName)));
  });
}

void NuvestaServer::HandlePutRelay(const Request& request, Respond respond, const std::string& relayName) {
  AnswerMappingServerFailures(respond, [&] {
    RequireRouteName(relayName, "relayName is required");
    const contracts::StreamRelayUpsertRequest upsert =
        ReadAsInvalidEnvelope([&] { return ParseStreamRelayUpsertRequest(*ReadJsonBody(*request), relayName); });
    return Ok(StreamRelayInfoToJson(relays_->UpsertRelay(upsert)));
  });
}

void NuvestaServer::HandleDeleteRelay(const Request& /*request*/, Respond respond, const std::string& relayName) {
  AnswerMappingServerFailures(respond, [&] {
    RequireRouteName(relayName, "relayName is required");
    relays_->DeleteRelay(relayName);
    // Answers 204 with no body once the delete has returned.
    return web::HttpServerResponse(204);
  });
}

}  // namespace nuvesta::distributed::runtime::server
