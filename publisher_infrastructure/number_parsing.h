#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nuvesta::distributed::publisher_infrastructure {

// The conversions behind the command-line readers. They read what the C library's strtoul, strtol and strtod
// read in base 10 (leading white space, one sign) the same way on every platform, and never throw: each reader
// turns a failed conversion into a message that names its option and the form it expects. The unsigned range is
// 32 bits wide whatever the width of unsigned long.

enum class ConversionOutcome {
  Converted,
  NoNumber,    // no number starts the text
  OutOfRange,  // the number does not fit
};

template <typename Number>
struct NumberConversion {
  ConversionOutcome outcome = ConversionOutcome::NoNumber;
  Number value{};
  // How many characters of the text the number took, leading white space included.
  std::size_t consumed = 0;

  // The number fits and is the whole text.
  bool IsWhole(std::string_view text) const {
    return outcome == ConversionOutcome::Converted && consumed == text.size();
  }
};

struct UnsignedConversion : NumberConversion<std::uint32_t> {
  // The text carried a minus sign; value then holds the unsigned negation, as strtoul gives it.
  bool negative = false;
};

// C locale white space: space, \t, \n, \v, \f, \r.
bool IsCLocaleSpace(char character);

UnsignedConversion ConvertToUnsigned32(std::string_view text);
NumberConversion<std::int32_t> ConvertToInt32(std::string_view text);
NumberConversion<double> ConvertToDouble(std::string_view text);

}  // namespace nuvesta::distributed::publisher_infrastructure
