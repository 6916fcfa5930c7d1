/*
 * Tests hold the JSON helpers to jsoncpp's own behaviour. ParseJson must give the same value, or
 * the same error text, as a default CharReader. WriteJson's compact form must match jsoncpp's
 * writer byte for byte. Both helpers also add their own refusals for text that is not UTF-8 and
 * for non-finite numbers. The member readers are pinned to the exact messages they give for each
 * member name and type. A threaded test checks the timestamp form. Random inputs use fixed seeds,
 * so a failure repeats on every run.
 */
#include "contracts/json_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "contracts/exceptions.h"
#include "contracts/utf8.h"
#include "tests/contracts/exception_message.h"
#include "tests/contracts/timestamp_form.h"

namespace nuvesta::distributed::contracts {
namespace {

using ::testing::StartsWith;
using test_helpers::MessageOf;

// ParseJson accepts any root, including arrays and bare numbers. Only ParseJsonObject requires an
// object. Syntax errors get the "invalid JSON: " prefix.
TEST(ParseJson, AcceptsAnyRootAndReportsSyntaxErrors) {
  EXPECT_TRUE(ParseJson("[1,2]").isArray());
  EXPECT_TRUE(ParseJson("3").isInt());
  EXPECT_THAT(MessageOf([] { ParseJson(""); }), StartsWith("invalid JSON: "));
  EXPECT_THAT(MessageOf([] { ParseJson("{\"a\":"); }), StartsWith("invalid JSON: "));
  EXPECT_EQ(MessageOf([] { ParseJsonObject("[1,2]"); }), "JSON root must be an object");
  EXPECT_TRUE(ParseJsonObject("{\"a\":1}").isObject());
}

// MessageOf catches only std::invalid_argument, so a matching prefix shows that overly deep input
// comes back as an ordinary parse failure through both entry points.
TEST(ParseJson, DeepNestingIsAParseFailureNotAJsonException) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_THAT(MessageOf([&] { ParseJson(deep); }), StartsWith("invalid JSON: "));
  const std::string deepObject = "{\"a\":" + deep + "}";
  EXPECT_THAT(MessageOf([&] { ParseJsonObject(deepObject); }), StartsWith("invalid JSON: "));
}

// Whatever the text, ParseJson gives what jsoncpp's own reader gives: the same value with the same types, or the
// same failure.
class ParsedAsJsoncpp : public ::testing::Test {
 protected:
  // On success, both the values and their compact text must match. On failure, ParseJson's message
  // must be the prefix followed by jsoncpp's own error text, unchanged.
  static void ExpectSameAsJsoncpp(const std::string& text) {
    Json::Value expected;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &expected, &errors)) {
      const Json::Value parsed = ParseJson(text);
      EXPECT_EQ(parsed, expected) << text;
      EXPECT_EQ(WriteJson(parsed), WriteJson(expected)) << text;
    } else {
      EXPECT_EQ(MessageOf([&] { ParseJson(text); }), "invalid JSON: " + errors) << text;
    }
  }
};

TEST_F(ParsedAsJsoncpp, PlainAndUnusualTexts) {
  // The second group lists texts that go beyond strict JSON: trailing commas, leading zeros,
  // comments, a byte order mark, out-of-range exponents, control bytes and nesting at 64 and 65
  // levels. Whatever the reference reader does with each one, ParseJson must do the same.
  const std::vector<std::string> texts = {
      // plain JSON
      R"({"stream":"pose","payload":{"x":0.125,"v":[1,-2,3.5e-3,1E+2,-0.0,0]},"ok":true,"no":false,"n":null})",
      " \t\r\n[ {} , [ ] , \"\" , \"\xC3\xA9\" ] \n",
      R"({"a":1,"a":{"b":2}})",  // a repeated name keeps its last value
      "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "-0", "0.1", "2.2250738585072014e-308",
      "1.7976931348623157e308", "123456789012345678901234567890",
      // what jsoncpp reads beyond plain JSON, or refuses
      R"({"a":1,})", "[1,]", "01", "-", "+1", "1.", ".5", "1e", "1e400", "-1e400", "5e-324", "1e-400", "nulll", "tru",
      "1 2", "{}x", "[1 2]", R"({"a" 1})", "\"a\x01\"", R"("a\"b\u00e9\n")", "// note\n[1]", "[1] /* end */",
      "\xEF\xBB\xBF{}", "", "   ", "[", "{\"a\":", "\"open", "NaN", "Infinity",
      std::string(65, '[') + std::string(65, ']'), std::string(64, '[') + std::string(64, ']'),
  };
  for (const std::string& text : texts) {
    ExpectSameAsJsoncpp(text);
  }
}

TEST_F(ParsedAsJsoncpp, RandomNumbersAndNesting) {
  // The fixed seed gives the same 2000 documents on every run.
  std::mt19937_64 random(22);
  const auto anyNumber = [&] {
    switch (random() % 4) {
      case 0:
        // Shifting a random signed value right by 0 to 63 bits spreads magnitudes from the full
        // range down to 0 or -1.
        return std::to_string(static_cast<std::int64_t>(random()) >> (random() % 64));
      case 1:
        // These are unsigned values up to 18446744073709551615, which is beyond Int64.
        return std::to_string(random());
      case 2: {
        // Random bits read as a double reach subnormals and huge exponents. Non-finite results
        // become 0.5 because WriteJson refuses them.
        const double number = std::bit_cast<double>(random());
        return std::isfinite(number) ? WriteJson(Json::Value(number)) : std::string("0.5");
      }
      default:
        // This forms decimal text with an exponent. For example, a draw of 12345 with 25 gives
        // "12.345000e5", since the exponent is 25 - 20.
        return std::to_string(static_cast<double>(random() % 100000) / 1000.0) + "e" +
               std::to_string(static_cast<int>(random() % 40) - 20);
    }
  };
  for (int document = 0; document < 2000; ++document) {
    // Each document is an object holding an array of eight numbers and a nested object with one
    // more number.
    std::string text = "{\"n\":[";
    for (int index = 0; index < 8; ++index) {
      text += (index > 0 ? "," : "") + anyNumber();
    }
    text += "],\"o\":{\"k\":" + anyNumber() + "}}";
    ExpectSameAsJsoncpp(text);
  }
}

// IsValidUtf8 must refuse overlong forms, surrogates, values above the top code point, cut-off
// sequences and stray bytes, while accepting the empty string.
TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // two, three and four byte forms
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},                   // U+FFFF, U+10FFFF
      {"\xFF\xFE", false},                                          // bytes that never occur
      {"\x80", false},                                               // a stray continuation byte
      {"\xC3", false},                                               // a sequence cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},                                          // overlong forms
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xED\xA0\x80", false},                                     // a surrogate
      {"\xF4\x90\x80\x80", false},                                // above U+10FFFF
      {"\xC3\x28", false},                                          // a lead byte without its continuation
  };
  for (const auto& row : cases) {
    // PrintToString shows the bytes of a failing row, because raw bytes would not print readably.
    EXPECT_EQ(IsValidUtf8(row.text), row.valid) << ::testing::PrintToString(row.text);
  }
}

TEST(ParseJson, RefusesTextThatIsNotUtf8RawOrEscaped) {
  // The UTF-8 check covers string values here and member names on the next line. Both give the
  // same message, kJsonNotUtf8.
  EXPECT_EQ(MessageOf([] { ParseJson("{\"a\":\"x\xFF\xFEy\"}"); }), kJsonNotUtf8);
  EXPECT_EQ(MessageOf([] { ParseJson("{\"\xFF\":1}"); }), kJsonNotUtf8);
  // A lone low surrogate decodes to bytes that are not UTF-8; a pair decodes to one code point.
  EXPECT_EQ(MessageOf([] { ParseJson(R"({"a":["\udc00"]})"); }), kJsonNotUtf8);
  EXPECT_EQ(MessageOf([] { ParseJson(R"({"\udc00":1})"); }), kJsonNotUtf8);
  // The pair comes back as a single four-byte sequence, not as two escaped halves.
  EXPECT_EQ(ParseJson(R"(["\ud83d\ude00","\u00e9"])")[0].asString(), "\xF0\x9F\x98\x80");
}

// The compact form sorts keys and has no spaces. The pretty form uses two-space indents and " : "
// between a name and its value.
TEST(WriteJson, CompactSortedUtf8AndPretty) {
  Json::Value object(Json::objectValue);
  object["b"] = 1;
  object["a"] = "\xC3\xA9";
  object["c"][0] = true;
  EXPECT_EQ(WriteJson(object), "{\"a\":\"\xC3\xA9\",\"b\":1,\"c\":[true]}");
  EXPECT_EQ(WriteJson(object, true), "{\n  \"a\" : \"\xC3\xA9\",\n  \"b\" : 1,\n  \"c\" : \n  [\n    true\n  ]\n}");
}

// The compact text is jsoncpp's own, byte for byte: peers and stored files were written with it.
class CompactTextAsJsoncpp : public ::testing::Test {
 protected:
  static std::string JsoncppText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
  }
};

TEST_F(CompactTextAsJsoncpp, ForEveryKindOfValue) {
  Json::Value object(Json::objectValue);
  object["b"] = 1;
  object["a"] = Json::Value(Json::arrayValue);
  object["c"] = Json::Value(Json::objectValue);
  // The key has length 3 with a zero byte inside, so keys must not be cut at the first zero byte.
  object[std::string("k\0y", 3)] = Json::Value();
  object["\xC3\xA9"] = -7;
  Json::Value nested(Json::arrayValue);
  nested.append(object);
  nested.append(Json::Value(Json::arrayValue));
  nested.append(false);
  // The values cover null, bool, both ends of Int64, the top of UInt64, an empty string, escapes,
  // and nested objects and arrays.
  const std::vector<Json::Value> values = {
      Json::Value(),
      Json::Value(true),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(std::numeric_limits<Json::Int64>::max()),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(0u),
      Json::Value(""),
      // Control characters with and without a short escape, a quote and a backslash, a slash, DEL, UTF-8 and a
      // byte that is not UTF-8.
      Json::Value(std::string("\0\x01\x07\b\t\n\x0b\f\r\x1e\x1f \"\\/\x7f\xC3\xA9\xFF end", 23)),
      object,
      nested,
  };
  for (const Json::Value& value : values) {
    EXPECT_EQ(WriteJson(value), JsoncppText(value)) << JsoncppText(value);
  }
}

// jsoncpp keeps the comments of a text it reads with the values, and its compact writer wrote them back inline,
// where a line comment swallowed the rest of the text: "[1, // note2]".
TEST(WriteJson, LeavesOutCommentsOfTheTextItWasReadFrom) {
  // Only values survive: the block comment, the line comments and the spacing are all dropped.
  EXPECT_EQ(WriteJson(ParseJson("/* head */ {\"a\": [1, // note\n 2]} // tail\n")), R"({"a":[1,2]})");
}

TEST_F(CompactTextAsJsoncpp, ForDoubles) {
  std::vector<double> numbers = {0.0, -0.0, 1.0, -2.5, 0.1, 100.0, 1e16, 1e17, 1e20, 1e21, 1e-7, 5e-324,
                                 std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                 123456789012345678.0, 1.5e300, -9.999999999999999e22};
  // 17 hand-picked doubles are padded to 20000 with random finite bit patterns, using the same
  // seed every run.
  std::mt19937_64 bits(22);
  while (numbers.size() < 20000) {
    const double number = std::bit_cast<double>(bits());
    if (std::isfinite(number)) {
      numbers.push_back(number);
    }
  }
  for (const double number : numbers) {
    const Json::Value value(number);
    // ASSERT stops at the first mismatch, so one bad formatting rule does not report thousands of
    // failures.
    ASSERT_EQ(WriteJson(value), JsoncppText(value)) << JsoncppText(value);
  }
}

// jsoncpp would write "1e+9999", "-1e+9999" and null, which no reader turns back into the number.
TEST(WriteJson, RefusesNumbersThatJsonCannotHold) {
  for (const double number : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
    Json::Value nested(Json::objectValue);
    nested["payload"]["list"][0] = 1.5;
    // The non-finite number sits deep inside an array, so the check must walk the whole tree. The
    // next line checks the pretty form at the root.
    nested["payload"]["list"][1] = number;
    EXPECT_EQ(MessageOf([&] { WriteJson(nested); }), "JSON numbers must be finite") << number;
    EXPECT_EQ(MessageOf([&] { WriteJson(Json::Value(number), true); }), "JSON numbers must be finite") << number;
  }
  // Finite extremes must still survive a full write and read unchanged, including the largest
  // double, the smallest subnormal and both integer ends.
  const Json::Value extremes = ParseJson(R"([1.7976931348623157e308,-4.9e-324,18446744073709551615,-9223372036854775808])");
  EXPECT_EQ(ParseJson(WriteJson(extremes)), extremes);
}

// A missing, empty or non-string member gives one required-string message naming the member. The
// optional reader turns a missing or empty member into "" but refuses null.
TEST(MemberReaders, StringMembers) {
  const Json::Value object = ParseJsonObject(R"({"empty":"","null":null,"text":"x","number":3})");
  EXPECT_EQ(ReadNonEmptyStringMember(object, "text"), "x");
  EXPECT_EQ(MessageOf([&] { ReadNonEmptyStringMember(object, "empty"); }), "empty must be a non-empty string");
  EXPECT_EQ(MessageOf([&] { ReadNonEmptyStringMember(object, "missing"); }), "missing must be a non-empty string");
  EXPECT_EQ(MessageOf([&] { ReadNonEmptyStringMember(object, "number"); }), "number must be a non-empty string");
  EXPECT_EQ(ReadOptionalStringMember(object, "missing"), "");
  EXPECT_EQ(ReadOptionalStringMember(object, "empty"), "");
  EXPECT_EQ(MessageOf([&] { ReadOptionalStringMember(object, "null"); }), "null must be a string");
}

// 3.0 counts as the integer 3, and INT64_MAX is the largest accepted value. Fractions, negatives,
// strings, null, and anything from 9223372036854775808 upward are refused, whether written as
// digits or with an exponent.
TEST(MemberReaders, NonNegativeIntegers) {
  const std::vector<std::pair<std::string, std::int64_t>> accepted = {
      {"0", 0}, {"3.0", 3}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, expected] : accepted) {
    EXPECT_EQ(ReadNonNegativeIntegerMember(ParseJsonObject("{\"v\":" + text + "}"), "v"), expected) << text;
  }
  for (const std::string text : {"-1", "2.5", "\"3\"", "null", "1e19", "9223372036854775808", "18446744073709551615", "3e30"}) {
    EXPECT_EQ(MessageOf([&] { ReadNonNegativeIntegerMember(ParseJsonObject("{\"v\":" + text + "}"), "v"); }),
              "v must be a non-negative integer")
        << text;
  }
  // A member missing from an empty object gives the same message as a bad value.
  EXPECT_EQ(MessageOf([] { ReadNonNegativeIntegerMember(Json::Value(Json::objectValue), "v"); }),
            "v must be a non-negative integer");
}

TEST(MemberReaders, ObjectsAndPayloadKind) {
  const Json::Value object = ParseJsonObject(R"({"o":{"x":1},"a":[]})");
  EXPECT_EQ(ReadObjectMember(object, "o")["x"].asInt(), 1);
  EXPECT_EQ(MessageOf([&] { ReadObjectMember(object, "a"); }), "a must be a JSON object");
  EXPECT_EQ(MessageOf([&] { ReadObjectMember(object, "missing"); }), "missing must be a JSON object");
  // CopyJsonObjectPayload refuses anything that is not an object, using the name "payload".
  EXPECT_EQ(MessageOf([] { CopyJsonObjectPayload(Json::Value(Json::arrayValue)); }), "payload must be a JSON object");

  EXPECT_EQ(ReadPayloadKind(ParseJsonObject(R"({"payloadKind":"json"})")), StreamPayloadKind::Json);
  EXPECT_EQ(ReadPayloadKind(ParseJsonObject(R"({"payloadKind":"binary"})")), StreamPayloadKind::Binary);
  // payloadKind is case-sensitive and must not be empty. A member that is not a string gets a
  // different message.
  for (const std::string kind : {"\"JSON\"", "\"Binary\"", "\"\""}) {
    EXPECT_EQ(MessageOf([&] { ReadPayloadKind(ParseJsonObject("{\"payloadKind\":" + kind + "}")); }),
              "payloadKind must be 'json' or 'binary'");
  }
  EXPECT_EQ(MessageOf([] { ReadPayloadKind(ParseJsonObject(R"({"payloadKind":1})")); }), "payloadKind must be a string");
}

TEST(CurrentUtcTimestamp, HasTheFixedFormFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> malformed{0};
  // Eight threads each make 500 calls. Bad forms are counted in an atomic, so the count stays
  // exact across threads.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!test_helpers::HasUtcTimestampForm(CurrentUtcTimestamp())) ++malformed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(malformed.load(), 0);
  // A space in place of the T is refused, which checks the helper as well as the clock.
  EXPECT_FALSE(test_helpers::HasUtcTimestampForm("2026-03-05 07:04:09Z"));
  EXPECT_TRUE(test_helpers::HasUtcTimestampForm("2026-03-05T07:04:09Z"));
}

TEST(Exceptions, CarryCodeAndMessage) {
  // The copy must keep both the numeric code, expected to be 4 here, and the message.
  const runtime::server::GenericServerException error(runtime::server::ServerErrorCode::VersionConflict, "stale");
  const runtime::server::GenericServerException copy = error;
  EXPECT_EQ(copy.code, 4);
  EXPECT_STREQ(copy.what(), "stale");
  // JsonConversionException must bind to std::runtime_error and keep its message.
  const std::runtime_error& base = JsonConversionException("bad");
  EXPECT_STREQ(base.what(), "bad");
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
