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

#include "client/sink_connection.h"
#include "contracts/bindings.h"
#include "contracts/descriptors.h"
#include "contracts/state_records.h"
#include "contracts/url_helpers.h"
#include "platform/local_networks.h"
#include "server/published_registry.h"
#include "server/stream_relay_manager.h"
#include "server/stream_relay_records.h"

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
    return manager_.UpsertRelay(request);
  }
  void DeleteRelay(const std::string& relayName) override { manager_.DeleteRelay(relayName); }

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
// Ids are taken as they are: route parameters arrive decoded. Connection changes of one sink (connect, disconnect)
// run one at a time (a change waits for the one under way), so the recorded connection always names the source that the sink's relay reads. Lock order:
// a sink's change lock, then the registry mutex, then the relay manager; the registry mutex is never held across
// an attach, a client request, a relay upsert or a relay deletion that may join a worker.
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

  // Ends every wait for another change of the same sink, and refuses changes from now on, so that a server can
  // stop while a change waits on a peer that never answers.
  void StopChanges();

 private:
  // One change slot per sink id, kept while someone holds or waits for it. A wait ends when the slot is free
  // or when changes stop.
  class ChangeLocks {
   public:
    class Hold {
     public:
      // Throws SinkChangesStopped once changes have stopped.
      Hold(ChangeLocks& locks, const std::string& sinkId);
      ~Hold();
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;

     private:
      // Gives the slot up (held: after holding it).
      void Release(bool held);

      ChangeLocks& locks_;
      const std::string sinkId_;
    };

    void Stop();

   private:
    struct Slot {
      bool busy = false;
      std::size_t users = 0;
    };
    std::mutex mutex_;
    std::condition_variable freed_;
    std::unordered_map<std::string, Slot> slots_;
    bool stopped_ = false;
  };

  std::optional<PublishedSink> CopySink(const std::string& id) const;
  bool IsThisServer(const contracts::BaseUriParts& url) const;
  contracts::SourceAttachDescriptor AttachLocal(const contracts::AbsoluteUri& attachUrl,
                                                const client::SinkConnectionRequest& request) const;
  contracts::SourceAttachDescriptor AttachRemote(const contracts::AbsoluteUri& attachUrl,
                                                 const client::SinkConnectionRequest& request) const;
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
