#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "contracts/state_records.h"
#include "platform/local_networks.h"
#include "server/runtime_options.h"
#include "server/state_runtime.h"
#include "server/stream_relay_records.h"
#include "server/stream_runtime.h"

namespace nuvesta::distributed::runtime::server {

// The stream relays of one server: those of the server's options, those added at run time (by the relay routes
// and by sink connections) and, with durable state storage, the persistent ones kept in the state
// "__nuvesta.relays". Every operation but Start and Stop needs a started manager.
//
// Errors are GenericServerException: RelayNotFound, InvalidEnvelope for a refused relay, Conflict, and the state
// runtime's codes when the relay set is read or written; std::invalid_argument for an empty relay name.
// All members may be called from any thread.
class StreamRelayManager {
 public:
  // Each relay runs a thread and opens a connection of its own, and a server relays a few dozen streams at most; an
  // upsert that would add a relay beyond this is refused (Conflict), so that callers cannot make the server spend
  // its threads and descriptors on relays. Relays of the start-up configuration and the stored set count, but are
  // never refused for it.
  static constexpr std::size_t kMaxStreamRelays = 256;

  // The runtimes outlive the manager. The local network list tells which addresses lead back to this server.
  StreamRelayManager(ServerRuntimeOptions options, ServerStateRuntime& stateRuntime,
                     ServerStreamRuntime& streamRuntime, std::vector<StreamRelayOptions> startupRelays,
                     platform::LocalNetworkLister localNetworks = platform::ListLocalIpv4Networks);
  // Stops every relay.
  ~StreamRelayManager();
  StreamRelayManager(const StreamRelayManager&) = delete;
  StreamRelayManager& operator=(const StreamRelayManager&) = delete;

  // Registers and starts the start-up relays, then the persisted ones; serverBaseUrl is the running server's own
  // ("http://host:port"). Does nothing when started; a refused relay fails the start and starts nothing.
  void Start(const std::string& serverBaseUrl);
  // Stops every relay and forgets them; a later Start begins afresh.
  void Stop();

  StreamRelayInfo GetRelay(const std::string& relayName);
  // Sorted by relay name.
  std::vector<StreamRelayInfo> ListRelays();
  // Creates or replaces a relay, always with a new connection.
  StreamRelayInfo UpsertRelay(const contracts::StreamRelayUpsertRequest& request);
  void DeleteRelay(const std::string& relayName);

  // Refuses, as InvalidEnvelope with the reason, a payload for the stored relay set that the next start could not
  // load: one that does not read, a refused relay, or a name used twice (with the start-up relays too).
  void CheckStoredRelaySet(const Json::Value& payload) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::runtime::server
