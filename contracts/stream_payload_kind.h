#pragma once

#include <cstdint>

namespace nuvesta::distributed::contracts {

// The kind of an envelope's payload; the value is also the kind byte of a binary stream frame.
enum class StreamPayloadKind : std::uint8_t {
  Json = 1,
  Binary = 2,
};

}  // namespace nuvesta::distributed::contracts
