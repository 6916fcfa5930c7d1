#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <json/value.h>

#include "contracts/exceptions.h"
#include "server/runtime/server_limits.h"
#include "web/server_http.h"

namespace nuvesta::distributed::runtime::server {

// "Access-Control-Allow-Origin", "-Methods" and "-Headers", in that order, for every answer of the server.
void AddCorsHeaders(web::HttpServerResponse& response);

// {"error": {"code": code, "message": message}}
Json::Value ServerErrorToJson(const std::string& code, const std::string& message);
// The status and "code" text of a ServerErrorCode; an unknown code is a 500 "PersistenceError".
web::HttpServerResponse MakeServerErrorResponse(std::int32_t code, const std::string& message);
web::HttpServerResponse MakeInvalidEnvelopeResponse(const std::string& message);
// 404 "NotFound": kind ("Source" or "Sink"), the id in single quotes, "does not exist.".
web::HttpServerResponse MakeNotFoundResponse(const std::string& kind, const std::string& id);
// 503 "ServerUnavailable": no server is active in this process.
web::HttpServerResponse MakeServerUnavailableResponse();
// 503 "ServerBusy" with the reason.
web::HttpServerResponse MakeServerBusyResponse(const std::string& message);
// 413 or 429 "LimitExceeded" with the limit's message.
web::HttpServerResponse MakeLimitExceededResponse(const LimitExceeded& refusal);

// Throw GenericServerException InvalidEnvelope when a body names another state or stream than its route.
void CheckRouteStateName(const std::string& routeName, const std::string& bodyName);
void CheckRouteStreamName(const std::string& routeName, const std::string& bodyName);

// "http://" and the request's Host header when it is a host with an optional port; otherwise (a value that is not
// UTF-8, spaces, an unclosed "[", a path) the listening base URL, so that no text of the request lands in the
// descriptors built from it. No Host header throws std::runtime_error.
std::string RequestBaseUrl(const web::HttpServerRequest& request, const std::string& listeningBaseUrl);

// Answers with what the work returns. A GenericServerException answers by its code, a LimitExceeded by its kind,
// any other std::exception as 400 "InvalidEnvelope" with its text.
template <typename Work>
void AnswerMappingFailures(const web::HttpResponseCallback& respond, Work&& work) {
  try {
    respond(std::forward<Work>(work)());
  } catch (const LimitExceeded& refusal) {
    respond(MakeLimitExceededResponse(refusal));
  } catch (const GenericServerException& failure) {
    respond(MakeServerErrorResponse(failure.code, failure.message));
  } catch (const std::exception& failure) {
    respond(MakeInvalidEnvelopeResponse(failure.what()));
  }
}

// Answers with what the work returns; only a GenericServerException or a LimitExceeded is mapped, anything else
// reaches the HTTP host.
template <typename Work>
void AnswerMappingServerFailures(const web::HttpResponseCallback& respond, Work&& work) {
  try {
    respond(std::forward<Work>(work)());
  } catch (const LimitExceeded& refusal) {
    respond(MakeLimitExceededResponse(refusal));
  } catch (const GenericServerException& failure) {
    respond(MakeServerErrorResponse(failure.code, failure.message));
  }
}

}  // namespace nuvesta::distributed::runtime::server
