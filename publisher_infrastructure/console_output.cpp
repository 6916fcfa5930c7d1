/*
 * All console writes share one mutex, held across a single write and flush. Text that a peer
 * controls is escaped before it is printed.
 */
#include "publisher_infrastructure/console_output.h"

#include <streambuf>

namespace nuvesta::distributed::publisher_infrastructure {

std::mutex& ConsoleOutputMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteConsoleText(std::ostream& output, std::string_view text) {
  const std::lock_guard<std::mutex> lock(ConsoleOutputMutex());
  output.write(text.data(), static_cast<std::streamsize>(text.size()));
  output.flush();
}

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    // A newline (0x0A) becomes \x0a and DEL becomes \x7f, in lowercase hex; bytes from 0x80 up
    // stay as they are.
    if (byte < 0x20 || byte == 0x7F) {
      escaped += "\\x";
      escaped += kHexDigits[byte >> 4];
      escaped += kHexDigits[byte & 0x0F];
    } else {
      escaped += character;
    }
  }
  return escaped;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
