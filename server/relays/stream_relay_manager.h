#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contracts/state_records.h"
#include "platform/local_networks.h"
#include "server/relays/stream_relay_records.h"
#include "server/runtime/runtime_options.h"
#include "server/state/state_runtime.h"
#include "server/streams/stream_runtime.h"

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
  enum class RelayChanger { RelayRoutes, SinkConnections };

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

  // The random id under which this server's relays read from their sources, and under which this server knows
  // relay readers of its own streams that come from itself: see RelayTrace. New for every manager made.
  const std::string& RelayServerId() const;

  // Registers and starts the start-up relays, then the persisted ones; serverBaseUrl is the running server's own
  // ("http://host:port"), listenerIp the address its listener is bound to ("0.0.0.0" or "::" for all interfaces):
  // the relays whose source leads there read from this server. Does nothing when started; a refused relay fails
  // the start and starts nothing.
  void Start(const std::string& serverBaseUrl, const std::string& listenerIp);
  // Stops every relay and forgets them; a later Start begins afresh.
  void Stop();

  StreamRelayInfo GetRelay(const std::string& relayName);
  // Sorted by relay name.
  std::vector<StreamRelayInfo> ListRelays();
  // Creates or replaces a relay, always with a new connection. The relays of sink connections (named with the
  // published-sink prefix) are changed by the sink connections alone: the relay routes could otherwise point a
  // sink at another stream while the sink still reports the source it was connected to.
  StreamRelayInfo UpsertRelay(const contracts::StreamRelayUpsertRequest& request,
                              RelayChanger changer = RelayChanger::RelayRoutes);
  void DeleteRelay(const std::string& relayName, RelayChanger changer = RelayChanger::RelayRoutes);

  // A write of the stored relay set through the state routes: `write` (which writes the payload and returns the
  // state written or found) runs only once the payload reads as a relay set, every stored relay has passed the
  // checks of a relay upsert, each against the relays that keep running and the stored ones before it, and the
  // names are unique: the checks that keep the next start able to load the set. Whatever the write's payload type,
  // and whatever else an entry holds (a "mode", say), only the set's relays count. With durable storage the running
  // persistent relays then follow the set as written: removed ones stop, new or changed ones (re)start, and its
  // version is the one the next relay change writes on; without it the set is only stored, as any state. Refusals
  // are the upsert's GenericServerException, or InvalidEnvelope for a set that does not read.
  contracts::StateSnapshot WriteStoredRelaySet(const Json::Value& payload,
                                               const std::function<contracts::StateSnapshot()>& write);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::runtime::server
