#include "publisher_infrastructure/number_parsing.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <string>

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

struct ScannedDecimal {
  std::uint64_t magnitude = 0;
  bool negative = false;
  bool hasDigits = false;
  // The digits named a value above the limit given to ScanDecimal.
  bool exceedsLimit = false;
  std::size_t end = 0;
};

// White space, one optional sign, then every decimal digit that follows; the magnitude stops growing
// once it passes the limit, but the digits are still consumed, as strtoul and strtol do.
ScannedDecimal ScanDecimal(std::string_view text, std::uint64_t limit) {
  ScannedDecimal scanned;
  std::size_t position = 0;
  while (position < text.size() && IsCLocaleSpace(text[position])) {
    ++position;
  }
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    scanned.negative = text[position] == '-';
    ++position;
  }
  for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
    scanned.hasDigits = true;
    if (!scanned.exceedsLimit) {
      scanned.magnitude = scanned.magnitude * 10 + static_cast<std::uint64_t>(text[position] - '0');
      scanned.exceedsLimit = scanned.magnitude > limit;
    }
    scanned.end = position + 1;
  }
  return scanned;
}

locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

bool IsCLocaleSpace(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' || character == '\f' ||
         character == '\r';
}

UnsignedConversion ConvertToUnsigned32(std::string_view text) {
  const ScannedDecimal scanned = ScanDecimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!scanned.hasDigits) {
    throw std::invalid_argument("invalid stoul argument");
  }
  if (scanned.exceedsLimit) {
    throw std::out_of_range("stoul argument out of range");
  }
  const auto magnitude = static_cast<std::uint32_t>(scanned.magnitude);
  const std::uint32_t value = scanned.negative ? static_cast<std::uint32_t>(0U - magnitude) : magnitude;
  return {{value, scanned.end}, scanned.negative};
}

NumberConversion<std::int32_t> ConvertToInt32(std::string_view text) {
  constexpr std::uint64_t kLargestNegativeMagnitude = std::uint64_t{1} << 31;
  const ScannedDecimal scanned = ScanDecimal(text, kLargestNegativeMagnitude);
  if (!scanned.hasDigits) {
    throw std::invalid_argument("invalid stoi argument");
  }
  const std::uint64_t limit = scanned.negative ? kLargestNegativeMagnitude : kLargestNegativeMagnitude - 1;
  if (scanned.exceedsLimit || scanned.magnitude > limit) {
    throw std::out_of_range("stoi argument out of range");
  }
  const auto magnitude = static_cast<std::int64_t>(scanned.magnitude);
  return {static_cast<std::int32_t>(scanned.negative ? -magnitude : magnitude), scanned.end};
}

NumberConversion<double> ConvertToDouble(std::string_view text) {
  // strtod needs a terminated text and reads the decimal point from a locale: give it both.
  const std::string terminated(text);
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(terminated.c_str(), &end, CLocale());
  if (end == terminated.c_str()) {
    throw std::invalid_argument("invalid stod argument");
  }
  if (errno == ERANGE) {
    throw std::out_of_range("stod argument out of range");
  }
  return {value, static_cast<std::size_t>(end - terminated.c_str())};
}

}  // namespace nuvesta::distributed::publisher_infrastructure
