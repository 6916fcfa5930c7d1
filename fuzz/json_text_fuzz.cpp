// Any text read as JSON gives what jsoncpp's own reader gives (the same value with the same types, or a failure),
// and any value read is written as jsoncpp's own compact writer writes it, without comments; an envelope read from
// it is written as the text of its tree.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <json/reader.h>
#include <json/writer.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "contracts/utf8.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;

namespace {

bool JsoncppReads(std::string_view text, Json::Value& value) {
  static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}

std::string JsoncppWrites(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Comments jsoncpp kept from the text are not written: inside compact text they would end it early.
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value);
}

void CheckEnvelope(const Json::Value& value) {
  contracts::StreamEnvelope envelope;
  try {
    envelope = contracts::ParseStreamEnvelope(value);
    if (envelope.timestamp.empty()) {
      envelope.timestamp = "2026-01-01T00:00:00Z";  // else each write takes the time of its own call
    }
    const std::string tree = contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "fuzz"));
    fuzz::Require(contracts::WriteStreamEnvelopeJson(envelope, "fuzz") == tree,
                  "an envelope is written as the text of its tree");
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Json::Value expected;
  const bool expectedRead = contracts::IsValidUtf8(text) && JsoncppReads(text, expected);
  Json::Value value;
  try {
    value = contracts::ParseJson(text);
  } catch (const std::invalid_argument&) {
    // jsoncpp may read what is refused for its UTF-8 escapes only.
    fuzz::Require(!expectedRead || text.find("\\u") != std::string_view::npos, "a text jsoncpp reads is read");
    return 0;
  }
  fuzz::Require(expectedRead && value == expected, "a text is read as jsoncpp reads it");
  fuzz::Require(contracts::WriteJson(value) == JsoncppWrites(value), "a value is written as jsoncpp writes it");
  CheckEnvelope(value);
  return 0;
}
