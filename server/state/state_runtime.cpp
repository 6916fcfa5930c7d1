#include "server/state/state_runtime.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "server/runtime/server_limits.h"
#include "server/runtime/stored_state.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::StateSnapshot;

struct StateSubscriber {
  std::uint64_t id = 0;
  // Shared so that a notification copies a pointer, not the handler's captures.
  std::shared_ptr<const StateHandler> handler;
};

void RequireStateName(const std::string& stateName) {
  if (stateName.empty()) {
    throw std::invalid_argument("stateName is required");
  }
}

// The longest state name whose snapshot file name fits the file system's limit of 255 bytes per name: three bytes
// per byte of the name, and ".json.tmp" while the file is replaced.
constexpr std::size_t kMaxDurableStateNameBytes = (255 - 9) / 3;

// Refused before anything is written, rather than by the file system halfway through the write.
void RequireNameFitsSnapshotFile(const std::string& stateName) {
  if (stateName.size() > kMaxDurableStateNameBytes) {
    throw GenericServerException(ServerErrorCode::InvalidEnvelope,
                                 "stateName is " + std::to_string(stateName.size()) +
                                     " bytes long; a durable server keeps names of at most " +
                                     std::to_string(kMaxDurableStateNameBytes) + " bytes");
  }
}

StateSnapshot MakeSnapshot(const std::string& stateName, const StoredState& state) {
  return StateSnapshot(stateName, state.payloadType, state.payload, state.stateVersion, state.source,
                       state.timestamp);
}

// What a state counts against the limits: its texts, and its payload as compact JSON.
std::size_t StateBytes(const std::string& stateName, const std::string& payloadType, const Json::Value& payload,
                       const std::string& source, const std::string& timestamp) {
  return stateName.size() + payloadType.size() + source.size() + timestamp.size() + contracts::WriteJson(payload).size();
}

// The states' count and bytes against their limits. The relay set is the server's own state: it counts against
// neither the number of states nor their total, so that no client can keep relays from persisting.
class StateBudget {
 public:
  explicit StateBudget(const ServerRuntimeOptions& options)
      : maxStateBytes_(options.maxStateBytes),
        maxStates_(options.maxStates),
        maxTotalStateBytes_(options.maxTotalStateBytes) {}

  // Throws LimitExceeded when the state, replacing its current version if it has one, would not fit.
  void RequireRoom(const std::string& stateName, std::size_t bytes) const {
    if (bytes > maxStateBytes_) {
      throw LimitExceeded::TooLarge("State '" + stateName + "'", bytes, "maxStateBytes", maxStateBytes_);
    }
    if (stateName == kRelaySetStateName) {
      return;
    }
    const auto current = bytesByState_.find(stateName);
    if (current == bytesByState_.end() && bytesByState_.size() >= maxStates_) {
      throw LimitExceeded::TooMany("No room for a new state '" + stateName + "'", "maxStates", maxStates_);
    }
    const std::size_t others = totalBytes_ - (current == bytesByState_.end() ? 0 : current->second);
    if (others + bytes > maxTotalStateBytes_) {
      throw LimitExceeded::TooMany("No room for the " + std::to_string(bytes) + " bytes of state '" + stateName + "'",
                                   "maxTotalStateBytes", maxTotalStateBytes_);
    }
  }

  // The state's current size; states loaded from snapshot files are recorded whether they fit or not.
  void Record(const std::string& stateName, std::size_t bytes) {
    if (stateName == kRelaySetStateName) {
      return;
    }
    std::size_t& recorded = bytesByState_[stateName];
    totalBytes_ = totalBytes_ - recorded + bytes;
    recorded = bytes;
  }

 private:
  const std::size_t maxStateBytes_;
  const std::size_t maxStates_;
  const std::size_t maxTotalStateBytes_;
  std::unordered_map<std::string, std::size_t> bytesByState_;
  std::size_t totalBytes_ = 0;
};

}  // namespace

class ServerStateRuntime::Impl {
 public:
  Impl(ServerRuntimeOptions options, const ISnapshotFileOperations& fileOperations) : budget_(options) {
    if (options.stateStorageMode == StateStorageMode::Durable) {
      store_.emplace(std::move(options.stateSnapshotDir), std::move(options.snapshotWriteHook), fileOperations);
    }
  }

  void EnsureLoaded() {
    std::lock_guard lock(mutex_);
    EnsureLoadedLocked();
  }

  StateSnapshot Get(const std::string& stateName) {
    RequireStateName(stateName);
    std::lock_guard lock(mutex_);
    EnsureLoadedLocked();
    return MakeSnapshot(stateName, FindLocked(stateName));
  }

  StateSnapshot GetOrInit(const contracts::StateEnvelope& envelope) {
    RequireStateName(envelope.stateName);
    if (store_) {
      RequireNameFitsSnapshotFile(envelope.stateName);
    }
    // Measured before the lock: it writes the whole payload once.
    const std::size_t bytes = StateBytes(envelope.stateName, envelope.payloadType, envelope.payload, envelope.source,
                                         envelope.timestamp);
    std::lock_guard lock(mutex_);
    EnsureLoadedLocked();
    if (const auto found = states_.find(envelope.stateName); found != states_.end()) {
      return MakeSnapshot(found->first, found->second);
    }
    StoredState created{envelope.payloadType, contracts::CopyJsonObjectPayload(envelope.payload), 0, envelope.source,
                        envelope.timestamp};
    // Built first: a record the snapshot refuses must not reach the file or the table.
    StateSnapshot snapshot = MakeSnapshot(envelope.stateName, created);
    budget_.RequireRoom(envelope.stateName, bytes);
    PersistLocked(envelope.stateName, created);
    states_.emplace(envelope.stateName, std::move(created));
    budget_.Record(envelope.stateName, bytes);
    return snapshot;
  }

  StateSnapshot Write(const contracts::StateWriteRequest& request) {
    RequireStateName(request.stateName);
    const std::size_t bytes =
        StateBytes(request.stateName, request.payloadType, request.payload, request.source, request.timestamp);
    std::optional<StateSnapshot> written;
    std::vector<StateSubscriber> subscribers;
    {
      std::lock_guard lock(mutex_);
      EnsureLoadedLocked();
      StoredState& stored = FindLocked(request.stateName);
      if (stored.stateVersion != request.expectedStateVersion) {
        throw GenericServerException(ServerErrorCode::VersionConflict,
                                     "Version conflict for state '" + request.stateName + "': expected " +
                                         std::to_string(request.expectedStateVersion) + ", current " +
                                         std::to_string(stored.stateVersion));
      }
      if (stored.payloadType == request.payloadType && stored.payload == request.payload) {
        return MakeSnapshot(request.stateName, stored);
      }
      StoredState next{request.payloadType, contracts::CopyJsonObjectPayload(request.payload),
                       stored.stateVersion + 1, request.source, request.timestamp};
      written.emplace(MakeSnapshot(request.stateName, next));
      // A refused or failed write throws here, before the file or the table changes: the previous version stays.
      budget_.RequireRoom(request.stateName, bytes);
      PersistLocked(request.stateName, next);
      stored = std::move(next);
      budget_.Record(request.stateName, bytes);
      subscribers = SubscribersLocked(request.stateName);
    }
    Notify(request.stateName, subscribers, *written);
    return std::move(*written);
  }

  // Registers the handler and returns its id with the snapshot to deliver first.
  std::pair<std::uint64_t, StateSnapshot> Register(const std::string& stateName, StateHandler handler) {
    std::lock_guard lock(mutex_);
    EnsureLoadedLocked();
    StateSnapshot current = MakeSnapshot(stateName, FindLocked(stateName));
    const std::uint64_t id = nextSubscriptionId_++;
    subscribers_[stateName].push_back({id, std::make_shared<const StateHandler>(std::move(handler))});
    return {id, std::move(current)};
  }

  void DeliverInitialSnapshot(const std::string& stateName, std::uint64_t id, const StateSnapshot& snapshot) {
    std::shared_ptr<const StateHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = FindHandlerLocked(stateName, id);
    }
    if (!handler) {
      throw GenericServerException(ServerErrorCode::PersistenceError,
                                   "Failed to register initial state subscriber for '" + stateName + "'");
    }
    (*handler)(snapshot);
  }

  void Unsubscribe(const std::string& stateName, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto list = subscribers_.find(stateName);
    if (list == subscribers_.end()) {
      return;
    }
    std::erase_if(list->second, [id](const StateSubscriber& subscriber) { return subscriber.id == id; });
    if (list->second.empty()) {
      subscribers_.erase(list);
    }
  }

  std::vector<StateListEntry> ListStates() {
    std::vector<StateListEntry> entries;
    {
      std::lock_guard lock(mutex_);
      EnsureLoadedLocked();
      entries.reserve(states_.size());
      for (const auto& [name, state] : states_) {
        entries.push_back({name, state.payloadType, state.stateVersion});
      }
    }
    std::sort(entries.begin(), entries.end(), [](const StateListEntry& left, const StateListEntry& right) {
      return std::tie(left.stateName, left.payloadType) < std::tie(right.stateName, right.payloadType);
    });
    return entries;
  }

 private:
  void EnsureLoadedLocked() {
    if (loaded_) {
      return;
    }
    if (store_) {
      store_->LoadInto(states_);
      for (const auto& [name, state] : states_) {
        budget_.Record(name, StateBytes(name, state.payloadType, state.payload, state.source, state.timestamp));
      }
    }
    loaded_ = true;
  }

  void PersistLocked(const std::string& stateName, const StoredState& state) {
    if (store_) {
      store_->Persist(stateName, state);
    }
  }

  StoredState& FindLocked(const std::string& stateName) {
    const auto found = states_.find(stateName);
    if (found == states_.end()) {
      throw GenericServerException(ServerErrorCode::StateNotFound, "State '" + stateName + "' does not exist");
    }
    return found->second;
  }

  std::vector<StateSubscriber> SubscribersLocked(const std::string& stateName) const {
    const auto list = subscribers_.find(stateName);
    return list == subscribers_.end() ? std::vector<StateSubscriber>{} : list->second;
  }

  std::shared_ptr<const StateHandler> FindHandlerLocked(const std::string& stateName, std::uint64_t id) const {
    const auto list = subscribers_.find(stateName);
    if (list == subscribers_.end()) {
      return nullptr;
    }
    const auto entry = std::find_if(list->second.begin(), list->second.end(),
                                    [id](const StateSubscriber& subscriber) { return subscriber.id == id; });
    return entry == list->second.end() ? nullptr : entry->handler;
  }

  // Runs on the writer's thread, outside the lock. A failing handler only loses its subscription.
  void Notify(const std::string& stateName, const std::vector<StateSubscriber>& subscribers,
              const StateSnapshot& snapshot) {
    std::vector<std::uint64_t> failed;
    for (const StateSubscriber& subscriber : subscribers) {
      try {
        (*subscriber.handler)(snapshot);
      } catch (...) {
        failed.push_back(subscriber.id);
      }
    }
    for (const std::uint64_t id : failed) {
      Unsubscribe(stateName, id);
    }
  }

  std::optional<DurableStateStore> store_;  // durable mode only

  // Lock order in the server: published registry, then relay manager, then this mutex. The relay manager
  // holds its own lock while it writes the relay state, so nothing may be called under this mutex that takes
  // another lock or calls out: handlers run after it is released (those of the relay state still under the
  // relay manager's lock). Snapshot files are written under it, which serialises all durable writes.
  std::mutex mutex_;
  bool loaded_ = false;
  std::unordered_map<std::string, StoredState> states_;
  StateBudget budget_;
  // Per state, in subscription order; an emptied list is erased.
  std::unordered_map<std::string, std::vector<StateSubscriber>> subscribers_;
  std::uint64_t nextSubscriptionId_ = 1;
};

ServerStateRuntime::ServerStateRuntime(ServerRuntimeOptions options, const ISnapshotFileOperations& fileOperations)
    : impl_(std::make_shared<Impl>(std::move(options), fileOperations)) {}

ServerStateRuntime::~ServerStateRuntime() = default;

void ServerStateRuntime::EnsureLoaded() { impl_->EnsureLoaded(); }

contracts::StateSnapshot ServerStateRuntime::Get(const std::string& stateName) { return impl_->Get(stateName); }

contracts::StateSnapshot ServerStateRuntime::GetOrInit(const contracts::StateEnvelope& envelope) {
  return impl_->GetOrInit(envelope);
}

contracts::StateSnapshot ServerStateRuntime::Write(const contracts::StateWriteRequest& request) {
  return impl_->Write(request);
}

std::unique_ptr<RuntimeSubscriptionHandle> ServerStateRuntime::Subscribe(const std::string& stateName,
                                                                         StateHandler handler) {
  RequireStateName(stateName);
  if (!handler) {
    throw std::invalid_argument("handler is required");
  }
  auto [id, initial] = impl_->Register(stateName, std::move(handler));
  // Built before the first delivery, so that a failing delivery unsubscribes through it on the way out.
  auto handle = std::make_unique<RuntimeSubscriptionHandle>(
      [weakImpl = std::weak_ptr<Impl>(impl_), stateName, id = id] {
        if (const std::shared_ptr<Impl> impl = weakImpl.lock()) {
          impl->Unsubscribe(stateName, id);
        }
      });
  const std::string failure = "Failed to deliver initial snapshot to state subscriber for '" + stateName + "'";
  try {
    impl_->DeliverInitialSnapshot(stateName, id, initial);
  } catch (const GenericServerException&) {
    throw;
  } catch (const std::exception& error) {
    throw GenericServerException(ServerErrorCode::PersistenceError, failure + ": " + error.what());
  } catch (...) {
    throw GenericServerException(ServerErrorCode::PersistenceError, failure);
  }
  return handle;
}

void ServerStateRuntime::Unsubscribe(const std::string& stateName, std::uint64_t subscriptionId) {
  impl_->Unsubscribe(stateName, subscriptionId);
}

std::vector<StateListEntry> ServerStateRuntime::ListStates() { return impl_->ListStates(); }

}  // namespace nuvesta::distributed::runtime::server
