/*
 * Checks the parsing and text helpers used at startup. These are the port option parser and its
 * failure messages, and 32-bit conversions that follow the C library and report an outcome, a
 * value and the number of characters consumed. The rest are local target URLs from a bind host,
 * IPv6 bracketing, whitespace trimming and the index typed at the console prompt. Every helper is
 * a pure function, checked through tables of input and expected output.
 */
#include "publisher_infrastructure/startup_utilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "publisher_infrastructure/number_parsing.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

// "type: message" of the exception that action throws, or "no exception".
std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::out_of_range& error) {
    return std::string("out_of_range: ") + error.what();
  } catch (const std::invalid_argument& error) {
    return std::string("invalid_argument: ") + error.what();
  }
  return "no exception";
}

// Leading white space, a plus sign and leading zeros are accepted. Any text after the digits is
// rejected, and so is any minus sign. Values beyond 32 bits throw std::out_of_range, while smaller
// values outside 1..65535 throw std::invalid_argument. When no digits are found, the conversion's
// own text comes before the option's message.
TEST(ParsePortValue, AcceptsWholeNumbersInRangeAndNamesTheOptionOtherwise) {
  struct Case {
    std::string value;
    std::string expected;  // the port, or the failure
  };
  const Case cases[] = {
      {"8080", "8080"},
      {" 8080", "8080"},
      {"+8080", "8080"},
      {"1", "1"},
      {"65535", "65535"},
      {"08080", "8080"},
      {"8080 ", "invalid_argument: --port must be an integer"},
      {"80x", "invalid_argument: --port must be an integer"},
      {"80.0", "invalid_argument: --port must be an integer"},
      {"0", "invalid_argument: --port must be in range 1..65535"},
      {"65536", "invalid_argument: --port must be in range 1..65535"},
      {"4294967295", "invalid_argument: --port must be in range 1..65535"},
      {"-1", "invalid_argument: --port must be in range 1..65535"},
      // The unsigned negation of these lands on 1 and 8080: a minus sign never names a port.
      {"-4294967295", "invalid_argument: --port must be in range 1..65535"},
      {"-4294959216", "invalid_argument: --port must be in range 1..65535"},
      {"-0", "invalid_argument: --port must be in range 1..65535"},
      {"", "invalid_argument: invalid stoul argument: --port must be an integer"},
      {"   ", "invalid_argument: invalid stoul argument: --port must be an integer"},
      {"abc", "invalid_argument: invalid stoul argument: --port must be an integer"},
      {"-", "invalid_argument: invalid stoul argument: --port must be an integer"},
      {"+ 1", "invalid_argument: invalid stoul argument: --port must be an integer"},
      {"0x50", "invalid_argument: --port must be an integer"},
      {"99999999999", "out_of_range: stoul argument out of range: --port must be in range 1..65535"},
      {"4294967296", "out_of_range: stoul argument out of range: --port must be in range 1..65535"},
      {"-4294967296", "out_of_range: stoul argument out of range: --port must be in range 1..65535"},
      {"123456789012345678901234567890",
       "out_of_range: stoul argument out of range: --port must be in range 1..65535"},
      // The conversion fails before the text after the number is looked at.
      {"99999999999x", "out_of_range: stoul argument out of range: --port must be in range 1..65535"},
  };
  // Each case is compared as one string, either the port printed as a number or the failure, so
  // both kinds of row share one column.
  for (const Case& c : cases) {
    std::string outcome;
    const std::string failure = FailureOf([&] { outcome = std::to_string(ParsePortValue(c.value, "--port")); });
    EXPECT_EQ(failure == "no exception" ? outcome : failure, c.expected) << "value '" << c.value << "'";
  }
}

// ConvertToUnsigned32 wraps "-1" to 4294967295 and sets negative. The consumed count includes
// leading white space: six white-space characters plus "12" make 8. IsWhole holds only when the
// whole text was consumed and the value is in range.
TEST(NumberConversions, FollowTheCLibraryWithThirtyTwoBitRangesAndNeverThrow) {
  EXPECT_EQ(ConvertToUnsigned32("4294967295").value, 4294967295U);
  EXPECT_EQ(ConvertToUnsigned32("-1").value, 4294967295U);
  EXPECT_TRUE(ConvertToUnsigned32("-1").negative);
  EXPECT_EQ(ConvertToUnsigned32("\t\n\v\f\r 12ab").consumed, 8U);
  EXPECT_FALSE(ConvertToUnsigned32("12ab").IsWhole("12ab"));
  EXPECT_TRUE(ConvertToUnsigned32(" 12").IsWhole(" 12"));
  EXPECT_EQ(ConvertToUnsigned32("4294967296").outcome, ConversionOutcome::OutOfRange);
  EXPECT_FALSE(ConvertToUnsigned32("4294967296").IsWhole("4294967296"));
  EXPECT_EQ(ConvertToUnsigned32("+").outcome, ConversionOutcome::NoNumber);

  // " -12x" consumes four characters: the space, the sign and two digits. The value is kept even
  // though the text after it is not part of the number.
  EXPECT_EQ(ConvertToInt32("2147483647").value, 2147483647);
  EXPECT_EQ(ConvertToInt32("-2147483648").value, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ConvertToInt32(" -12x").value, -12);
  EXPECT_EQ(ConvertToInt32(" -12x").consumed, 4U);
  EXPECT_EQ(ConvertToInt32("2147483648").outcome, ConversionOutcome::OutOfRange);
  EXPECT_EQ(ConvertToInt32("-2147483649").outcome, ConversionOutcome::OutOfRange);
  EXPECT_EQ(ConvertToInt32("x1").outcome, ConversionOutcome::NoNumber);
  EXPECT_FALSE(ConvertToInt32("x1").IsWhole("x1"));
  EXPECT_FALSE(ConvertToInt32("").IsWhole(""));

  // " 12.5abc" consumes five characters. "inf" and "nan" are accepted as in the C library. An
  // overflowing "1e999" still consumes all five characters but reports OutOfRange.
  EXPECT_EQ(ConvertToDouble(" 12.5abc").value, 12.5);
  EXPECT_EQ(ConvertToDouble(" 12.5abc").consumed, 5U);
  EXPECT_EQ(ConvertToDouble("1e3").value, 1000.0);
  EXPECT_TRUE(std::isinf(ConvertToDouble("inf").value));
  EXPECT_TRUE(std::isnan(ConvertToDouble("nan").value));
  EXPECT_EQ(ConvertToDouble("abc").outcome, ConversionOutcome::NoNumber);
  EXPECT_EQ(ConvertToDouble("").outcome, ConversionOutcome::NoNumber);
  EXPECT_EQ(ConvertToDouble("1e999").outcome, ConversionOutcome::OutOfRange);
  EXPECT_EQ(ConvertToDouble("1e999").consumed, 5U);
  // An embedded terminator ends the number; the caller sees unconverted text.
  EXPECT_EQ(ConvertToDouble(std::string("5\0" "1", 3)).consumed, 1U);
}

TEST(BuildLocalTargetUrl, MapsWildcardsAndLocalhostToLoopbackAndBracketsIpv6) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string url;
  };
  const Case cases[] = {
      {"0.0.0.0", 8080, "http://127.0.0.1:8080"},
      {"*", 1, "http://127.0.0.1:1"},
      {"+", 65535, "http://127.0.0.1:65535"},
      {"localhost", 8080, "http://127.0.0.1:8080"},
      {"::", 9000, "http://[::1]:9000"},
      {"fe80::1", 80, "http://[fe80::1]:80"},
      {"[::1]", 80, "http://[::1]:80"},
      {"LOCALHOST", 80, "http://LOCALHOST:80"},
      {"192.168.1.20", 8080, "http://192.168.1.20:8080"},
      {"", 80, "http://:80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildLocalTargetUrl(c.host, c.port), c.url) << "host '" << c.host << "'";
  }
}

// A host is bracketed when it contains a colon and does not already start with "[".
TEST(BracketIpv6Host, BracketsOnlyUnbracketedTextWithAColon) {
  EXPECT_EQ(BracketIpv6Host("::1"), "[::1]");
  EXPECT_EQ(BracketIpv6Host("[::1]"), "[::1]");
  EXPECT_EQ(BracketIpv6Host("host"), "host");
  EXPECT_EQ(BracketIpv6Host(""), "");
  EXPECT_EQ(BracketIpv6Host("a:b"), "[a:b]");
}

// Only the ends are trimmed: the inner space in "a b" stays.
TEST(TrimWhitespace, RemovesCLocaleWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(TrimWhitespace(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(TrimWhitespace("   "), "");
  EXPECT_EQ(TrimWhitespace(""), "");
  EXPECT_EQ(TrimWhitespace("x"), "x");
  // A no-break space in UTF-8 is not C locale white space.
  EXPECT_EQ(TrimWhitespace("\xC2\xA0x"), "\xC2\xA0x");
}

// The line is trimmed, then it must be a whole number from 0 to the highest index, here 2. "3", "1
// 2" and an overflowing number all give std::nullopt rather than an exception, and "-0" counts as
// 0.
TEST(ParseSelectionIndex, AcceptsWholeNumbersFromZeroToTheHighest) {
  struct Case {
    std::string line;
    std::optional<std::int32_t> index;
  };
  const Case cases[] = {
      {" 1 ", 1},        {"+2", 2},      {"01", 1},      {"0", 0},         {"0\r", 0},       {"2\n", 2},
      {"3", std::nullopt}, {"-1", std::nullopt}, {"1.0", std::nullopt}, {"1a", std::nullopt},
      {"   ", std::nullopt}, {"", std::nullopt}, {"- 1", std::nullopt}, {"1 2", std::nullopt},
      {"99999999999", std::nullopt}, {"-0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSelectionIndex(c.line, 2), c.index) << "line '" << c.line << "'";
  }
  // With the highest index 0, only "0" is accepted, as when only the local server is offered.
  EXPECT_EQ(ParseSelectionIndex("0", 0), 0);
  EXPECT_EQ(ParseSelectionIndex("1", 0), std::nullopt);
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
