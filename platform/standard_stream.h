#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nuvesta::distributed::platform {

enum class StandardStream { Output, Error };

// Writes as much of the bytes as the stream takes within the wait (0: none), at most one pipe buffer's worth,
// so that a pipe whose reader has stopped reading never blocks the caller. Returns the number of bytes written,
// 0 when the stream took none in time, and nothing when the stream is broken (closed, or its reader gone), so
// that nothing more need be offered to it.
std::optional<std::size_t> WriteWithin(StandardStream stream, std::string_view bytes, std::chrono::milliseconds wait);

}  // namespace nuvesta::distributed::platform
