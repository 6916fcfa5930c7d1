#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contracts/state_records.h"
#include "server/runtime/runtime_options.h"
#include "server/runtime/subscription_handle.h"
#include "server/state/durable_state_store.h"

namespace nuvesta::distributed::runtime::server {

// Called on the thread that made the version, never under the runtime's lock.
using StateHandler = std::function<void(const contracts::StateSnapshot&)>;

struct StateListEntry {
  std::string stateName;
  std::string payloadType;
  std::int64_t stateVersion = 0;

  bool operator==(const StateListEntry&) const = default;
};

// The server's named, versioned JSON states. Every effective write makes the next version; writers name the
// version they last saw. In durable mode a version reaches its snapshot file before it becomes visible, and
// the snapshot directory is read once, on first use. All members may be called from any thread.
//
// Errors: std::invalid_argument for missing arguments, GenericServerException otherwise (StateNotFound,
// VersionConflict, PersistenceError).
class ServerStateRuntime {
 public:
  explicit ServerStateRuntime(ServerRuntimeOptions options,
                              const ISnapshotFileOperations& fileOperations = SystemSnapshotFileOperations());
  ~ServerStateRuntime();

  ServerStateRuntime(const ServerStateRuntime&) = delete;
  ServerStateRuntime& operator=(const ServerStateRuntime&) = delete;

  // Reads the snapshot directory unless that has already succeeded; every operation but Unsubscribe calls it.
  void EnsureLoaded();

  contracts::StateSnapshot Get(const std::string& stateName);
  // The existing state unchanged, or the state created from the envelope with version 0.
  contracts::StateSnapshot GetOrInit(const contracts::StateEnvelope& envelope);
  // The state after the write: a new version, or the current one when payload type and payload are unchanged.
  // Subscribers are notified of a new version before Write returns.
  contracts::StateSnapshot Write(const contracts::StateWriteRequest& request);

  // Delivers the current snapshot to the handler before returning, then every new version. A handler that
  // throws is unsubscribed; on its first snapshot the failure reaches the caller as PersistenceError (a
  // GenericServerException passes unchanged). The handle may outlive the runtime.
  std::unique_ptr<RuntimeSubscriptionHandle> Subscribe(const std::string& stateName, StateHandler handler);
  void Unsubscribe(const std::string& stateName, std::uint64_t subscriptionId);

  // Sorted by state name.
  std::vector<StateListEntry> ListStates();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::runtime::server
