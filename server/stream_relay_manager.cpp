#include "server/stream_relay_manager.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "contracts/exceptions.h"
#include "contracts/url_helpers.h"
#include "server/relay_base_uri.h"
#include "server/stream_relay_worker.h"

namespace nuvesta::distributed::runtime::server {
namespace {

constexpr const char* kRelaySetSource = "server";
constexpr const char* kPersistentNeedsDurable = "Persistent stream relays require stateStorageMode=durable";

GenericServerException Conflict(const std::string& message) {
  return GenericServerException(ServerErrorCode::Conflict, message);
}

GenericServerException InvalidRelay(const std::string& message) {
  return GenericServerException(ServerErrorCode::InvalidEnvelope, message);
}

void RequireRelayName(const std::string& relayName) {
  if (relayName.empty()) {
    throw std::invalid_argument("relayName is required");
  }
}

// The relay with its checks passed and an empty destination replaced by the source stream.
StreamRelayOptions ValidateRelay(StreamRelayOptions relay) {
  if (relay.relayName.empty()) {
    throw InvalidRelay("stream relay relayName must be a non-empty string");
  }
  if (relay.sourceBaseUri.empty()) {
    throw InvalidRelay("stream relay sourceBaseUri must be a non-empty absolute URI");
  }
  if (relay.sourceStreamName.empty()) {
    throw InvalidRelay("stream relay sourceStreamName must be a non-empty string");
  }
  NormalizeRelayBaseUri(relay.sourceBaseUri);
  if (relay.destinationStreamName.empty()) {
    relay.destinationStreamName = relay.sourceStreamName;
  }
  return relay;
}

// The streams from `from` to `to` along the links (`from` and `to` included), breadth first; empty when `to`
// cannot be reached.
std::vector<std::string> FindStreamPath(const std::unordered_map<std::string, std::vector<std::string>>& links,
                                        const std::string& from, const std::string& to) {
  std::unordered_map<std::string, std::string> reachedFrom{{from, from}};
  std::deque<std::string> frontier{from};
  while (!frontier.empty()) {
    const std::string stream = std::move(frontier.front());
    frontier.pop_front();
    if (stream == to) {
      std::vector<std::string> path{to};
      while (path.back() != from) {
        path.push_back(reachedFrom.at(path.back()));
      }
      return {path.rbegin(), path.rend()};
    }
    const auto next = links.find(stream);
    if (next == links.end()) {
      continue;
    }
    for (const std::string& linked : next->second) {
      if (reachedFrom.emplace(linked, stream).second) {
        frontier.push_back(linked);
      }
    }
  }
  return {};
}

// Checked where a remote caller adds a relay; relays of the start-up configuration and of a stored set that already
// exists meet the same rule when they connect.
void RequireOrdinarySource(const StreamRelayOptions& relay) {
  RequireOrdinaryTargetHost("stream relay sourceBaseUri", NormalizeRelayBaseUri(relay.sourceBaseUri).host);
}

struct RelayRegistration {
  StreamRelayOptions options;
  StreamRelayOrigin origin = StreamRelayOrigin::Ephemeral;
  std::unique_ptr<StreamRelayWorker> worker;
};

using RegistrationPtr = std::unique_ptr<RelayRegistration>;
using RegistrationMap = std::unordered_map<std::string, RegistrationPtr>;

// Asks every worker to end first, so that they all wind down together, then waits for each.
void StopAll(const RegistrationMap& registrations) {
  for (const auto& [name, registration] : registrations) {
    registration->worker->RequestStop();
  }
  for (const auto& [name, registration] : registrations) {
    registration->worker->Stop();
  }
}

}  // namespace

class StreamRelayManager::Impl {
 public:
  Impl(ServerRuntimeOptions options, ServerStateRuntime& stateRuntime, ServerStreamRuntime& streamRuntime,
       std::vector<StreamRelayOptions> startupRelays, platform::LocalNetworkLister localNetworks)
      : options_(std::move(options)),
        stateRuntime_(stateRuntime),
        streamRuntime_(streamRuntime),
        startupRelays_(std::move(startupRelays)),
        localNetworks_(std::move(localNetworks)),
        relaySetVersion_(IsDurable() ? 0 : -1) {}

  void Start(const std::string& serverBaseUrl) {
    std::lock_guard lock(mutex_);
    if (started_) {
      return;
    }
    serverUri_ = NormalizeRelayBaseUri(serverBaseUrl);
    registrations_.clear();
    std::vector<StreamRelayWorker*> workers;
    for (const StreamRelayOptions& relay : startupRelays_) {
      workers.push_back(RegisterAtStart(relay, StreamRelayOrigin::Config, "in startup configuration"));
    }
    for (const StreamRelayOptions& relay : LoadPersistedRelays()) {
      workers.push_back(RegisterAtStart(relay, StreamRelayOrigin::Persistent,
                                        "across startup config and persisted runtime relays"));
    }
    started_ = true;
    for (StreamRelayWorker* worker : workers) {
      worker->Start();
    }
  }

  void Stop() {
    RegistrationMap stopping;
    {
      std::lock_guard lock(mutex_);
      stopping.swap(registrations_);
      serverUri_.reset();
      started_ = false;
    }
    StopAll(stopping);
  }

  StreamRelayInfo GetRelay(const std::string& relayName) {
    RequireRelayName(relayName);
    std::lock_guard lock(mutex_);
    RequireRunning();
    const RelayRegistration& registration = FindRegistration(relayName);
    return registration.worker->Describe(registration.origin);
  }

  std::vector<StreamRelayInfo> ListRelays() {
    std::vector<StreamRelayInfo> infos;
    {
      std::lock_guard lock(mutex_);
      RequireRunning();
      for (const auto& [name, registration] : registrations_) {
        infos.push_back(registration->worker->Describe(registration->origin));
      }
    }
    std::sort(infos.begin(), infos.end(),
              [](const StreamRelayInfo& a, const StreamRelayInfo& b) { return a.relayName < b.relayName; });
    return infos;
  }

  // The new worker starts under the mutex before it is registered, so that a concurrent upsert, delete or stop of
  // the same name always finds a started worker to stop, and a worker that cannot start leaves nothing behind.
  // The replaced worker (or the new one, when the relay set cannot be written) is asked to end at once and
  // joined after the mutex is released.
  StreamRelayInfo UpsertRelay(const contracts::StreamRelayUpsertRequest& request) {
    RegistrationPtr previous;
    RegistrationPtr rejected;
    std::exception_ptr failure;
    StreamRelayInfo info;
    {
      std::lock_guard lock(mutex_);
      RequireRunning();
      StreamRelayOptions relay = ValidateRelay({request.relayName, request.sourceBaseUri, request.sourceStreamName,
                                                request.destinationStreamName});
      RequireOrdinarySource(relay);
      CheckSelfLoop(relay);
      CheckLocalCycle(relay);
      const auto existing = registrations_.find(relay.relayName);
      if (existing != registrations_.end() && existing->second->origin == StreamRelayOrigin::Config) {
        throw Conflict("Relay '" + relay.relayName +
                       "' is managed by startup configuration and cannot be modified at runtime");
      }
      if (existing == registrations_.end() && registrations_.size() >= kMaxStreamRelays) {
        throw Conflict("This server already runs " + std::to_string(registrations_.size()) +
                       " stream relays, the most it runs; delete one before adding relay '" + relay.relayName + "'");
      }
      const bool persistent = request.mode == contracts::StreamRelayMode::Persistent;
      if (persistent && !IsDurable()) {
        throw Conflict(kPersistentNeedsDurable);
      }
      const std::string relayName = relay.relayName;
      RegistrationPtr created = CreateRegistration(
          std::move(relay), persistent ? StreamRelayOrigin::Persistent : StreamRelayOrigin::Ephemeral);
      created->worker->Start();
      info = created->worker->Describe(created->origin);
      try {
        previous = Replace(relayName, created);
      } catch (...) {
        failure = std::current_exception();
        rejected = std::move(created);
        rejected->worker->RequestStop();
      }
      if (previous) {
        previous->worker->RequestStop();
      }
    }
    if (failure) {
      rejected->worker->Stop();
      std::rethrow_exception(failure);
    }
    if (previous) {
      previous->worker->Stop();
    }
    return info;
  }

  void DeleteRelay(const std::string& relayName) {
    RequireRelayName(relayName);
    RegistrationPtr removed;
    {
      std::lock_guard lock(mutex_);
      RequireRunning();
      if (FindRegistration(relayName).origin == StreamRelayOrigin::Config) {
        throw Conflict("Relay '" + relayName +
                       "' is managed by startup configuration and cannot be deleted at runtime");
      }
      RegistrationPtr none;
      removed = Replace(relayName, none);
    }
    removed->worker->Stop();
  }

  void CheckStoredRelaySet(const Json::Value& payload) const {
    std::unordered_set<std::string> names;
    for (const StreamRelayOptions& relay : startupRelays_) {
      names.insert(relay.relayName);
    }
    std::lock_guard lock(mutex_);
    try {
      for (const StreamRelayOptions& stored : ParseStreamRelaySet(payload)) {
        const StreamRelayOptions relay = ValidateRelay(stored);
        RequireOrdinarySource(relay);
        CheckSelfLoop(relay);
        if (!names.insert(relay.relayName).second) {
          throw InvalidRelay("Duplicate stream relay name '" + relay.relayName +
                             "' across startup config and persisted runtime relays");
        }
      }
    } catch (const std::exception& failure) {
      throw InvalidRelay(failure.what());
    }
  }

 private:
  bool IsDurable() const { return options_.stateStorageMode == StateStorageMode::Durable; }

  // Under the mutex.
  void RequireRunning() const {
    if (!started_ || !serverUri_) {
      throw Conflict("stream relay management requires a running server instance");
    }
  }

  // Under the mutex.
  const RelayRegistration& FindRegistration(const std::string& relayName) const {
    const auto found = registrations_.find(relayName);
    if (found == registrations_.end()) {
      throw GenericServerException(ServerErrorCode::RelayNotFound, "Relay '" + relayName + "' does not exist");
    }
    return *found->second;
  }

  RegistrationPtr CreateRegistration(StreamRelayOptions relay, StreamRelayOrigin origin) {
    auto registration = std::make_unique<RelayRegistration>();
    registration->origin = origin;
    registration->worker = std::make_unique<StreamRelayWorker>(
        relay, [&streamRuntime = streamRuntime_](contracts::StreamEnvelope envelope) {
          streamRuntime.Publish(std::move(envelope));
        });
    registration->options = std::move(relay);
    return registration;
  }

  // Under the mutex: puts the registration (none: removes the name), writes the relay set when a persistent relay
  // comes or goes, and returns the registration it replaced. A failed write restores the map as it was, leaves
  // the registration with the caller and rethrows. Ephemeral relays are not part of the stored set, so changing
  // them never depends on its version: a set changed through the state API cannot keep one from being removed.
  RegistrationPtr Replace(const std::string& relayName, RegistrationPtr& registration) {
    RegistrationPtr previous;
    if (const auto found = registrations_.find(relayName); found != registrations_.end()) {
      previous = std::move(found->second);
      registrations_.erase(found);
    }
    const bool touchesStoredSet = IsPersistent(previous) || IsPersistent(registration);
    if (registration) {
      registrations_.emplace(relayName, std::move(registration));
    }
    try {
      if (touchesStoredSet) {
        PersistRelays();
      }
    } catch (...) {
      if (const auto placed = registrations_.find(relayName); placed != registrations_.end()) {
        registration = std::move(placed->second);
        registrations_.erase(placed);
      }
      if (previous) {
        registrations_.emplace(relayName, std::move(previous));
      }
      throw;
    }
    return previous;
  }

  static bool IsPersistent(const RegistrationPtr& registration) {
    return registration && registration->origin == StreamRelayOrigin::Persistent;
  }

  // Under the mutex; returns the new worker, not yet started.
  StreamRelayWorker* RegisterAtStart(const StreamRelayOptions& options, StreamRelayOrigin origin,
                                     const std::string& duplicateScope) {
    StreamRelayOptions relay = ValidateRelay(options);
    CheckSelfLoop(relay);
    if (registrations_.contains(relay.relayName)) {
      throw Conflict("Duplicate stream relay name '" + relay.relayName + "' " + duplicateScope);
    }
    const std::string relayName = relay.relayName;
    RegistrationPtr& slot = registrations_[relayName];
    slot = CreateRegistration(std::move(relay), origin);
    return slot->worker.get();
  }

  // Under the mutex. A relay must not feed its own stream back into itself through this server, whichever name
  // of this server its source uses.
  void CheckSelfLoop(const StreamRelayOptions& relay) const {
    if (relay.destinationStreamName == relay.sourceStreamName && ReadsFromThisServer(relay)) {
      throw Conflict("relay '" + relay.relayName + "' would create an exact self-loop");
    }
  }

  // Under the mutex. The relays that read from this server link its streams, each from its source stream to its
  // destination; one that closed a cycle of such links would send every envelope round it for ever. The relay
  // replaces any relay of its name. Cycles through other servers cannot be seen from here.
  void CheckLocalCycle(const StreamRelayOptions& relay) const {
    if (!ReadsFromThisServer(relay)) {
      return;
    }
    std::unordered_map<std::string, std::vector<std::string>> links;
    for (const auto& [name, registration] : registrations_) {
      if (name != relay.relayName && ReadsFromThisServer(registration->options)) {
        links[registration->options.sourceStreamName].push_back(registration->options.destinationStreamName);
      }
    }
    const std::vector<std::string> path = FindStreamPath(links, relay.destinationStreamName, relay.sourceStreamName);
    if (!path.empty()) {
      std::string cycle = relay.sourceStreamName;
      for (const std::string& stream : path) {
        cycle += " -> " + stream;
      }
      throw Conflict("relay '" + relay.relayName + "' would close the relay cycle " + cycle + " on this server");
    }
  }

  bool ReadsFromThisServer(const StreamRelayOptions& relay) const {
    if (!serverUri_) {
      return false;
    }
    const NormalizedRelayUri source = NormalizeRelayBaseUri(relay.sourceBaseUri);
    return source.comparableBaseUri == serverUri_->comparableBaseUri || ReachesThisServer(source);
  }

  // A server whose own URL names a loopback host may listen on all interfaces, so then every loopback, wildcard
  // and local interface address at its port leads back to it.
  bool ReachesThisServer(const NormalizedRelayUri& source) const {
    const NormalizedRelayUri& server = *serverUri_;
    if (source.port != server.port || source.path != server.path || source.secure != server.secure) {
      return false;
    }
    if (source.host == server.host) {
      return true;
    }
    if (!contracts::IsLoopbackHost(server.host)) {
      return false;
    }
    return contracts::IsLoopbackHost(source.host) || contracts::IsWildcardAddress(source.host) ||
           IsLocalInterfaceAddress(source.host);
  }

  bool IsLocalInterfaceAddress(const std::string& host) const {
    const std::vector<platform::LocalIpv4Network> networks = localNetworks_();
    return std::any_of(networks.begin(), networks.end(),
                       [&](const platform::LocalIpv4Network& network) { return network.address == host; });
  }

  // Under the mutex; calls into the state runtime.
  std::vector<StreamRelayOptions> LoadPersistedRelays() {
    if (!IsDurable()) {
      relaySetVersion_ = -1;
      return {};
    }
    const contracts::StateSnapshot relaySet = stateRuntime_.GetOrInit(contracts::StateEnvelope(
        kRelaySetStateName, kRelaySetPayloadType, StreamRelaySetToJson({}), kRelaySetSource, ""));
    relaySetVersion_ = relaySet.stateVersion;
    return ParseStreamRelaySet(relaySet.payload);
  }

  // Under the mutex; calls into the state runtime. An unchanged set keeps its version.
  void PersistRelays() {
    std::vector<StreamRelayOptions> persistent;
    for (const auto& [name, registration] : registrations_) {
      if (registration->origin == StreamRelayOrigin::Persistent) {
        persistent.push_back(registration->options);
      }
    }
    if (!IsDurable()) {
      if (!persistent.empty()) {
        throw Conflict(kPersistentNeedsDurable);
      }
      return;
    }
    std::sort(persistent.begin(), persistent.end(),
              [](const StreamRelayOptions& a, const StreamRelayOptions& b) { return a.relayName < b.relayName; });
    const contracts::StateSnapshot written = stateRuntime_.Write(
        contracts::StateWriteRequest(kRelaySetStateName, kRelaySetPayloadType, StreamRelaySetToJson(persistent),
                                     relaySetVersion_, kRelaySetSource, ""));
    relaySetVersion_ = written.stateVersion;
  }

  const ServerRuntimeOptions options_;
  ServerStateRuntime& stateRuntime_;
  ServerStreamRuntime& streamRuntime_;
  const std::vector<StreamRelayOptions> startupRelays_;
  const platform::LocalNetworkLister localNetworks_;

  // Guards the members below. Lock order: this mutex, then the state runtime's (the relay set is read and written
  // under it) or a worker's (to describe it); never the reverse. Workers are joined only after it is released,
  // so a worker that publishes or reconnects never waits for the manager.
  mutable std::mutex mutex_;
  RegistrationMap registrations_;
  // The running server's own base URL; none while stopped.
  std::optional<NormalizedRelayUri> serverUri_;
  bool started_ = false;
  // The version of the relay set last read or written; -1 without durable storage.
  std::int64_t relaySetVersion_;
};

StreamRelayManager::StreamRelayManager(ServerRuntimeOptions options, ServerStateRuntime& stateRuntime,
                                       ServerStreamRuntime& streamRuntime,
                                       std::vector<StreamRelayOptions> startupRelays,
                                       platform::LocalNetworkLister localNetworks)
    : impl_(std::make_unique<Impl>(std::move(options), stateRuntime, streamRuntime, std::move(startupRelays),
                                   std::move(localNetworks))) {}

StreamRelayManager::~StreamRelayManager() { Stop(); }

void StreamRelayManager::Start(const std::string& serverBaseUrl) { impl_->Start(serverBaseUrl); }

void StreamRelayManager::Stop() { impl_->Stop(); }

StreamRelayInfo StreamRelayManager::GetRelay(const std::string& relayName) { return impl_->GetRelay(relayName); }

std::vector<StreamRelayInfo> StreamRelayManager::ListRelays() { return impl_->ListRelays(); }

StreamRelayInfo StreamRelayManager::UpsertRelay(const contracts::StreamRelayUpsertRequest& request) {
  return impl_->UpsertRelay(request);
}

void StreamRelayManager::DeleteRelay(const std::string& relayName) { impl_->DeleteRelay(relayName); }

void StreamRelayManager::CheckStoredRelaySet(const Json::Value& payload) const { impl_->CheckStoredRelaySet(payload); }

}  // namespace nuvesta::distributed::runtime::server
