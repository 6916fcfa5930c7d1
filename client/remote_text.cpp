#include "client/remote_text.h"

#include <cstdint>

#include "contracts/utf8.h"

namespace nuvesta::distributed::runtime::client {
namespace {

bool IsUtf8Continuation(char byte) {
  return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
}

std::string Escaped(char byte) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  switch (byte) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  const auto value = static_cast<std::uint8_t>(byte);
  if (value < 0x20 || value == 0x7F) {
    return {'\\', 'x', kHexDigits[value >> 4], kHexDigits[value & 0x0F]};
  }
  return std::string(1, byte);
}

}  // namespace

std::string CapRemoteText(std::string_view text) {
  std::string out;
  // Where the UTF-8 sequence that is being copied began in `out`.
  std::size_t sequenceStart = 0;
  std::size_t taken = 0;
  for (; taken < text.size(); ++taken) {
    const std::string piece = Escaped(text[taken]);
    if (out.size() + piece.size() > kRemoteTextLimit) {
      break;
    }
    if (!IsUtf8Continuation(text[taken])) {
      sequenceStart = out.size();
    }
    out += piece;
  }
  if (taken == text.size()) {
    return out;
  }
  // The cut never splits a UTF-8 sequence, so the kept text stays as valid as the original.
  if (IsUtf8Continuation(text[taken])) {
    out.resize(sequenceStart);
  }
  return out + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string DescribeCloseStatus(const web::WebSocketCloseStatus& status) {
  const std::string code = std::to_string(status.code);
  if (status.reason.empty()) {
    return code;
  }
  return code + " " + (contracts::IsValidUtf8(status.reason) ? CapRemoteText(status.reason) : "(a reason that is not UTF-8)");
}

}  // namespace nuvesta::distributed::runtime::client
