#include "server/server_websocket_endpoints.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "server/relays/relay_reader.h"
#include "server/runtime/server_limits.h"
#include "server/server_handlers.h"
#include "server/server_registry.h"
#include "server/server_routes.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using web::ServerWebSocketConnectionPtr;
using web::WebSocketMessageType;

constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kServerUnavailable = 1011;
constexpr std::string_view kStateSocketPrefix = "/ws/state/";
constexpr std::string_view kStreamSocketPrefix = "/ws/";

void CloseIfConnected(const ServerWebSocketConnectionPtr& connection, std::uint16_t code, const std::string& reason) {
  if (connection->Connected()) {
    connection->Shutdown(code, reason);
  }
}

// Also closes a socket whose send failed, so that a peer that reads too slowly learns that it missed messages.
void CloseOverloadedSocket(const ServerWebSocketConnectionPtr& connection) {
  CloseIfConnected(connection, kPolicyViolation, "overload");
}

// The name after the socket route's prefix, decoded once, so that a name holding "/" (sent as "%2F") arrives whole.
std::string SocketNameAfterPrefix(const web::HttpServerRequest& request, std::string_view prefix) {
  const std::string_view path = request.EncodedPath();
  return path.size() > prefix.size() ? web::PercentDecode(path.substr(prefix.size())) : std::string();
}

}  // namespace

std::optional<double> ReadMaxRateHz(const web::HttpServerRequest& request) {
  const std::optional<double> maxRateHz = request.QueryParameterAs<double>("maxRateHz");
  // NaN and infinity limit nothing either (no envelope comes sooner than 1/inf after the last).
  if (!maxRateHz || !std::isfinite(*maxRateHz) || !(*maxRateHz > 0)) {
    return std::nullopt;
  }
  return maxRateHz;
}

void NuvestaServer::StateSubscribeWebSocketController::HandleNewConnection(
    const web::HttpServerRequestPtr& upgradeRequest, const ServerWebSocketConnectionPtr& connection) {
  const ServerCallbackScope scope;
  NuvestaServer* server = GetActiveServer();
  if (server == nullptr) {
    CloseIfConnected(connection, kServerUnavailable, "server unavailable");
    return;
  }
  server->HandleStateSubscribeOpen(upgradeRequest, connection);
}

void NuvestaServer::StateSubscribeWebSocketController::HandleNewMessage(const ServerWebSocketConnectionPtr& connection,
                                                                        std::string /*message*/,
                                                                        WebSocketMessageType /*type*/) {
  const ServerCallbackScope scope;
  if (GetActiveServer() != nullptr) {
    CloseIfConnected(connection, kPolicyViolation, "read only channel");
  }
}

void NuvestaServer::StateSubscribeWebSocketController::HandleConnectionClosed(
    const ServerWebSocketConnectionPtr& connection) {
  const ServerCallbackScope scope;
  if (NuvestaServer* server = GetActiveServer()) {
    server->RemoveStateSubscription(connection);
  }
}

void NuvestaServer::StreamWebSocketController::HandleNewConnection(const web::HttpServerRequestPtr& upgradeRequest,
                                                                   const ServerWebSocketConnectionPtr& connection) {
  const ServerCallbackScope scope;
  NuvestaServer* server = GetActiveServer();
  if (server == nullptr) {
    CloseIfConnected(connection, kServerUnavailable, "server unavailable");
    return;
  }
  server->HandleStreamOpen(upgradeRequest, connection);
}

void NuvestaServer::StreamWebSocketController::HandleNewMessage(const ServerWebSocketConnectionPtr& connection,
                                                                std::string message, WebSocketMessageType type) {
  const ServerCallbackScope scope;
  if (NuvestaServer* server = GetActiveServer()) {
    server->HandleStreamMessage(connection, message, type);
  }
}

void NuvestaServer::StreamWebSocketController::HandleConnectionClosed(const ServerWebSocketConnectionPtr& connection) {
  const ServerCallbackScope scope;
  if (NuvestaServer* server = GetActiveServer()) {
    server->RemoveStreamSubscription(connection);
  }
}

void NuvestaServer::HandleStateSubscribeOpen(const Request& request, const ServerWebSocketConnectionPtr& connection) {
  try {
    const std::string stateName = SocketNameAfterPrefix(*request, kStateSocketPrefix);
    if (stateName.empty()) {
      throw GenericServerException(ServerErrorCode::InvalidEnvelope, "stateName is required");
    }
    std::unique_ptr<RuntimeSubscriptionHandle> handle =
        stateRuntime_.Subscribe(stateName, [this, connection](const contracts::StateSnapshot& snapshot) {
          SendStateSnapshotFrame(connection, snapshot);
        });
    std::lock_guard lock(subscriptionMutex_);
    stateSubscriptions_[connection.get()] = StateSubscription{connection, std::move(handle)};
    stateSocketCount_ = stateSubscriptions_.size();
  } catch (const std::exception&) {
    CloseIfConnected(connection, kPolicyViolation, "invalid state subscription");
  }
}

void NuvestaServer::HandleStreamOpen(const Request& request, const ServerWebSocketConnectionPtr& connection) {
  try {
    std::string streamName = SocketNameAfterPrefix(*request, kStreamSocketPrefix);
    if (streamName.empty()) {
      throw GenericServerException(ServerErrorCode::InvalidEnvelope, "streamName is required");
    }
    StreamSubscriptionOptions options;
    options.maxRateHz = ReadMaxRateHz(*request);
    options.onDisconnect = [connection](const StreamSubscriberDisconnect&) { CloseOverloadedSocket(connection); };
    // The handler only queues the shared bytes on the socket, whose bounded queue never waits for the peer.
    options.deliverOnPublishingThread = true;
    StreamHandler send = [this, connection](const PublishedEnvelopePtr& envelope) {
      SendStreamFrame(connection, envelope);
    };
    if (std::optional<RelayHop> relayReader = ReadRelayReader(*request)) {
      send = [this, connection, reader = std::move(*relayReader)](const PublishedEnvelopePtr& envelope) {
        SendRelayStreamFrame(connection, envelope, reader);
      };
    }
    std::unique_ptr<RuntimeSubscriptionHandle> handle =
        streamRuntime_.Subscribe(streamName, std::move(send), std::move(options));
    AddStreamSubscription(connection, std::move(streamName), std::move(handle));
  } catch (const std::exception&) {
    CloseIfConnected(connection, kPolicyViolation, "invalid stream subscription");
  }
}

void NuvestaServer::HandleStreamMessage(const ServerWebSocketConnectionPtr& connection, const std::string& message,
                                        WebSocketMessageType type) {
  try {
    const std::string streamName = FindStreamSubscriptionName(connection);
    contracts::StreamEnvelope envelope = type == WebSocketMessageType::Binary
                                             ? ReadFrameTransportEnvelope(message)
                                             : ReadJsonTransportEnvelope(contracts::ParseJsonObject(message));
    CheckRouteStreamName(streamName, envelope.streamName);
    streamRuntime_.Publish(std::move(envelope));
  } catch (const LimitExceeded& refusal) {
    CloseIfConnected(connection, kPolicyViolation, "limit exceeded: " + refusal.setting);
  } catch (const std::exception&) {
    CloseIfConnected(connection, kPolicyViolation, "invalid envelope");
  }
}

void NuvestaServer::AddStreamSubscription(const ServerWebSocketConnectionPtr& connection, std::string streamName,
                                          std::unique_ptr<RuntimeSubscriptionHandle> handle) {
  std::lock_guard lock(subscriptionMutex_);
  streamSubscriptions_[connection.get()] = StreamSubscription{std::move(streamName), connection, std::move(handle)};
}

std::string NuvestaServer::FindStreamSubscriptionName(const ServerWebSocketConnectionPtr& connection) const {
  std::lock_guard lock(subscriptionMutex_);
  const auto found = streamSubscriptions_.find(connection.get());
  if (found == streamSubscriptions_.end()) {
    throw GenericServerException(ServerErrorCode::InvalidEnvelope, "Unknown stream subscription");
  }
  return found->second.streamName;
}

// The entry's handle ends its runtime subscription while the lock is held, so no delivery for this socket outlives
// its entry.
void NuvestaServer::RemoveStateSubscription(const ServerWebSocketConnectionPtr& connection) {
  std::lock_guard lock(subscriptionMutex_);
  stateSubscriptions_.erase(connection.get());
  stateSocketCount_ = stateSubscriptions_.size();
}

void NuvestaServer::RemoveStreamSubscription(const ServerWebSocketConnectionPtr& connection) {
  std::lock_guard lock(subscriptionMutex_);
  streamSubscriptions_.erase(connection.get());
}

// Runs on the writing thread. A socket that cannot take the version (past its share of the state send budget, or its
// queue full) is closed as overloaded and the send throws, which ends the subscription.
void NuvestaServer::SendStateSnapshotFrame(const ServerWebSocketConnectionPtr& connection,
                                           const contracts::StateSnapshot& snapshot) {
  if (!connection->Connected()) {
    return;
  }
  std::shared_ptr<const std::string> frame = stateFrames_.Encode(snapshot);
  try {
    if (!WithinStateSocketShare(*connection, frame->size())) {
      throw web::WebSocketSendQueueFull("state socket past its share of stateSocketSendBudgetBytes");
    }
    connection->SendText(std::move(frame));
  } catch (const web::WebSocketSendQueueFull&) {
    CloseOverloadedSocket(connection);
    throw;
  }
}

// Every state socket may hold an equal share of the budget; one with nothing queued takes any version, so a reader
// that keeps up is never closed however large the state.
bool NuvestaServer::WithinStateSocketShare(const web::ServerWebSocketConnection& connection,
                                           std::size_t frameBytes) const {
  const std::size_t queued = connection.QueuedSendBytes();
  if (queued == 0) {
    return true;
  }
  const std::size_t share =
      options_.runtime.stateSocketSendBudgetBytes / std::max<std::size_t>(1, stateSocketCount_.load());
  return queued + frameBytes <= share;
}

// Runs on the publishing thread and never waits for the peer. A send that finds the socket's queue full throws,
// which ends the subscription and closes the socket as overloaded.
void NuvestaServer::SendStreamFrame(const ServerWebSocketConnectionPtr& connection,
                                    const PublishedEnvelopePtr& envelope) {
  if (!connection->Connected()) {
    return;
  }
  connection->Send(streamFrames_.Encode(envelope));
}

// The same for a relay reader: with the envelope's trace, and only while the trace lets the envelope go on to where
// the reader publishes it.
void NuvestaServer::SendRelayStreamFrame(const ServerWebSocketConnectionPtr& connection,
                                         const PublishedEnvelopePtr& envelope, const RelayHop& reader) {
  const std::string& serverId = relays_->RelayServerId();
  if (!connection->Connected() ||
      !MayRelayTo(envelope->relayHistory.trace, serverId, envelope->envelope.streamName, reader)) {
    return;
  }
  connection->Send(streamFrames_.EncodeForRelay(envelope, serverId));
}

}  // namespace nuvesta::distributed::runtime::server
