#include "publisher_infrastructure/number_parsing.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <locale.h>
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
  UnsignedConversion conversion;
  conversion.consumed = scanned.end;
  conversion.negative = scanned.negative;
  if (!scanned.hasDigits) {
    return conversion;
  }
  if (scanned.exceedsLimit) {
    conversion.outcome = ConversionOutcome::OutOfRange;
    return conversion;
  }
  const auto magnitude = static_cast<std::uint32_t>(scanned.magnitude);
  conversion.outcome = ConversionOutcome::Converted;
  conversion.value = scanned.negative ? static_cast<std::uint32_t>(0U - magnitude) : magnitude;
  return conversion;
}

NumberConversion<std::int32_t> ConvertToInt32(std::string_view text) {
  constexpr std::uint64_t kLargestNegativeMagnitude = std::uint64_t{1} << 31;
  const ScannedDecimal scanned = ScanDecimal(text, kLargestNegativeMagnitude);
  NumberConversion<std::int32_t> conversion;
  conversion.consumed = scanned.end;
  if (!scanned.hasDigits) {
    return conversion;
  }
  const std::uint64_t limit = scanned.negative ? kLargestNegativeMagnitude : kLargestNegativeMagnitude - 1;
  if (scanned.exceedsLimit || scanned.magnitude > limit) {
    conversion.outcome = ConversionOutcome::OutOfRange;
    return conversion;
  }
  const auto magnitude = static_cast<std::int64_t>(scanned.magnitude);
  conversion.outcome = ConversionOutcome::Converted;
  conversion.value = static_cast<std::int32_t>(scanned.negative ? -magnitude : magnitude);
  return conversion;
}

NumberConversion<double> ConvertToDouble(std::string_view text) {
  // strtod needs a terminated text and reads the decimal point from a locale: give it both.
  const std::string terminated(text);
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(terminated.c_str(), &end, CLocale());
  NumberConversion<double> conversion;
  conversion.consumed = static_cast<std::size_t>(end - terminated.c_str());
  if (end == terminated.c_str()) {
    return conversion;
  }
  conversion.outcome = errno == ERANGE ? ConversionOutcome::OutOfRange : ConversionOutcome::Converted;
  conversion.value = value;
  return conversion;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
