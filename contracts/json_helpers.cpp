#include "contracts/json_helpers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

#include "contracts/utf8.h"

namespace nuvesta::distributed::contracts {
namespace {

// Reused per thread: building a writer costs more than writing a small value.
Json::StreamWriter& IndentedWriter() {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  return *writer;
}

constexpr const char* kNumbersMustBeFinite = "JSON numbers must be finite";

// jsoncpp writes infinities as 1e+9999 and NaN as null: text that no reader gives back as the number written.
void RequireFiniteNumbers(const Json::Value& value) {
  if (value.type() == Json::realValue && !std::isfinite(value.asDouble())) {
    throw std::invalid_argument(kNumbersMustBeFinite);
  }
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      RequireFiniteNumbers(member);
    }
  }
}

// Writes the text jsoncpp's compact writer (no indentation, UTF-8 raw) writes, byte for byte, straight into one
// string: jsoncpp goes through an output stream and printf for every value, and a server writes every envelope it
// fans out.
class CompactJsonWriter {
 public:
  explicit CompactJsonWriter(std::string& out) : out_(out) {}

  void Write(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue:
        out_ += "null";
        break;
      case Json::booleanValue:
        out_ += value.asBool() ? "true" : "false";
        break;
      case Json::intValue:
        WriteNumber(value.asLargestInt());
        break;
      case Json::uintValue:
        WriteNumber(value.asLargestUInt());
        break;
      case Json::realValue:
        WriteDouble(value.asDouble());
        break;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        WriteQuoted(begin, end);
        break;
      }
      case Json::arrayValue:
        WriteArray(value);
        break;
      case Json::objectValue:
        WriteObject(value);
        break;
    }
  }

  void WriteQuoted(const char* begin, const char* end) {
    out_ += '"';
    for (const char* plain = begin; plain != end;) {
      const char* special = std::find_if(plain, end, NeedsEscape);
      out_.append(plain, special);
      if (special == end) {
        break;
      }
      WriteEscaped(static_cast<unsigned char>(*special));
      plain = special + 1;
    }
    out_ += '"';
  }

 private:
  template <typename Number>
  void WriteNumber(Number number) {
    char digits[24];
    out_.append(std::begin(digits), std::to_chars(std::begin(digits), std::end(digits), number).ptr);
  }

  // As printf's "%.17g", which is what jsoncpp writes, then ".0" on a whole number so that it reads back as a double.
  void WriteDouble(double number) {
    if (!std::isfinite(number)) {
      throw std::invalid_argument(kNumbersMustBeFinite);
    }
    char digits[32];
    char* end = std::to_chars(std::begin(digits), std::end(digits), number, std::chars_format::general, 17).ptr;
    out_.append(std::begin(digits), end);
    if (std::find_if(std::begin(digits), end, [](char c) { return c == '.' || c == 'e'; }) == end) {
      out_ += ".0";
    }
  }

  static bool NeedsEscape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

  void WriteEscaped(unsigned char c) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\r':
        out_ += "\\r";
        return;
      case '\t':
        out_ += "\\t";
        return;
      default:
        constexpr char kHex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
  }

  // Elements are walked with the value's iterator: jsoncpp keeps an array in a map, so indexing looks each one up.
  void WriteArray(const Json::Value& array) {
    out_ += '[';
    for (auto element = array.begin(); element != array.end(); ++element) {
      if (element != array.begin()) {
        out_ += ',';
      }
      Write(*element);
    }
    out_ += ']';
  }

  void WriteObject(const Json::Value& object) {
    out_ += '{';
    for (auto member = object.begin(); member != object.end(); ++member) {
      if (member != object.begin()) {
        out_ += ',';
      }
      const char* nameEnd = nullptr;
      const char* name = member.memberName(&nameEnd);
      WriteQuoted(name, nameEnd);
      out_ += ':';
      Write(*member);
    }
    out_ += '}';
  }

  std::string& out_;
};

// Reads the plain JSON that peers nearly always send into the value jsoncpp would build from it, without
// jsoncpp's token layer and the string stream it reads each number through. Plain means: no comments, escapes,
// control characters, trailing commas or text after the value, numbers in JSON's own grammar and in the range
// of normal doubles, at most kMaxDepth levels. Read returns false on anything else, which is left to jsoncpp: it
// reads what it accepts beyond that and words every error.
class PlainJsonReader {
 public:
  explicit PlainJsonReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool Read(Json::Value& root) {
    if (!ReadValue(root, 0)) {
      return false;
    }
    SkipSpaces();
    return at_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool ReadValue(Json::Value& value, int depth) {
    SkipSpaces();
    if (at_ == end_) {
      return false;
    }
    switch (*at_) {
      case '{':
        return depth < kMaxDepth && ReadObject(value, depth + 1);
      case '[':
        return depth < kMaxDepth && ReadArray(value, depth + 1);
      case '"':
        return ReadStringValue(value);
      case 't':
        return ReadLiteral("true", Json::Value(true), value);
      case 'f':
        return ReadLiteral("false", Json::Value(false), value);
      case 'n':
        return ReadLiteral("null", Json::Value(), value);
      default:
        return ReadNumber(value);
    }
  }

  bool ReadObject(Json::Value& object, int depth) {
    object = Json::Value(Json::objectValue);
    return ReadSequence('}', [&] {
      std::string_view name;
      if (!ReadString(name)) {
        return false;
      }
      SkipSpaces();
      // A name given twice keeps its last value, as jsoncpp keeps it.
      return Consume(':') && ReadValue(*object.demand(name.data(), name.data() + name.size()), depth);
    });
  }

  bool ReadArray(Json::Value& array, int depth) {
    array = Json::Value(Json::arrayValue);
    return ReadSequence(']', [&] { return ReadValue(array.append(Json::Value()), depth); });
  }

  // The opening bracket, then elements read by readElement and parted by commas, then the closing one.
  template <typename ReadElement>
  bool ReadSequence(char closing, ReadElement readElement) {
    ++at_;
    SkipSpaces();
    if (Consume(closing)) {
      return true;
    }
    do {
      SkipSpaces();
      if (!readElement()) {
        return false;
      }
      SkipSpaces();
    } while (Consume(','));
    return Consume(closing);
  }

  bool ReadStringValue(Json::Value& value) {
    std::string_view text;
    if (!ReadString(text)) {
      return false;
    }
    value = Json::Value(text.data(), text.data() + text.size());
    return true;
  }

  bool ReadString(std::string_view& text) {
    if (!Consume('"')) {
      return false;
    }
    const char* begin = at_;
    at_ = std::find_if(at_, end_, [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    if (at_ == end_ || *at_ != '"') {
      return false;
    }
    text = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
    ++at_;
    return true;
  }

  bool ReadLiteral(std::string_view literal, Json::Value literalValue, Json::Value& value) {
    if (static_cast<std::size_t>(end_ - at_) < literal.size() || std::string_view(at_, literal.size()) != literal) {
      return false;
    }
    at_ += literal.size();
    value = std::move(literalValue);
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?  A whole number is an integer value, negative or up to the
  // largest Int64 signed and unsigned above; anything with a fraction or an exponent is a double.
  bool ReadNumber(Json::Value& value) {
    const char* begin = at_;
    const bool negative = Consume('-');
    if (Consume('0')) {
      if (at_ != end_ && IsDigit(*at_)) {
        return false;
      }
    } else if (SkipDigits() == 0) {
      return false;
    }
    bool whole = true;
    if (Consume('.')) {
      whole = false;
      if (SkipDigits() == 0) {
        return false;
      }
    }
    if (Consume('e') || Consume('E')) {
      whole = false;
      if (!Consume('+')) {
        Consume('-');
      }
      if (SkipDigits() == 0) {
        return false;
      }
    }
    return whole ? ReadInteger(begin + (negative ? 1 : 0), negative, value) : ReadDouble(begin, value);
  }

  bool ReadInteger(const char* digits, bool negative, Json::Value& value) const {
    std::uint64_t magnitude = 0;
    if (std::from_chars(digits, at_, magnitude).ec != std::errc()) {
      return false;
    }
    constexpr auto kLargestInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      if (magnitude > kLargestInt + 1) {
        return false;
      }
      value = Json::Value(static_cast<Json::Int64>(0 - magnitude));
    } else if (magnitude > kLargestInt) {
      value = Json::Value(static_cast<Json::UInt64>(magnitude));
    } else {
      value = Json::Value(static_cast<Json::Int64>(magnitude));
    }
    return true;
  }

  bool ReadDouble(const char* begin, Json::Value& value) const {
    double number = 0.0;
    if (std::from_chars(begin, at_, number).ec != std::errc() ||
        (number != 0.0 && !std::isnormal(number))) {
      return false;
    }
    value = Json::Value(number);
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::size_t SkipDigits() {
    const char* begin = at_;
    at_ = std::find_if_not(at_, end_, IsDigit);
    return static_cast<std::size_t>(at_ - begin);
  }

  void SkipSpaces() {
    at_ = std::find_if_not(at_, end_, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  }

  bool Consume(char expected) {
    if (at_ == end_ || *at_ != expected) {
      return false;
    }
    ++at_;
    return true;
  }

  const char* at_;
  const char* end_;
};

Json::CharReader& ThreadReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  return *reader;
}

// An escape such as "\udc00" decodes to a lone surrogate, which is not UTF-8 either.
bool HoldsOnlyUtf8(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return IsValidUtf8(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }
  if (value.isObject()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!IsValidUtf8(member.name()) || !HoldsOnlyUtf8(*member)) {
        return false;
      }
    }
  } else if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!HoldsOnlyUtf8(element)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Json::Value ParseJson(std::string_view text) {
  if (!IsValidUtf8(text)) {
    throw std::invalid_argument(kJsonNotUtf8);
  }
  if (Json::Value plain; PlainJsonReader(text).Read(plain)) {
    return plain;
  }
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = ThreadReader().parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    // jsoncpp throws instead of reporting for input nested beyond its depth limit.
    throw std::invalid_argument(kJsonNestedTooDeeply);
  }
  if (!parsed) {
    throw std::invalid_argument("invalid JSON: " + errors);
  }
  if (text.find("\\u") != std::string_view::npos && !HoldsOnlyUtf8(root)) {
    throw std::invalid_argument(kJsonNotUtf8);
  }
  return root;
}

Json::Value ParseJsonObject(std::string_view text) {
  Json::Value root = ParseJson(text);
  if (!root.isObject()) {
    throw std::invalid_argument("JSON root must be an object");
  }
  return root;
}

std::string WriteJson(const Json::Value& value, bool pretty) {
  if (!pretty) {
    std::string text;
    AppendJson(text, value);
    return text;
  }
  RequireFiniteNumbers(value);
  std::ostringstream out;
  IndentedWriter().write(value, &out);
  return std::move(out).str();
}

void AppendJson(std::string& text, const Json::Value& value) { CompactJsonWriter(text).Write(value); }

void AppendJsonString(std::string& text, std::string_view value) {
  CompactJsonWriter(text).WriteQuoted(value.data(), value.data() + value.size());
}

std::string ReadNonEmptyStringMember(const Json::Value& object, const std::string& key) {
  const Json::Value* member = object.find(key.data(), key.data() + key.size());
  if (member == nullptr || !member->isString() || member->asString().empty()) {
    throw std::invalid_argument(key + " must be a non-empty string");
  }
  return member->asString();
}

std::string ReadOptionalStringMember(const Json::Value& object, const std::string& key) {
  const Json::Value* member = object.find(key.data(), key.data() + key.size());
  if (member == nullptr) {
    return {};
  }
  if (!member->isString()) {
    throw std::invalid_argument(key + " must be a string");
  }
  return member->asString();
}

std::int64_t ReadNonNegativeIntegerMember(const Json::Value& object, const std::string& key) {
  const Json::Value* member = object.find(key.data(), key.data() + key.size());
  const std::string message = key + " must be a non-negative integer";
  if (member == nullptr || !member->isIntegral()) {
    throw std::invalid_argument(message);
  }
  // isIntegral also admits values up to 2^64 that asInt64 cannot hold.
  if (!member->isInt64()) {
    throw std::invalid_argument(message);
  }
  const std::int64_t value = member->asInt64();
  if (value < 0) {
    throw std::invalid_argument(message);
  }
  return value;
}

Json::Value ReadObjectMember(const Json::Value& object, const std::string& key) {
  const Json::Value* member = object.find(key.data(), key.data() + key.size());
  if (member == nullptr || !member->isObject()) {
    throw std::invalid_argument(key + " must be a JSON object");
  }
  return *member;
}

Json::Value TakeObjectMember(Json::Value& object, const std::string& key) {
  const Json::Value* member = object.find(key.data(), key.data() + key.size());
  if (member == nullptr || !member->isObject()) {
    throw std::invalid_argument(key + " must be a JSON object");
  }
  Json::Value taken;
  taken.swap(object[key]);
  return taken;
}

Json::Value CopyJsonObjectPayload(const Json::Value& value) {
  if (!value.isObject()) {
    throw std::invalid_argument(kPayloadNotAnObject);
  }
  return value;
}

StreamPayloadKind ReadPayloadKind(const Json::Value& object) {
  const Json::Value& member = object["payloadKind"];
  if (!member.isString()) {
    throw std::invalid_argument("payloadKind must be a string");
  }
  const std::string& text = member.asString();
  if (text == "json") {
    return StreamPayloadKind::Json;
  }
  if (text == "binary") {
    return StreamPayloadKind::Binary;
  }
  throw std::invalid_argument("payloadKind must be 'json' or 'binary'");
}

std::string CurrentUtcTimestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

}  // namespace nuvesta::distributed::contracts
