#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <json/value.h>

#include "server/runtime/stored_state.h"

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

  // What clients can make the server hold in its state and stream tables. Each default is far above what the
  // programs and their readers use (a few hundred streams, states of a few MB, tens of readers), and a request
  // past one is refused with the name of the setting it met (web/limits.h bounds connections and messages).

  // Stream names and payload types, in bytes: published, subscribed or remembered for the inventory.
  std::size_t maxStreamNameBytes = 1024;
  std::size_t maxStreamPayloadTypeBytes = 1024;
  // (stream name, payload type) pairs the inventory remembers. A new pair past it takes the room of the pair
  // without readers that has been idle longest (neither published nor left by its last reader); when every pair
  // has readers it is refused, unless a published source or sink announces its stream. The pairs already
  // remembered publish as before.
  std::size_t maxPublishedStreams = 4096;

  // One state, counted as its name, payload type, source and timestamp plus its payload written as compact JSON.
  std::size_t maxStateBytes = 16 * 1024 * 1024;
  // States, and their bytes (counted as above) together. The relay set the server keeps as a state counts
  // against neither, so relays always persist.
  std::size_t maxStates = 1024;
  std::size_t maxTotalStateBytes = 128 * 1024 * 1024;

  // State versions queued to the state sockets, all together. Each socket's share is this divided by the number
  // of state sockets; one whose queue would pass its share is closed as overloaded, except that a socket with
  // nothing queued always takes the next version.
  std::size_t stateSocketSendBudgetBytes = 256 * 1024 * 1024;
};

}  // namespace nuvesta::distributed::runtime::server
