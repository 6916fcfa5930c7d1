#include "server/nuvesta_server.h"
#include "server/server_handlers.h"
#include "server/server_routes.h"

// The published source and sink routes until sources and sinks can be published: the registry is always empty, so
// every id is unknown.
namespace nuvesta::distributed::runtime::server {

void NuvestaServer::HandleGetSourceAttach(const Request& /*request*/, Respond respond, const std::string& sourceId) {
  respond(MakeNotFoundResponse("Source", sourceId));
}

void NuvestaServer::HandlePostSourceAttach(const Request& /*request*/, Respond respond, const std::string& sourceId) {
  respond(MakeNotFoundResponse("Source", sourceId));
}

void NuvestaServer::HandleGetSink(const Request& /*request*/, Respond respond, const std::string& sinkId) {
  respond(MakeNotFoundResponse("Sink", sinkId));
}

void NuvestaServer::HandleGetSinkConnection(const Request& /*request*/, Respond respond, const std::string& sinkId) {
  respond(MakeNotFoundResponse("Sink", sinkId));
}

void NuvestaServer::HandlePutSinkConnection(const Request& request, Respond respond, const std::string& sinkId) {
  AnswerMappingFailures(respond, [&] {
    ReadJsonBody(*request);
    return MakeNotFoundResponse("Sink", sinkId);
  });
}

void NuvestaServer::HandleDeleteSinkConnection(const Request& /*request*/, Respond respond,
                                               const std::string& sinkId) {
  respond(MakeNotFoundResponse("Sink", sinkId));
}

}  // namespace nuvesta::distributed::runtime::server
