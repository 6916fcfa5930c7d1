#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvesta::distributed::runtime::client {

inline constexpr std::size_t kRemoteTextLimit = 512;

// Text chosen by a remote peer, made fit for an error message or a log line: control characters are
// escaped so that the peer cannot forge lines, and the escaped text is cut to at most kRemoteTextLimit
// bytes (the cut marked with the original length) so that it cannot flood them either.
std::string CapRemoteText(std::string_view text);

}  // namespace nuvesta::distributed::runtime::client
