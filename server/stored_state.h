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

}  // namespace nuvesta::distributed::runtime::server
