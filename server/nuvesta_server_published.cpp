/*
 * Forwards the server's published-source and published-sink calls to their owners. Sources go to
 * the free functions over the shared PublishedRegistry, while sinks go to SinkConnections, which
 * also keeps each sink's connection. Only two methods do work of their own:
 * ResolveLocalSourceForRequest derives from the request the base URL that a source without server
 * URL reports, and CurrentAddress reads the listener's host and port under serverMutex_.
 */
#include <utility>

#include "server/nuvesta_server.h"
#include "server/published/published_sources.h"
#include "server/server_routes.h"

namespace nuvesta::distributed::runtime::server {

void NuvestaServer::PublishSource(const std::vector<contracts::SourceBinding>& bindings, const std::string& serverUrl) {
  PublishSourceBindings(published_, bindings, serverUrl);
}

void NuvestaServer::PublishSource(const contracts::SourceBinding& binding, const std::string& serverUrl) {
  // Wraps the single binding in a one-element vector, so it takes the same grouping and publishing
  // path as a list of bindings.
  PublishSource(std::vector<contracts::SourceBinding>{binding}, serverUrl);
}

void NuvestaServer::PublishSourceDescriptor(const std::string& sourceId,
                                            std::vector<contracts::SourceDeviceDescriptor> devices,
                                            const std::string& serverUrl) {
  // The server:: qualification reaches the free function; unqualified, the name would resolve to
  // this member, and the call would not compile.
  server::PublishSourceDescriptor(published_, sourceId, std::move(devices), serverUrl);
}

// Qualified for the same reason: inside the class, the bare name finds this member function.
void NuvestaServer::UnpublishSource(const std::string& sourceId) { server::UnpublishSource(published_, sourceId); }

bool NuvestaServer::FindPublishedSource(const std::string& id, const std::string& requestBaseUrl,
                                        contracts::SourceAttachDescriptor& out) const {
  // Qualified for the same reason as the other calls into published_.
  return server::FindPublishedSource(published_, id, requestBaseUrl, out);
}

bool NuvestaServer::ResolveLocalSourceForRequest(const std::string& id, const web::HttpServerRequest& request,
                                                 contracts::SourceAttachDescriptor& out) const {
  // RequestBaseUrl gets this server's BaseUrl alongside the request; its result becomes the origin
  // that a source published with an empty server URL names.
  return FindPublishedSource(id, RequestBaseUrl(request, BaseUrl()), out);
}

void NuvestaServer::PublishSink(const contracts::SinkBinding& sink) { sinkConnections_.PublishSink(sink); }

void NuvestaServer::UnpublishSink(const std::string& sinkId) { sinkConnections_.UnpublishSink(sinkId); }

bool NuvestaServer::FindPublishedSink(const std::string& id, std::vector<contracts::SinkDeviceDescriptor>& out) const {
  return sinkConnections_.FindPublishedSink(id, out);
}

std::optional<client::SinkConnectionState> NuvestaServer::GetSinkConnection(const std::string& id) {
  return sinkConnections_.GetSinkConnection(id);
}

std::optional<client::SinkConnectionState> NuvestaServer::ConnectSink(const std::string& id,
                                                                      const client::SinkConnectionRequest& request) {
  return sinkConnections_.ConnectSink(id, request);
}

std::optional<client::SinkConnectionState> NuvestaServer::DisconnectSink(const std::string& id) {
  return sinkConnections_.DisconnectSink(id);
}

ServerAddress NuvestaServer::CurrentAddress() const {
  // Taken under serverMutex_ so host and port are read as one pair, never a host from one update
  // with a port from another.
  std::lock_guard lock(serverMutex_);
  return {urlHost_, actualPort_};
}

}  // namespace nuvesta::distributed::runtime::server
