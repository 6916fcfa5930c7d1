#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contracts/descriptors.h"
#include "server/nuvesta_server.h"
#include "server/published/published_sinks.h"
#include "server/published/published_sources.h"
#include "server/server_handlers.h"
#include "server/server_registry.h"
#include "server/server_routes.h"

namespace nuvesta::distributed::runtime::server {
namespace {

web::HttpServerResponse Ok(const Json::Value& body) { return web::HttpServerResponse::Json(200, body); }

// The attach and sink descriptor routes answer every failure alike, a GenericServerException too: 400
// "InvalidEnvelope" with its text.
template <typename Work>
void AnswerEveryFailureAsInvalidEnvelope(const web::HttpResponseCallback& respond, Work&& work) {
  try {
    respond(std::forward<Work>(work)());
  } catch (const std::exception& failure) {
    respond(MakeInvalidEnvelopeResponse(failure.what()));
  }
}

web::HttpServerResponse AnswerSinkConnection(const std::optional<client::SinkConnectionState>& state,
                                             const std::string& sinkId) {
  return state ? Ok(SinkConnectionStateToJson(*state)) : MakeNotFoundResponse("Sink", sinkId);
}

}  // namespace

// Route parameters arrive decoded: the ids are used as they are.
void NuvestaServer::HandleGetSourceAttach(const Request& request, Respond respond, const std::string& sourceId) {
  AnswerEveryFailureAsInvalidEnvelope(respond, [&] {
    contracts::SourceAttachDescriptor source;
    if (!ResolveLocalSourceForRequest(sourceId, *request, source)) {
      return MakeNotFoundResponse("Source", sourceId);
    }
    return Ok(contracts::SourceAttachDescriptorToJson(source));
  });
}

// An unknown source answers 404 before its body is read.
void NuvestaServer::HandlePostSourceAttach(const Request& request, Respond respond, const std::string& sourceId) {
  AnswerEveryFailureAsInvalidEnvelope(respond, [&] {
    contracts::SourceAttachDescriptor source;
    if (!ResolveLocalSourceForRequest(sourceId, *request, source)) {
      return MakeNotFoundResponse("Source", sourceId);
    }
    const std::vector<std::string> paths = ParseSourceAttachRequest(*ReadJsonBody(*request));
    return Ok(contracts::SourceAttachDescriptorToJson(BuildSourceAttachDescriptor(source, paths)));
  });
}

void NuvestaServer::HandleGetSink(const Request& /*request*/, Respond respond, const std::string& sinkId) {
  AnswerEveryFailureAsInvalidEnvelope(respond, [&] {
    std::vector<contracts::SinkDeviceDescriptor> devices;
    if (!FindPublishedSink(sinkId, devices)) {
      return MakeNotFoundResponse("Sink", sinkId);
    }
    return Ok(SinkDescriptorToJson(devices));
  });
}

void NuvestaServer::HandleGetSinkConnection(const Request& /*request*/, Respond respond, const std::string& sinkId) {
  AnswerMappingFailures(respond, [&] { return AnswerSinkConnection(GetSinkConnection(sinkId), sinkId); });
}

// The body is read and checked before the sink is looked up, so a bad body on an unknown sink answers 400.
void NuvestaServer::HandlePutSinkConnection(const Request& request, Respond respond, const std::string& sinkId) {
  RunSinkChange(respond, [this, request, sinkId] {
    const client::SinkConnectionRequest connection = ParseSinkConnectionRequest(*ReadJsonBody(*request));
    return AnswerSinkConnection(ConnectSink(sinkId, connection), sinkId);
  });
}

// A disconnect runs at once, beside the connects that the remote work pool runs: it cancels a connect of the same
// sink that still waits for its peer, and never waits for a free thread.
void NuvestaServer::HandleDeleteSinkConnection(const Request& /*request*/, Respond respond, const std::string& sinkId) {
  AnswerSinkChange(respond, [this, sinkId] { return AnswerSinkConnection(DisconnectSink(sinkId), sinkId); });
}

void NuvestaServer::RunSinkChange(const Respond& respond, std::function<web::HttpServerResponse()> change) {
  const bool taken = remoteWork_.TryPost([respond, change = std::move(change)] {
    const ServerCallbackScope scope;
    AnswerSinkChange(respond, change);
  });
  if (!taken) {
    respond(MakeServerBusyResponse("Too many sink connection changes are in progress; try again later."));
  }
}

void NuvestaServer::AnswerSinkChange(const Respond& respond, const std::function<web::HttpServerResponse()>& change) {
  AnswerMappingFailures(respond, [&] {
    try {
      return change();
    } catch (const SinkChangesStopped&) {
      return MakeServerUnavailableResponse();
    }
  });
}

}  // namespace nuvesta::distributed::runtime::server
