#include "server/relays/stream_relay_manager.h"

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
#include "server/published/published_sinks.h"
#include "server/relays/relay_base_uri.h"
#include "server/relays/relay_origin_window.h"
#include "server/relays/relay_reader.h"
#include "server/relays/stream_relay_worker.h"
#include "web/logger.h"
#include "web/target_address.h"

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

// Checked where a remote caller adds a relay, on the host as written and on every address it resolves to, so that
// no spelling of a refused address passes; relays of the start-up configuration meet the same rule when they
// connect.
void RequireOrdinarySource(const StreamRelayOptions& relay, const std::vector<std::string>& sourceAddresses) {
  RequireOrdinaryTargetAddresses("stream relay sourceBaseUri", NormalizeRelayBaseUri(relay.sourceBaseUri).host,
                                 sourceAddresses);
}

GenericServerException TooManyRelays(std::size_t running, const std::string& relayName) {
  return Conflict("This server already runs " + std::to_string(running) +
                  " stream relays, the most it runs; delete one before adding relay '" + relayName + "'");
}

// The relays of sink connections change only with their sinks.
void RequireChangeableBy(StreamRelayManager::RelayChanger changer, const std::string& relayName,
                         const std::string& change) {
  if (changer == StreamRelayManager::RelayChanger::RelayRoutes && relayName.starts_with(kPublishedSinkRelayPrefix)) {
    throw Conflict("Relay '" + relayName + "' is managed by a sink connection and cannot be " + change +
                   " through the relay routes");
  }
}

// Where a relay's source leads: its host resolved as the relay's client resolves it, so that every spelling of an
// address counts as that address. Nothing when the source base URI does not read (the checks refuse it) or its
// host does not resolve.
std::vector<std::string> ResolveSource(const std::string& sourceBaseUri) {
  NormalizedRelayUri source;
  try {
    source = NormalizeRelayBaseUri(sourceBaseUri);
  } catch (const GenericServerException&) {
    return {};
  }
  return source.port == 0 ? std::vector<std::string>() : web::ResolveTargetAddresses(source.host, source.port);
}

// The resolved addresses of each source base URI of the relays, each resolved once.
using SourceAddresses = std::unordered_map<std::string, std::vector<std::string>>;

const std::vector<std::string>& AddressesOf(const SourceAddresses& sources, const std::string& sourceBaseUri) {
  static const std::vector<std::string> kNone;
  const auto found = sources.find(sourceBaseUri);
  return found == sources.end() ? kNone : found->second;
}

SourceAddresses ResolveSources(const std::vector<StreamRelayOptions>& relays) {
  SourceAddresses addresses;
  for (const StreamRelayOptions& relay : relays) {
    if (!addresses.contains(relay.sourceBaseUri)) {
      addresses.emplace(relay.sourceBaseUri, ResolveSource(relay.sourceBaseUri));
    }
  }
  return addresses;
}

// The stored relay set, each relay checked alone, every name once.
std::vector<StreamRelayOptions> ReadStoredRelays(const Json::Value& payload) {
  std::vector<StreamRelayOptions> stored;
  try {
    stored = ParseStreamRelaySet(payload);
  } catch (const std::invalid_argument& failure) {
    throw InvalidRelay(failure.what());
  }
  std::unordered_set<std::string> names;
  for (StreamRelayOptions& relay : stored) {
    relay = ValidateRelay(std::move(relay));
    if (!names.insert(relay.relayName).second) {
      throw InvalidRelay("Duplicate stream relay name '" + relay.relayName +
                         "' across startup config and persisted runtime relays");
    }
  }
  return stored;
}

// From each stream of this server, the streams that relays copy it into.
using StreamLinks = std::unordered_map<std::string, std::vector<std::string>>;

struct RelayRegistration {
  StreamRelayOptions options;
  StreamRelayOrigin origin = StreamRelayOrigin::Ephemeral;
  std::unique_ptr<StreamRelayWorker> worker;
  // The source is this server: the relay copies one of its streams into another.
  bool readsFromThisServer = false;
  // A stored relay that failed a check at start: listed with the reason, never started.
  bool refused = false;
};

using RegistrationPtr = std::unique_ptr<RelayRegistration>;
using RegistrationMap = std::unordered_map<std::string, RegistrationPtr>;

// Asks every worker to end first, so that they all wind down together, then waits for each.
void StopAll(const std::vector<RegistrationPtr>& registrations) {
  for (const RegistrationPtr& registration : registrations) {
    registration->worker->RequestStop();
  }
  for (const RegistrationPtr& registration : registrations) {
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

  const std::string& RelayServerId() const { return relayServerId_; }

  // A start-up relay that fails a check fails the start: the configuration is the operator's own. A stored relay
  // that fails one (the set was written by an older server, or the server now listens where a stored relay
  // reads) is skipped with the reason, so that the server still starts and the relay can be mended or deleted.
  void Start(const std::string& serverBaseUrl, const std::string& listenerIp) {
    const NormalizedRelayUri serverUri = NormalizeRelayBaseUri(serverBaseUrl);
    const std::string listenerAddress = CanonicalListenerAddress(listenerIp, serverUri.port);
    const SourceAddresses startupSources = ResolveSources(startupRelays_);
    std::lock_guard lock(mutex_);
    if (started_) {
      return;
    }
    serverUri_ = serverUri;
    listenerAddress_ = listenerAddress;
    registrations_.clear();
    std::vector<StreamRelayWorker*> workers;
    for (const StreamRelayOptions& relay : startupRelays_) {
      workers.push_back(RegisterStartupRelay(relay, AddressesOf(startupSources, relay.sourceBaseUri)));
    }
    const std::vector<StreamRelayOptions> stored = ParseStreamRelaySet(LoadPersistedRelaySet());
    const SourceAddresses storedSources = ResolveSources(stored);
    for (const StreamRelayOptions& relay : stored) {
      if (StreamRelayWorker* worker = RegisterStoredRelay(relay, AddressesOf(storedSources, relay.sourceBaseUri))) {
        workers.push_back(worker);
      }
    }
    started_ = true;
    for (StreamRelayWorker* worker : workers) {
      worker->Start();
    }
  }

  void Stop() {
    std::vector<RegistrationPtr> stopping;
    {
      std::lock_guard lock(mutex_);
      for (auto& [name, registration] : registrations_) {
        stopping.push_back(std::move(registration));
      }
      registrations_.clear();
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

  // The source is resolved before the mutex is taken: a slow resolver holds this caller alone.
  // The new worker starts under the mutex before it is registered, so that a concurrent upsert, delete or stop of
  // the same name always finds a started worker to stop, and a worker that cannot start leaves nothing behind.
  // The replaced worker (or the new one, when the relay set cannot be written) is asked to end at once and
  // joined after the mutex is released.
  StreamRelayInfo UpsertRelay(const contracts::StreamRelayUpsertRequest& request, RelayChanger changer) {
    const std::vector<std::string> sourceAddresses = ResolveSource(request.sourceBaseUri);
    RegistrationPtr previous;
    RegistrationPtr rejected;
    std::exception_ptr failure;
    StreamRelayInfo info;
    {
      std::lock_guard lock(mutex_);
      RequireRunning();
      StreamRelayOptions relay = ValidateRelay({request.relayName, request.sourceBaseUri, request.sourceStreamName,
                                                request.destinationStreamName});
      RequireChangeableBy(changer, relay.relayName, "modified");
      const bool readsFromThisServer = ReadsFromThisServer(relay, sourceAddresses);
      const std::size_t others = registrations_.size() - registrations_.count(relay.relayName);
      CheckAddedRelay(relay, sourceAddresses, readsFromThisServer, LinksOfRunningRelays({relay.relayName}), others);
      const bool persistent = request.mode == contracts::StreamRelayMode::Persistent;
      if (persistent && !IsDurable()) {
        throw Conflict(kPersistentNeedsDurable);
      }
      const std::string relayName = relay.relayName;
      RegistrationPtr created =
          CreateRegistration(std::move(relay), persistent ? StreamRelayOrigin::Persistent : StreamRelayOrigin::Ephemeral,
                             readsFromThisServer);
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

  void DeleteRelay(const std::string& relayName, RelayChanger changer) {
    RequireRelayName(relayName);
    RegistrationPtr removed;
    {
      std::lock_guard lock(mutex_);
      RequireRunning();
      RequireChangeableBy(changer, relayName, "deleted");
      if (FindRegistration(relayName).origin == StreamRelayOrigin::Config) {
        throw Conflict("Relay '" + relayName +
                       "' is managed by startup configuration and cannot be deleted at runtime");
      }
      RegistrationPtr none;
      removed = Replace(relayName, none);
    }
    removed->worker->Stop();
  }

  contracts::StateSnapshot WriteStoredRelaySet(const Json::Value& payload,
                                               const std::function<contracts::StateSnapshot()>& write) {
    const std::vector<StreamRelayOptions> stored = ReadStoredRelays(payload);
    if (stored.size() > kMaxStreamRelays) {
      throw TooManyRelays(kMaxStreamRelays, stored[kMaxStreamRelays].relayName);
    }
    const SourceAddresses sources = ResolveSources(stored);
    std::vector<RegistrationPtr> retired;
    std::optional<contracts::StateSnapshot> written;
    {
      std::lock_guard lock(mutex_);
      CheckStoredRelays(stored, sources);
      written = write();
      if (started_ && IsDurable() && written->stateVersion != relaySetVersion_) {
        FollowStoredRelays(*written, sources, retired);
      }
    }
    StopAll(retired);
    return std::move(*written);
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

  RegistrationPtr CreateRegistration(StreamRelayOptions relay, StreamRelayOrigin origin, bool readsFromThisServer) {
    auto registration = std::make_unique<RelayRegistration>();
    registration->origin = origin;
    registration->readsFromThisServer = readsFromThisServer;
    // Relays that publish into one stream share its window: an envelope that reaches it by several paths (a mesh
    // of relays across servers, or a diamond) is published there once.
    registration->worker = std::make_unique<StreamRelayWorker>(
        relay, relayServerId_,
        [&streamRuntime = streamRuntime_, window = originWindows_.For(relay.destinationStreamName)](
            contracts::StreamEnvelope envelope, RelayHistory history) {
          if (window->Admit(history)) {
            streamRuntime.Publish(std::move(envelope), std::move(history));
          }
        });
    registration->options = std::move(relay);
    return registration;
  }

  // Under the mutex: puts the registration (none: removes the name), writes the relay set when a persistent relay
  // comes or goes, and returns the registration it replaced. A failed write restores the map as it was, leaves
  // the registration with the caller and rethrows. Ephemeral relays are not part of the stored set, so changing
  // them never depends on its version.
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
  StreamRelayWorker* RegisterStartupRelay(const StreamRelayOptions& options,
                                          const std::vector<std::string>& sourceAddresses) {
    StreamRelayOptions relay = ValidateRelay(options);
    const bool readsFromThisServer = ReadsFromThisServer(relay, sourceAddresses);
    CheckSelfLoop(relay, readsFromThisServer);
    if (registrations_.contains(relay.relayName)) {
      throw Conflict("Duplicate stream relay name '" + relay.relayName + "' in startup configuration");
    }
    const std::string relayName = relay.relayName;
    RegistrationPtr& slot = registrations_[relayName];
    slot = CreateRegistration(std::move(relay), StreamRelayOrigin::Config, readsFromThisServer);
    return slot->worker.get();
  }

  // Under the mutex; returns the new worker, not yet started, or nothing for a relay that a check refused: that
  // one is registered unstarted with the reason as its last error, and logged. A name that is taken already
  // cannot be listed, so that relay is only logged, and left out when the set is written next.
  StreamRelayWorker* RegisterStoredRelay(const StreamRelayOptions& stored,
                                         const std::vector<std::string>& sourceAddresses) {
    if (registrations_.contains(stored.relayName)) {
      LogSkippedStoredRelay(stored.relayName, "Duplicate stream relay name '" + stored.relayName +
                                                  "' across startup config and persisted runtime relays");
      return nullptr;
    }
    StreamRelayOptions relay = stored;
    if (relay.destinationStreamName.empty()) {
      relay.destinationStreamName = relay.sourceStreamName;
    }
    bool readsFromThisServer = false;
    std::string refusal;
    try {
      relay = ValidateRelay(stored);
      RequireChangeableBy(RelayChanger::RelayRoutes, relay.relayName, "modified");
      readsFromThisServer = ReadsFromThisServer(relay, sourceAddresses);
      CheckAddedRelay(relay, sourceAddresses, readsFromThisServer, LinksOfRunningRelays({}), registrations_.size());
    } catch (const std::exception& failure) {
      refusal = failure.what();
    }
    RegistrationPtr& slot = registrations_[stored.relayName];
    slot = CreateRegistration(std::move(relay), StreamRelayOrigin::Persistent, readsFromThisServer);
    if (refusal.empty()) {
      return slot->worker.get();
    }
    slot->refused = true;
    slot->worker->MarkRefused(refusal);
    LogSkippedStoredRelay(stored.relayName, refusal);
    return nullptr;
  }

  static void LogSkippedStoredRelay(const std::string& relayName, const std::string& reason) {
    web::Log(web::LogLevel::Warn, "stored stream relay '" + relayName + "' not started: " + reason);
  }

  // Under the mutex: the checks that a relay added at run time passes besides ValidateRelay. `sourceAddresses` are
  // those its source resolves to, `links` those of the relays that run beside it, `others` their number.
  void CheckAddedRelay(const StreamRelayOptions& relay, const std::vector<std::string>& sourceAddresses,
                       bool readsFromThisServer, const StreamLinks& links, std::size_t others) const {
    RequireOrdinarySource(relay, sourceAddresses);
    CheckSelfLoop(relay, readsFromThisServer);
    CheckLocalCycle(relay, readsFromThisServer, links);
    const auto existing = registrations_.find(relay.relayName);
    if (existing != registrations_.end() && existing->second->origin == StreamRelayOrigin::Config) {
      throw Conflict("Relay '" + relay.relayName +
                     "' is managed by startup configuration and cannot be modified at runtime");
    }
    if (others >= kMaxStreamRelays) {
      throw TooManyRelays(others, relay.relayName);
    }
  }

  // Under the mutex: each stored relay as an upsert would meet it, beside the relays that are not stored (bar
  // those that a stored relay of their name replaces) and the stored relays before it. A server without durable
  // storage checks the same, though it never reads the set and runs none of its relays.
  void CheckStoredRelays(const std::vector<StreamRelayOptions>& stored, const SourceAddresses& sources) const {
    std::unordered_set<std::string> storedNames;
    for (const StreamRelayOptions& relay : stored) {
      storedNames.insert(relay.relayName);
    }
    std::unordered_set<std::string> replaced = storedNames;
    std::size_t running = 0;
    for (const auto& [name, registration] : registrations_) {
      if (registration->origin == StreamRelayOrigin::Persistent) {
        replaced.insert(name);
      } else if (!storedNames.contains(name) || registration->origin == StreamRelayOrigin::Config) {
        ++running;
      }
    }
    StreamLinks links = LinksOfRunningRelays(replaced);
    for (const StreamRelayOptions& relay : stored) {
      RequireChangeableBy(RelayChanger::RelayRoutes, relay.relayName, "modified");
      const std::vector<std::string>& sourceAddresses = AddressesOf(sources, relay.sourceBaseUri);
      const bool readsFromThisServer = ReadsFromThisServer(relay, sourceAddresses);
      CheckAddedRelay(relay, sourceAddresses, readsFromThisServer, links, running);
      if (readsFromThisServer) {
        links[relay.sourceStreamName].push_back(relay.destinationStreamName);
      }
      ++running;
    }
  }

  // Under the mutex, after the stored set was written through the state routes: persistent relays that the set
  // no longer holds as they are go to `retired` (asked to stop), and the set's new or changed relays replace
  // whatever runs under their names.
  void FollowStoredRelays(const contracts::StateSnapshot& written, const SourceAddresses& sources,
                          std::vector<RegistrationPtr>& retired) {
    relaySetVersion_ = written.stateVersion;
    const std::vector<StreamRelayOptions> stored = ReadStoredRelays(written.payload);
    for (auto it = registrations_.begin(); it != registrations_.end();) {
      const RelayRegistration& registration = *it->second;
      const bool kept = registration.origin == StreamRelayOrigin::Persistent && !registration.refused &&
                        std::find(stored.begin(), stored.end(), registration.options) != stored.end();
      if (registration.origin == StreamRelayOrigin::Persistent && !kept) {
        retired.push_back(std::move(it->second));
        it = registrations_.erase(it);
      } else {
        ++it;
      }
    }
    for (const StreamRelayOptions& relay : stored) {
      RegistrationPtr& slot = registrations_[relay.relayName];
      if (slot && slot->origin == StreamRelayOrigin::Persistent) {
        continue;
      }
      if (slot) {
        retired.push_back(std::move(slot));
      }
      slot = CreateRegistration(relay, StreamRelayOrigin::Persistent,
                                ReadsFromThisServer(relay, AddressesOf(sources, relay.sourceBaseUri)));
      slot->worker->Start();
    }
    for (const RegistrationPtr& registration : retired) {
      registration->worker->RequestStop();
    }
  }

  // Under the mutex: from each stream of this server, the streams that running relays copy it into, leaving out
  // the relays named in `except`.
  StreamLinks LinksOfRunningRelays(const std::unordered_set<std::string>& except) const {
    StreamLinks links;
    for (const auto& [name, registration] : registrations_) {
      if (registration->readsFromThisServer && !registration->refused && !except.contains(name)) {
        links[registration->options.sourceStreamName].push_back(registration->options.destinationStreamName);
      }
    }
    return links;
  }

  // A relay must not feed its own stream back into itself through this server, whichever name of this server its
  // source uses.
  static void CheckSelfLoop(const StreamRelayOptions& relay, bool readsFromThisServer) {
    if (readsFromThisServer && relay.destinationStreamName == relay.sourceStreamName) {
      throw Conflict("relay '" + relay.relayName + "' would create an exact self-loop");
    }
  }

  // A relay that closed a cycle of links between this server's streams would send every envelope round it for
  // ever. Cycles through other servers cannot be seen from here.
  static void CheckLocalCycle(const StreamRelayOptions& relay, bool readsFromThisServer, const StreamLinks& links) {
    if (!readsFromThisServer) {
      return;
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

  // Under the mutex. The relay reaches this server when it names the server's own URL, or when its source, at the
  // server's port, path and scheme, resolves to an address of the server.
  bool ReadsFromThisServer(const StreamRelayOptions& relay, const std::vector<std::string>& sourceAddresses) const {
    if (!serverUri_) {
      return false;
    }
    const NormalizedRelayUri source = NormalizeRelayBaseUri(relay.sourceBaseUri);
    const NormalizedRelayUri& server = *serverUri_;
    if (source.comparableBaseUri == server.comparableBaseUri) {
      return true;
    }
    if (source.port != server.port || source.path != server.path || source.secure != server.secure) {
      return false;
    }
    return source.host == server.host ||
           std::any_of(sourceAddresses.begin(), sourceAddresses.end(),
                       [&](const std::string& address) { return IsThisServerAddress(address); });
  }

  // Under the mutex. A server listening on one address is reached there alone. One listening on all interfaces
  // is reached at every loopback, unspecified and local interface address of the families it listens on: the
  // IPv4 wildcard takes IPv4 alone, the IPv6 wildcard both.
  bool IsThisServerAddress(const std::string& address) const {
    if (address == listenerAddress_) {
      return true;
    }
    if (web::SpecialPurposeAddressKind(listenerAddress_) != "unspecified" ||
        (IsIpv4Text(listenerAddress_) && !IsIpv4Text(address))) {
      return false;
    }
    return web::IsLoopbackTargetAddress(address) || web::SpecialPurposeAddressKind(address) == "unspecified" ||
           IsLocalInterfaceAddress(address);
  }

  // An address in the canonical text of web::ResolveTargetAddresses.
  static bool IsIpv4Text(const std::string& address) { return address.find(':') == std::string::npos; }

  // The listener's IP in the canonical text of web::ResolveTargetAddresses; as given (without brackets) when it does
  // not read as an address.
  static std::string CanonicalListenerAddress(const std::string& listenerIp, std::uint16_t port) {
    const std::string address = contracts::StripIpv6Brackets(listenerIp);
    const std::vector<std::string> canonical = web::ResolveTargetAddresses(address, port);
    return canonical.size() == 1 ? canonical.front() : address;
  }

  bool IsLocalInterfaceAddress(const std::string& host) const {
    const std::vector<platform::LocalIpv4Network> networks = localNetworks_();
    return std::any_of(networks.begin(), networks.end(),
                       [&](const platform::LocalIpv4Network& network) { return network.address == host; });
  }

  // Under the mutex; calls into the state runtime. The stored relay set; an empty one without durable storage.
  Json::Value LoadPersistedRelaySet() {
    if (!IsDurable()) {
      relaySetVersion_ = -1;
      return StreamRelaySetToJson({});
    }
    const contracts::StateSnapshot relaySet = stateRuntime_.GetOrInit(contracts::StateEnvelope(
        kRelaySetStateName, kRelaySetPayloadType, StreamRelaySetToJson({}), kRelaySetSource, ""));
    relaySetVersion_ = relaySet.stateVersion;
    return relaySet.payload;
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
  const std::string relayServerId_ = NewRelayServerId();
  RelayOriginWindows originWindows_;

  // Guards the members below. Lock order: this mutex, then the state runtime's (the relay set is read and written
  // under it) or a worker's (to describe it); never the reverse. Workers are joined only after it is released,
  // so a worker that publishes or reconnects never waits for the manager.
  mutable std::mutex mutex_;
  RegistrationMap registrations_;
  // The running server's own base URL and the address its listener is bound to ("0.0.0.0" or "::" for all
  // interfaces); none while stopped.
  std::optional<NormalizedRelayUri> serverUri_;
  std::string listenerAddress_;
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

void StreamRelayManager::Start(const std::string& serverBaseUrl, const std::string& listenerIp) {
  impl_->Start(serverBaseUrl, listenerIp);
}

void StreamRelayManager::Stop() { impl_->Stop(); }

const std::string& StreamRelayManager::RelayServerId() const { return impl_->RelayServerId(); }

StreamRelayInfo StreamRelayManager::GetRelay(const std::string& relayName) { return impl_->GetRelay(relayName); }

std::vector<StreamRelayInfo> StreamRelayManager::ListRelays() { return impl_->ListRelays(); }

StreamRelayInfo StreamRelayManager::UpsertRelay(const contracts::StreamRelayUpsertRequest& request,
                                                RelayChanger changer) {
  return impl_->UpsertRelay(request, changer);
}

void StreamRelayManager::DeleteRelay(const std::string& relayName, RelayChanger changer) {
  impl_->DeleteRelay(relayName, changer);
}

contracts::StateSnapshot StreamRelayManager::WriteStoredRelaySet(
    const Json::Value& payload, const std::function<contracts::StateSnapshot()>& write) {
  return impl_->WriteStoredRelaySet(payload, write);
}

}  // namespace nuvesta::distributed::runtime::server
