#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <json/value.h>

#include "server/stored_state.h"

namespace nuvesta::distributed::runtime::server {

enum class StateStorageMode {
  // States live in memory only.
  Ephemeral = 0,
  // Each state is also kept as a snapshot file in the snapshot directory.
  Durable = 1,
};

// Consulted before each durable write with the state name, the record being written, its new version and its
// payload. No value or an empty text lets the write go on; any other text fails the write with that text.
using SnapshotWriteHook = std::function<std::optional<std::string>(
    const std::string& stateName, const StoredState& state, std::int64_t stateVersion, const Json::Value& payload)>;

// The runtime part of the server's options; the state runtime, the stream runtime and the relay manager each
// keep their own copy.
struct ServerRuntimeOptions {
  StateStorageMode stateStorageMode = StateStorageMode::Ephemeral;
  // Required in durable mode.
  std::string stateSnapshotDir;
  // Queue capacity of every stream subscriber; below 1 means 1.
  std::int32_t streamQueueCapacity = 8;
  // Dropped frames after which a stream subscriber is closed; 0 or less never closes.
  std::int32_t streamMaxDroppedFrames = 16;
  SnapshotWriteHook snapshotWriteHook;
};

}  // namespace nuvesta::distributed::runtime::server
