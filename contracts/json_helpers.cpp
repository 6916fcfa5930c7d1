#include "contracts/json_helpers.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

#include "contracts/utf8.h"

namespace nuvesta::distributed::contracts {
namespace {

std::unique_ptr<Json::StreamWriter> MakeWriter(bool pretty) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = pretty ? "  " : "";
  builder["emitUTF8"] = true;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// Writers are reused per thread: building one per call costs more than writing a pose.
Json::StreamWriter& ThreadWriter(bool pretty) {
  thread_local const std::unique_ptr<Json::StreamWriter> compact = MakeWriter(false);
  thread_local const std::unique_ptr<Json::StreamWriter> indented = MakeWriter(true);
  return pretty ? *indented : *compact;
}

// jsoncpp writes infinities as 1e+9999 and NaN as null: text that no reader gives back as the number written.
void RequireFiniteNumbers(const Json::Value& value) {
  if (value.type() == Json::realValue && !std::isfinite(value.asDouble())) {
    throw std::invalid_argument("JSON numbers must be finite");
  }
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      RequireFiniteNumbers(member);
    }
  }
}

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
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = ThreadReader().parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception& error) {
    // jsoncpp throws instead of reporting for input nested beyond its depth limit.
    errors = error.what();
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
  RequireFiniteNumbers(value);
  std::ostringstream out;
  ThreadWriter(pretty).write(value, &out);
  return std::move(out).str();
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

Json::Value CopyJsonObjectPayload(const Json::Value& value) {
  if (!value.isObject()) {
    throw std::invalid_argument("payload must be a JSON object");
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
