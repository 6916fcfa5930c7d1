#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "server/runtime_options.h"
#include "server/state_runtime.h"
#include "server/stream_relay_records.h"
#include "server/stream_runtime.h"

namespace nuvesta::distributed::runtime::server {

// The relay manager as the server's lifecycle and its relay routes use it. Its failures are GenericServerException
// (RelayNotFound, InvalidEnvelope for a bad name or request body, Conflict, and the state runtime's codes); the
// relay routes answer anything else as a handler failure.
class IServerRelays {
 public:
  virtual ~IServerRelays() = default;

  // Starts the start-up relays and the persisted ones; the base URL is the running server's own.
  virtual void Start(const std::string& serverBaseUrl) = 0;
  // Stops every relay; relays added at run time are forgotten.
  virtual void Stop() = 0;

  // The relay info JSON of every relay, sorted by relay name.
  virtual Json::Value ListRelaysJson() = 0;
  virtual Json::Value GetRelayJson(const std::string& relayName) = 0;
  // Creates or replaces the relay named by the route from a relay upsert request body; answers its relay info JSON.
  virtual Json::Value UpsertRelayJson(const std::string& relayName, const Json::Value& body) = 0;
  virtual void DeleteRelay(const std::string& relayName) = 0;
};

// The relay manager of one server; destroying it stops it. The runtimes outlive it.
std::unique_ptr<IServerRelays> MakeServerRelays(const ServerRuntimeOptions& options, ServerStateRuntime& stateRuntime,
                                                ServerStreamRuntime& streamRuntime,
                                                std::vector<StreamRelayOptions> startupRelays);

}  // namespace nuvesta::distributed::runtime::server
