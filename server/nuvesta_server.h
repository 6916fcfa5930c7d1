#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/sink_connection.h"
#include "contracts/bindings.h"
#include "contracts/descriptors.h"
#include "contracts/state_records.h"
#include "contracts/stream_envelope.h"
#include "heartbeats/heartbeat_advertiser.h"
#include "heartbeats/heartbeat_datagram.h"
#include "heartbeats/heartbeat_transport.h"
#include "platform/local_networks.h"
#include "server/published/published_registry.h"
#include "server/published/server_heartbeat_capabilities.h"
#include "server/relays/sink_connections.h"
#include "server/relays/stream_relay_manager.h"
#include "server/runtime/runtime_options.h"
#include "server/runtime/subscription_handle.h"
#include "server/state/state_frame_cache.h"
#include "server/state/state_runtime.h"
#include "server/streams/stream_frame_cache.h"
#include "server/streams/stream_runtime.h"
#include "web/limits.h"
#include "web/server/server_application.h"
#include "web/server/server_handler_pool.h"
#include "web/server_http.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::runtime::server {

// The display name of a server whose options name none.
inline constexpr std::string_view kDefaultNodeName = "nuvesta-server";

struct NuvestaServerOptions {
  // The listener's address; a wildcard ("0.0.0.0", "::", "", "*", "+") listens on all interfaces.
  std::string host = "127.0.0.1";
  // 0 lets the system choose.
  std::uint16_t port = 8080;
  // Display name, and the default source of what the server writes.
  std::string nodeName = std::string(kDefaultNodeName);
  // Whether heartbeats announce the server itself, besides its published sources and sinks.
  bool advertiseServerCapability = true;
  // Network threads; below 1 means the hardware's concurrency.
  std::int32_t threadCount = 1;
  bool tcpNoDelay = false;
  // What clients may make the server hold: connections, and bytes received and queued to send.
  web::ServerCapacity capacity;
  ServerRuntimeOptions runtime;
  std::vector<StreamRelayOptions> relays;
  heartbeats::HeartbeatTransport heartbeatTransport = heartbeats::HeartbeatTransport::Multicast;
  std::uint16_t heartbeatPort = heartbeats::kDefaultHeartbeatPort;
};

// One route that the server answers: the method ("GET", ...; "WS" for a WebSocket upgrade) and the path, with "{1}"
// for the one path segment that names a state, stream, relay, source or sink.
struct ServerRoute {
  std::string method;
  std::string path;
};

// Sets TCP_NODELAY on an accepted socket; negative descriptors are left alone.
void SetTcpNoDelay(int socket);

// The in-process HTTP and WebSocket host of states, streams, relays and published sources and sinks.
//
// A process hosts one server lifetime: one server at a time may run, and once a server has stopped (or failed
// after its listener was up) no server of the process starts again. Start and Stop belong to the owner's thread;
// Stop refuses to run on the server's own threads (a route handler, a WebSocket callback), which it would have to
// wait for.
// Start's failure when the listener cannot be opened: what() is "server listener did not become available", and
// Cause() the system's refusal (EADDRINUSE for a port that another program holds), or no error when the system
// gave none.
class ListenerUnavailableError : public std::runtime_error {
 public:
  explicit ListenerUnavailableError(std::error_code cause);
  std::error_code Cause() const { return cause_; }

 private:
  std::error_code cause_;
};

class NuvestaServer {
 public:
  // The local network list feeds the LAN endpoints that a server on a wildcard host announces.
  explicit NuvestaServer(NuvestaServerOptions options,
                         platform::LocalNetworkLister localNetworks = platform::ListLocalIpv4Networks);
  // Stops the server.
  ~NuvestaServer();

  NuvestaServer(const NuvestaServer&) = delete;
  NuvestaServer& operator=(const NuvestaServer&) = delete;

  // Loads durable states, claims the process's server slot, listens, and starts relays and heartbeats.
  // False when the server already runs. Throws on failure: before the listener is up the slot is given back,
  // afterwards the HTTP host is ended and the process's server lifetime is spent.
  bool Start();
  // Stops heartbeats and relays, closes every WebSocket with 1001 "server stopping" and ends the HTTP host.
  // Does nothing on a server that never ran. Throws std::logic_error on the server's own threads.
  void Stop();

  // "http://", the host of the server's own URLs and its port: before Start the configured ones, afterwards the
  // listener's (so port 0 turns into the port that the system chose).
  std::string BaseUrl() const;

  // Publishes a copy of the envelope; the caller's stays as it was.
  void PublishStream(const contracts::StreamEnvelope& envelope);
  // Publishes the envelope itself, without copying its payload; the one given is left moved from.
  void PublishStream(contracts::StreamEnvelope&& envelope);
  // An in-process reader of the stream. Its handler runs on a delivery thread of its own, or, with
  // options.deliverOnPublishingThread, on the publishing thread without a thread wake: only for a handler that
  // never blocks (it hands the envelope to a bounded queue, or does a few microseconds of work).
  std::unique_ptr<RuntimeSubscriptionHandle> SubscribeStream(
      const std::string& streamName, std::function<void(const contracts::StreamEnvelope&)> handler,
      StreamSubscriptionOptions options);
  // The stream's subscriptions that have not been released: those of its sockets and of SubscribeStream.
  std::size_t StreamSubscriptionCount(const std::string& streamName) const;
  // The open state sockets, which share the state send budget equally.
  std::size_t StateSocketCount() const;

  // Published sources, kept whether the server runs or not. Publishing an id again replaces its entry; failures
  // are std::invalid_argument and leave the registry as it was.
  //
  // Groups the bindings into devices per source id and publishes each source id, in ascending order, with the
  // server URL: the origin that serves the source's streams, or "" for this server as its askers reach it.
  void PublishSource(const std::vector<contracts::SourceBinding>& bindings, const std::string& serverUrl);
  void PublishSource(const contracts::SourceBinding& binding, const std::string& serverUrl);
  void PublishSourceDescriptor(const std::string& sourceId, std::vector<contracts::SourceDeviceDescriptor> devices,
                               const std::string& serverUrl);
  // No error when the id is not published; sinks connected to the source stay connected.
  void UnpublishSource(const std::string& sourceId);
  // The whole attach descriptor; a source without server URL names requestBaseUrl's origin.
  bool FindPublishedSource(const std::string& id, const std::string& requestBaseUrl,
                           contracts::SourceAttachDescriptor& out) const;

  // Published sinks and their connections to sources; see SinkConnections.
  void PublishSink(const contracts::SinkBinding& sink);
  void UnpublishSink(const std::string& sinkId);
  bool FindPublishedSink(const std::string& id, std::vector<contracts::SinkDeviceDescriptor>& out) const;
  std::optional<client::SinkConnectionState> GetSinkConnection(const std::string& id);
  std::optional<client::SinkConnectionState> ConnectSink(const std::string& id,
                                                         const client::SinkConnectionRequest& request);
  std::optional<client::SinkConnectionState> DisconnectSink(const std::string& id);

  // What the next heartbeat announces; throws std::invalid_argument when there is nothing to announce.
  heartbeats::HeartbeatAdvertisement BuildHeartbeatAdvertisement() const;
  ServerInventory CollectInventory();

  // Every route, in the order in which they are registered.
  static std::vector<ServerRoute> Routes();

 private:
  struct HttpRoute;
  struct WebSocketRoute;
  class StateSubscribeWebSocketController;
  class StreamWebSocketController;

  struct StateSubscription {
    web::ServerWebSocketConnectionPtr connection;
    std::unique_ptr<RuntimeSubscriptionHandle> handle;
  };
  struct StreamSubscription {
    std::string streamName;
    web::ServerWebSocketConnectionPtr connection;
    std::unique_ptr<RuntimeSubscriptionHandle> handle;
  };

  using Request = web::HttpServerRequestPtr;
  using Respond = web::HttpResponseCallback;

  // Lifecycle.
  void RunEventLoop();
  void AddListener();
  void StartRelaysAndHeartbeats();
  void RollBackStart(bool listenerAdded);
  void RefuseOwnThreads() const;
  void CloseSubscriptions();
  std::string BaseUrlLocked() const;
  std::vector<AdvertisedEndpoint> AdvertisedEndpointsFor(const std::string& baseUrlHost,
                                                         const std::string& listenerIp) const;
  ServerAddress CurrentAddress() const;
  // FindPublishedSource for the origin that the request's Host header names.
  bool ResolveLocalSourceForRequest(const std::string& id, const web::HttpServerRequest& request,
                                    contracts::SourceAttachDescriptor& out) const;

  // Routes: registered once per process, each forwarding to the active server.
  static void RegisterHandlers();
  static const std::vector<HttpRoute>& HttpRoutes();
  static const std::vector<WebSocketRoute>& WebSocketRoutes();
  static std::optional<web::HttpServerResponse> HandlePreRouting(const web::HttpServerRequest& request);

  // HTTP handlers; each answers through its callback exactly once.
  void HandleHealth(const Request& request, Respond respond);
  void HandleGetState(const Request& request, Respond respond, const std::string& stateName);
  void HandleGetOrInitState(const Request& request, Respond respond, const std::string& stateName);
  void HandlePutState(const Request& request, Respond respond, const std::string& stateName);
  // Runs the write of a state with the payload; see StreamRelayManager::WriteStoredRelaySet for the relay set.
  contracts::StateSnapshot WriteState(const std::string& stateName, const Json::Value& payload,
                                      const std::function<contracts::StateSnapshot()>& write);
  void HandlePublishStream(const Request& request, Respond respond, const std::string& streamName);
  void HandleInventory(const Request& request, Respond respond);
  void HandleListRelays(const Request& request, Respond respond);
  void HandleGetRelay(const Request& request, Respond respond, const std::string& relayName);
  void HandlePutRelay(const Request& request, Respond respond, const std::string& relayName);
  void HandleDeleteRelay(const Request& request, Respond respond, const std::string& relayName);
  void HandleGetSourceAttach(const Request& request, Respond respond, const std::string& sourceId);
  void HandlePostSourceAttach(const Request& request, Respond respond, const std::string& sourceId);
  void HandleGetSink(const Request& request, Respond respond, const std::string& sinkId);
  void HandleGetSinkConnection(const Request& request, Respond respond, const std::string& sinkId);
  void HandlePutSinkConnection(const Request& request, Respond respond, const std::string& sinkId);
  void HandleDeleteSinkConnection(const Request& request, Respond respond, const std::string& sinkId);
  // Runs a sink connection change on the remote work pool and answers with its result, or refuses it at once
  // when that pool has no free thread.
  void RunSinkChange(const Respond& respond, std::function<web::HttpServerResponse()> change);
  // Answers with the change's result, or 503 when sink changes have stopped.
  static void AnswerSinkChange(const Respond& respond, const std::function<web::HttpServerResponse()>& change);

  // WebSocket endpoints.
  void HandleStateSubscribeOpen(const Request& request, const web::ServerWebSocketConnectionPtr& connection);
  void HandleStreamOpen(const Request& request, const web::ServerWebSocketConnectionPtr& connection);
  void HandleStreamMessage(const web::ServerWebSocketConnectionPtr& connection, const std::string& message,
                           web::WebSocketMessageType type);
  void AddStreamSubscription(const web::ServerWebSocketConnectionPtr& connection, std::string streamName,
                             std::unique_ptr<RuntimeSubscriptionHandle> handle);
  std::string FindStreamSubscriptionName(const web::ServerWebSocketConnectionPtr& connection) const;
  void RemoveStateSubscription(const web::ServerWebSocketConnectionPtr& connection);
  void RemoveStreamSubscription(const web::ServerWebSocketConnectionPtr& connection);
  void SendStateSnapshotFrame(const web::ServerWebSocketConnectionPtr& connection,
                              const contracts::StateSnapshot& snapshot);
  bool WithinStateSocketShare(const web::ServerWebSocketConnection& connection, std::size_t frameBytes) const;
  void SendStreamFrame(const web::ServerWebSocketConnectionPtr& connection, const PublishedEnvelopePtr& envelope);
  void SendRelayStreamFrame(const web::ServerWebSocketConnectionPtr& connection, const PublishedEnvelopePtr& envelope,
                            const RelayHop& reader);

  const NuvestaServerOptions options_;
  const platform::LocalNetworkLister localNetworks_;
  ServerStateRuntime stateRuntime_;
  ServerStreamRuntime streamRuntime_;
  std::unique_ptr<StreamRelayManager> relays_;
  // The wire bytes of published envelopes, shared by the stream sockets that send them.
  StreamFrameCache streamFrames_;
  // The same for state versions and the state sockets.
  StateFrameCache stateFrames_;

  bool initialized_ = false;
  bool running_ = false;
  std::thread runThread_;
  std::unique_ptr<heartbeats::HeartbeatAdvertiser> heartbeatAdvertiser_;
  std::string urlHost_;
  std::uint16_t actualPort_ = 0;
  // The listener's own address, empty before the first Start.
  std::string listenerIp_;
  // Guards initialized_, running_, urlHost_, actualPort_ and listenerIp_.
  mutable std::mutex serverMutex_;

  mutable std::mutex subscriptionMutex_;
  std::unordered_map<const web::ServerWebSocketConnection*, StateSubscription> stateSubscriptions_;
  // The size of stateSubscriptions_, read without the lock by the senders of state versions.
  std::atomic<std::size_t> stateSocketCount_{0};
  std::unordered_map<const web::ServerWebSocketConnection*, StreamSubscription> streamSubscriptions_;

  PublishedRegistry published_;
  RelayManagerSinkRelays sinkRelays_;
  SinkConnections sinkConnections_;
  // Work that waits on other servers; stopped, with what runs on it, before the relays and the HTTP host.
  web::HandlerPool remoteWork_{web::limits::kMaxRemoteWorkThreads};
};

}  // namespace nuvesta::distributed::runtime::server
