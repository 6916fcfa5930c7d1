#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <json/value.h>

#include "contracts/stream_payload_kind.h"

namespace nuvesta::distributed::contracts {

inline constexpr const char* kJsonNotUtf8 = "invalid JSON: text is not valid UTF-8";
inline constexpr const char* kJsonNestedTooDeeply = "invalid JSON: nested too deeply";
inline constexpr const char* kPayloadNotAnObject = "payload must be a JSON object";

// Parses any JSON text; failures are std::invalid_argument "invalid JSON: ...", kJsonNestedTooDeeply for arrays
// and objects nested beyond the reader's limit. A text
// that is not UTF-8, or whose escapes decode to something that is not, fails with kJsonNotUtf8: whatever is read
// here may go out again in WebSocket text frames, whose peers drop the connection on invalid UTF-8.
Json::Value ParseJson(std::string_view text);
// ParseJson, then the root must be an object.
Json::Value ParseJsonObject(std::string_view text);

// Compact (or two-space indented) JSON, keys sorted, UTF-8 written raw. A NaN or infinite number anywhere in the
// value throws std::invalid_argument "JSON numbers must be finite": JSON has no text for it.
std::string WriteJson(const Json::Value& value, bool pretty = false);
// Appends the compact text of a value, or of a string as a JSON string, to text; the same rules as WriteJson.
void AppendJson(std::string& text, const Json::Value& value);
void AppendJsonString(std::string& text, std::string_view value);

std::string ReadNonEmptyStringMember(const Json::Value& object, const std::string& key);
std::string ReadOptionalStringMember(const Json::Value& object, const std::string& key);
std::int64_t ReadNonNegativeIntegerMember(const Json::Value& object, const std::string& key);
Json::Value ReadObjectMember(const Json::Value& object, const std::string& key);
// The same, taken out of the object (its member is left null) instead of copied.
Json::Value TakeObjectMember(Json::Value& object, const std::string& key);
Json::Value CopyJsonObjectPayload(const Json::Value& value);
StreamPayloadKind ReadPayloadKind(const Json::Value& object);

// UTC time of the wall clock in whole seconds, as "YYYY-MM-DDTHH:MM:SSZ".
std::string CurrentUtcTimestamp();

}  // namespace nuvesta::distributed::contracts
