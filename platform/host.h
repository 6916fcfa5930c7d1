#pragma once

#include <cstdint>
#include <string>

namespace nuvesta::distributed::platform {

// The machine's host name; "unknown-host" when the system has none or cannot say. Never fails.
std::string GetLocalHostName();

std::uint32_t CurrentProcessId();

// Whether both standard input and standard output are terminals.
bool StandardInputAndOutputAreTerminals();

}  // namespace nuvesta::distributed::platform
