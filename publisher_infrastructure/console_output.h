#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace nuvesta::distributed::publisher_infrastructure {

// The one mutex that every writer of console lines holds, so that a line is never torn by another
// thread's output.
std::mutex& ConsoleOutputMutex();

// Writes the text with a single stream write and flushes, under ConsoleOutputMutex.
void WriteConsoleText(std::ostream& output, std::string_view text);

// Text that a peer controls, made safe to print: control characters (below 0x20, and 0x7F) become
// "\xNN", so a name cannot start a new line or drive the terminal. Other bytes, UTF-8 included, stay.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace nuvesta::distributed::publisher_infrastructure
