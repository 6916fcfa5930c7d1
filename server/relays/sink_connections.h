#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/nuvesta_client.h"
#include "client/sink_connection.h"
#include "contracts/bindings.h"
#include "contracts/descriptors.h"
#include "contracts/state_records.h"
#include "contracts/url_helpers.h"
#include "platform/local_networks.h"
#include "server/published/published_registry.h"
#include "server/relays/stream_relay_manager.h"
#include "server/relays/stream_relay_records.h"

namespace nuvesta::distributed::runtime::server {

// The relay operations that sink connections use, with the relay manager's errors (GenericServerException).
class ISinkRelays {
 public:
  virtual ~ISinkRelays() = default;

  virtual StreamRelayInfo GetRelay(const std::string& relayName) = 0;
  virtual StreamRelayInfo UpsertRelay(const contracts::StreamRelayUpsertRequest& request) = 0;
  virtual void DeleteRelay(const std::string& relayName) = 0;
};

// The server's relay manager as sink connections use it.
class RelayManagerSinkRelays final : public ISinkRelays {
 public:
  explicit RelayManagerSinkRelays(StreamRelayManager& manager) : manager_(manager) {}

  StreamRelayInfo GetRelay(const std::string& relayName) override { return manager_.GetRelay(relayName); }
  StreamRelayInfo UpsertRelay(const contracts::StreamRelayUpsertRequest& request) override {
    return manager_.UpsertRelay(request, StreamRelayManager::RelayChanger::SinkConnections);
  }
  void DeleteRelay(const std::string& relayName) override {
    manager_.DeleteRelay(relayName, StreamRelayManager::RelayChanger::SinkConnections);
  }

 private:
  StreamRelayManager& manager_;
};

// Where the server can be reached right now: the host of its own URLs and its port.
struct ServerAddress {
  std::string urlHost;
  std::uint16_t actualPort = 0;
};

// What sink connections need to know of the server that hosts them.
struct SinkConnectionHost {
  // The listener host from the server's options.
  std::string configuredHost;
  // The client name of remote attach requests.
  std::string nodeName;
  // Read on every connection: the address changes when the server starts.
  std::function<ServerAddress()> currentAddress;
  platform::LocalNetworkLister localNetworks = platform::ListLocalIpv4Networks;
  std::int64_t attachTimeoutMs = 10000;
};

// A sink connection change refused because the server is stopping.
class SinkChangesStopped : public std::runtime_error {
 public:
  SinkChangesStopped() : std::runtime_error("sink connection changes have stopped") {}
};

// The published sinks of one server and their connections to sources, which relays carry.
//
// Ids are taken as they are: route parameters arrive decoded. A connection change of a sink (connect, disconnect)
// supersedes every earlier change of that sink: an attach still waiting for its peer is cancelled, and a superseded
// change records nothing, so a disconnect never waits for a connect that is still trying and the latest change
// holds. The relay and the record of one sink change together, one change at a time, so the recorded connection
// always names the source that the sink's relay reads. Lock order: a sink's change slot, then the registry mutex,
// then the relay manager; the registry mutex is never held across an attach, a client request, a relay upsert or
// a relay deletion that may join a worker.
class SinkConnections {
 public:
  // The registry and the relays outlive this object.
  SinkConnections(PublishedRegistry& registry, ISinkRelays& relays, SinkConnectionHost host);

  // Registers or replaces a sink, which is then unbound; the relay of a replaced connection is deleted.
  // Throws std::invalid_argument.
  void PublishSink(const contracts::SinkBinding& sink);
  // Removes a sink and deletes its relay; no error when the id is not published.
  void UnpublishSink(const std::string& sinkId);

  bool FindPublishedSink(const std::string& id, std::vector<contracts::SinkDeviceDescriptor>& out) const;

  // Each of these answers nothing when the sink is not published.
  std::optional<client::SinkConnectionState> GetSinkConnection(const std::string& id);
  // Checks the source value, locally or through a client, and makes the relay that feeds the sink. Throws
  // GenericServerException (InvalidEnvelope, Conflict, or the relay manager's) and std::invalid_argument for an
  // attach URL that cannot be used.
  std::optional<client::SinkConnectionState> ConnectSink(const std::string& id,
                                                         const client::SinkConnectionRequest& request);
  std::optional<client::SinkConnectionState> DisconnectSink(const std::string& id);

  // Cancels every attach under way and ends every wait for another change of the same sink, and refuses changes
  // from now on, so that a server can stop at once while changes wait on peers that never answer.
  void StopChanges();

 private:
  // The changes of each sink, kept while a change of it is under way.
  class ChangeLocks {
   public:
    // One connection change, from before its attach until it has recorded its outcome.
    class Change {
     public:
      // Supersedes the sink's earlier changes and cancels an attach of theirs that is under way. Throws
      // SinkChangesStopped once changes have stopped.
      Change(ChangeLocks& locks, const std::string& sinkId);
      ~Change();
      Change(const Change&) = delete;
      Change& operator=(const Change&) = delete;

      // The client that the attach waits on, until AttachEnded: a later change or a stop cancels its requests
      // (at once when either came first).
      void Attaching(const client::NuvestaClient& client);
      void AttachEnded();
      // Waits until no other change of the sink records (the wait ends with SinkChangesStopped on a stop), then
      // holds the sink for this one until the change ends. False, holding nothing, when a later change began.
      bool Commit();
      // Whether a later change of the sink began.
      bool Superseded() const;
      const std::string& SinkId() const { return sinkId_; }

     private:
      ChangeLocks& locks_;
      const std::string sinkId_;
      std::uint64_t generation_ = 0;
      bool committing_ = false;
    };

    void Stop();
    bool Stopped() const;

   private:
    struct Slot {
      // The latest change to begin.
      std::uint64_t latest = 0;
      bool committing = false;
      std::size_t changes = 0;
      const client::NuvestaClient* attaching = nullptr;
    };
    mutable std::mutex mutex_;
    std::condition_variable committed_;
    std::unordered_map<std::string, Slot> slots_;
    std::uint64_t nextGeneration_ = 0;
    bool stopped_ = false;
  };

  std::optional<PublishedSink> CopySink(const std::string& id) const;
  bool IsThisServer(const contracts::BaseUriParts& url) const;
  contracts::SourceAttachDescriptor AttachLocal(const contracts::AbsoluteUri& attachUrl,
                                                const client::SinkConnectionRequest& request) const;
  contracts::SourceAttachDescriptor AttachRemote(const contracts::AbsoluteUri& attachUrl,
                                                 const client::SinkConnectionRequest& request,
                                                 ChangeLocks::Change& change) const;
  void RequireUsableStreamServer(const std::string& sinkId, const PublishedSink& sink,
                                 const client::SinkConnectionRequest& request, const std::string& serverUrl,
                                 const contracts::SourceValueDescriptor& value) const;
  std::optional<client::SinkConnectionState> StoreConnection(const std::string& sinkId,
                                                             const client::SinkConnectionRequest& request,
                                                             const std::string& serverUrl,
                                                             const contracts::SourceValueDescriptor& value,
                                                             const std::string& relayName);
  // Under the registry mutex.
  client::SinkConnectionState DescribeSinkConnection(const PublishedSink& sink);
  // A relay that is already gone, or relays that are not running, are no error here.
  void DeleteReplacedRelay(const std::string& relayName);

  PublishedRegistry& registry_;
  ISinkRelays& relays_;
  const SinkConnectionHost host_;
  ChangeLocks changeLocks_;
};

}  // namespace nuvesta::distributed::runtime::server
