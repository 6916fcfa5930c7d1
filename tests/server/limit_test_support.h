#pragma once

#include <functional>
#include <optional>

#include "server/runtime/server_limits.h"

namespace nuvesta::distributed::runtime::server {

// The refusal an action met, if any.
inline std::optional<LimitExceeded> RefusalOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const LimitExceeded& refusal) {
    return refusal;
  }
  return std::nullopt;
}

}  // namespace nuvesta::distributed::runtime::server
