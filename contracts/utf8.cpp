#include "contracts/utf8.h"

#include <cstddef>
#include <cstdint>

namespace nuvesta::distributed::contracts {
namespace {

// The length of the sequence that begins with this byte, and the range its second byte must lie in (which rules
// out overlong forms, surrogates and code points above U+10FFFF); a length of 0 marks a byte that cannot begin one.
struct SequenceStart {
  std::size_t length;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

SequenceStart DescribeLeadByte(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const SequenceStart start = DescribeLeadByte(lead);
    if (start.length == 0 || text.size() - i < start.length) {
      return false;
    }
    const auto second = static_cast<std::uint8_t>(text[i + 1]);
    if (second < start.secondLow || second > start.secondHigh) {
      return false;
    }
    for (std::size_t k = 2; k < start.length; ++k) {
      if (!IsContinuation(static_cast<std::uint8_t>(text[i + k]))) {
        return false;
      }
    }
    i += start.length;
  }
  return true;
}

}  // namespace nuvesta::distributed::contracts
