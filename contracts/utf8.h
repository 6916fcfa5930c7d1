#pragma once

#include <string_view>

namespace nuvesta::distributed::contracts {

// Well-formed UTF-8: no stray continuation bytes, no truncated or overlong sequences, no surrogates, nothing
// above U+10FFFF. What a WebSocket peer accepts in a text frame.
bool IsValidUtf8(std::string_view text);

}  // namespace nuvesta::distributed::contracts
