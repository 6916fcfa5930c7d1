#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nuvesta::distributed::publisher_infrastructure {

// The conversions behind the command-line readers. They accept what the C library's strtoul, strtol
// and strtod accept in base 10 (leading white space, one sign), and fail with the same texts on every
// platform: std::invalid_argument "invalid stoX argument" when no number starts the text and
// std::out_of_range "stoX argument out of range" when it does not fit. The unsigned range is 32 bits
// wide whatever the width of unsigned long.

template <typename Number>
struct NumberConversion {
  Number value;
  // How many characters of the text the number took, leading white space included.
  std::size_t consumed;
};

struct UnsignedConversion : NumberConversion<std::uint32_t> {
  // The text carried a minus sign; value then holds the unsigned negation, as strtoul gives it.
  bool negative;
};

// C locale white space: space, \t, \n, \v, \f, \r.
bool IsCLocaleSpace(char character);

UnsignedConversion ConvertToUnsigned32(std::string_view text);
NumberConversion<std::int32_t> ConvertToInt32(std::string_view text);
NumberConversion<double> ConvertToDouble(std::string_view text);

}  // namespace nuvesta::distributed::publisher_infrastructure
