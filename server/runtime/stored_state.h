#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace nuvesta::distributed::runtime::server {

// One named state as the state runtime keeps it; the name is the key of the runtime's table.
struct StoredState {
  std::string payloadType;
  // Always an object.
  Json::Value payload;
  std::int64_t stateVersion = 0;
  // May be empty.
  std::string source;
  // May be empty.
  std::string timestamp;
};

// The name of the server state that keeps the persistent relays. The state runtime knows it to keep that state out
// of the states' limits; the relay manager writes it.
inline constexpr const char* kRelaySetStateName = "__nuvesta.relays";

}  // namespace nuvesta::distributed::runtime::server
