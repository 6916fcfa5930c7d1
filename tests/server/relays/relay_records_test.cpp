/*
 * Tests the relay contract helpers: turning a source base URI into its spellings and parts,
 * reading upsert requests and persisted relay sets from JSON, and writing relay sets and relay
 * infos back to JSON. Every test is a table of rows, and each row runs under SCOPED_TRACE of its
 * input so that a failure names the row. Errors are compared by their exact message text, so a
 * change to a message must be made in the helper and here together. Bad URIs surface as
 * ServerError with InvalidEnvelope; bad JSON surfaces as std::invalid_argument.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "server/relays/relay_base_uri.h"
#include "server/relays/stream_relay_records.h"
#include "tests/server/relays/relay_test_support.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::ParseJson;
using contracts::StreamRelayMode;
using relay_testing::ExpectServerError;

// One input text together with every field NormalizeRelayBaseUri is expected to derive from it.
struct NormalizedCase {
  std::string text;
  std::string baseUri;
  std::string webSocketBaseUri;
  std::string path;
  std::string comparableBaseUri;
  std::string host;
  std::uint16_t port;
  bool secure;
};

TEST(RelayBaseUriTest, NormalisesEveryAcceptedForm) {
  const std::vector<NormalizedCase> cases = {
      {"http://Host:8080/", "http://Host:8080", "ws://Host:8080", "/", "http://host:8080", "host", 8080, false},
      {"https://h/prefix/?a=1#x", "https://h/prefix", "wss://h/prefix", "/prefix", "https://h/prefix", "h", 443, true},
      {"http://h:1?x=/y", "http://h:1", "ws://h:1", "/", "http://h:1", "h", 1, false},
      {"ws://h:9/a//b///", "ws://h:9/a//b", "ws://h:9/a//b", "/a//b", "ws://h:9/a//b", "h", 9, false},
      {"wss://[::1]:9000/", "wss://[::1]:9000", "wss://[::1]:9000", "/", "wss://[::1]:9000", "::1", 9000, true},
      {"ws://h", "ws://h", "ws://h", "/", "ws://h", "h", 80, false},
      // Any letter case of the scheme is the same scheme, and the WebSocket client gets one it knows.
      {"HTTP://H:80/P", "HTTP://H:80/P", "ws://H:80/P", "/P", "http://h:80/p", "h", 80, false},
      {"Https://h:8443", "Https://h:8443", "wss://h:8443", "/", "https://h:8443", "h", 8443, true},
      {"http://h:/", "http://h:", "ws://h:", "/", "http://h:", "h", 80, false},
      {"http://h:99999", "http://h:99999", "ws://h:99999", "/", "http://h:99999", "h", 0, false},
      {"http://h:8080#/fragment", "http://h:8080", "ws://h:8080", "/", "http://h:8080", "h", 8080, false},
  };
  for (const NormalizedCase& c : cases) {
    SCOPED_TRACE(c.text);
    const NormalizedRelayUri uri = NormalizeRelayBaseUri(c.text);
    EXPECT_EQ(uri.baseUri, c.baseUri);
    EXPECT_EQ(uri.webSocketBaseUri, c.webSocketBaseUri);
    EXPECT_EQ(uri.path, c.path);
    EXPECT_EQ(uri.comparableBaseUri, c.comparableBaseUri);
    EXPECT_EQ(uri.host, c.host);
    EXPECT_EQ(uri.port, c.port);
    EXPECT_EQ(uri.secure, c.secure);
  }
}

TEST(RelayBaseUriTest, RefusesWhatIsNoUsableSource) {
  const std::string absolute = "stream relay sourceBaseUri must be an absolute URI";
  const std::string authority = "stream relay sourceBaseUri must include an authority";
  const std::string scheme = "stream relay sourceBaseUri must use http, https, ws or wss";
  const std::string userInfo = "stream relay sourceBaseUri must not include user information";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", absolute},
      {"ab", absolute},
      {"ftp:/x", absolute},
      {"127.0.0.1:8080", absolute},
      {"#http://h", absolute},
      {"http://", authority},
      {"http:///path", authority},
      {"http://?q=1", authority},
      {"ftp://h:21", scheme},
      {"file://host/etc", scheme},
      {"://h:1", scheme},
      {"http://user:secret@h:8080", userInfo},
      {"wss://token@h/p", userInfo},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    ExpectServerError([&] { NormalizeRelayBaseUri(text); }, ServerErrorCode::InvalidEnvelope, message);
  }
}

// Fails the test when the call returns normally, and compares what() exactly when it throws
// std::invalid_argument. Any other exception type is not caught here and escapes to gtest.
template <class Call>
void ExpectInvalidArgument(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

// Members are read in a fixed order: mode, destinationStreamName, sourceStreamName, sourceBaseUri,
// relayName. Only the first bad one is reported. So {"sourceStreamName":""} reports mode, because
// mode is read before anything else. Mode is case-sensitive, so "Persistent" is refused.
TEST(RelayUpsertRequestTest, ReadsMembersInOrderAndNamesTheFirstBadOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "stream relay upsert request must be a JSON object"},
      {R"("x")", "stream relay upsert request must be a JSON object"},
      {R"({"sourceStreamName":""})", "mode must be a non-empty string"},
      {R"({"mode":3})", "mode must be a non-empty string"},
      {R"({"mode":"Persistent"})", "mode must be 'ephemeral' or 'persistent'"},
      {R"({"mode":"ephemeral","destinationStreamName":5,"sourceStreamName":""})",
       "destinationStreamName must be a string"},
      {R"({"mode":"ephemeral","sourceBaseUri":""})", "sourceStreamName must be a non-empty string"},
      {R"({"mode":"ephemeral","sourceStreamName":"a"})", "sourceBaseUri must be a non-empty string"},
      {R"({"mode":"ephemeral","sourceStreamName":"a","sourceBaseUri":"http://h:1"})",
       "relayName must be a non-empty string"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    // With no name from the path, relayName has to come from the body, which is why the last row
    // fails there.
    ExpectInvalidArgument([&] { ParseStreamRelayUpsertRequest(ParseJson(body), std::nullopt); }, message);
  }
}

// A path name replaces the body's relayName without the body's value being checked. Here the
// body's relayName is 7, not a string, and is still accepted. A missing destinationStreamName
// reads as empty.
TEST(RelayUpsertRequestTest, PathNameTakesThePlaceOfTheBodyName) {
  const Json::Value body = ParseJson(
      R"({"mode":"persistent","relayName":7,"sourceStreamName":"a","sourceBaseUri":"http://h:1/p"})");
  const contracts::StreamRelayUpsertRequest fromPath = ParseStreamRelayUpsertRequest(body, "route-name");
  EXPECT_EQ(fromPath.relayName, "route-name");
  EXPECT_EQ(fromPath.sourceBaseUri, "http://h:1/p");
  EXPECT_EQ(fromPath.sourceStreamName, "a");
  EXPECT_EQ(fromPath.destinationStreamName, "");
  EXPECT_EQ(fromPath.mode, StreamRelayMode::Persistent);

  const contracts::StreamRelayUpsertRequest fromBody = ParseStreamRelayUpsertRequest(
      ParseJson(R"({"mode":"ephemeral","relayName":"r","sourceStreamName":"a","sourceBaseUri":"ws://h:1",)"
                R"("destinationStreamName":"b"})"),
      std::nullopt);
  EXPECT_EQ(fromBody.relayName, "r");
  EXPECT_EQ(fromBody.destinationStreamName, "b");
  EXPECT_EQ(fromBody.mode, StreamRelayMode::Ephemeral);
}

// The options are positional: relayName, sourceBaseUri, sourceStreamName, destinationStreamName.
// The written text has its keys in alphabetical order and carries no mode member. An empty set
// writes an empty array.
TEST(RelaySetTest, WritesSortedMembersAndReadsThemBack) {
  EXPECT_EQ(contracts::WriteJson(StreamRelaySetToJson({})), R"({"relays":[]})");
  const std::vector<StreamRelayOptions> relays = {{"a", "http://h:1", "s", "d"}, {"b", "ws://h:2/p", "t", "t"}};
  const Json::Value json = StreamRelaySetToJson(relays);
  EXPECT_EQ(contracts::WriteJson(json),
            R"({"relays":[{"destinationStreamName":"d","relayName":"a","sourceBaseUri":"http://h:1",)"
            R"("sourceStreamName":"s"},{"destinationStreamName":"t","relayName":"b","sourceBaseUri":"ws://h:2/p",)"
            R"("sourceStreamName":"t"}]})");
  // Reading back what was written must give the same options in the same order.
  EXPECT_EQ(ParseStreamRelaySet(json), relays);
  const Json::Value withoutDestination =
      ParseJson(R"({"relays":[{"relayName":"r","sourceBaseUri":"u","sourceStreamName":"s"}]})");
  EXPECT_EQ(ParseStreamRelaySet(withoutDestination), (std::vector<StreamRelayOptions>{{"r", "u", "s", ""}}));
}

// A set must be an object holding an array named relays, and each element must itself be an
// object. Members are then checked in the upsert order without mode. sourceBaseUri only has to be
// a non-empty string, as "u" shows.
TEST(RelaySetTest, RefusesMalformedSets) {
  const std::string notASet = "stream relay persistent state must contain a JSON array 'relays'";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", notASet},
      {R"({})", notASet},
      {R"({"relays":{}})", notASet},
      {R"({"relays":[1]})", "stream relay options must be a JSON object"},
      {R"({"relays":[{"destinationStreamName":1}]})", "destinationStreamName must be a string"},
      {R"({"relays":[{"relayName":"r","sourceBaseUri":"u"}]})", "sourceStreamName must be a non-empty string"},
      {R"({"relays":[{"relayName":"r","sourceStreamName":"s"}]})", "sourceBaseUri must be a non-empty string"},
      {R"({"relays":[{"sourceBaseUri":"u","sourceStreamName":"s"}]})", "relayName must be a non-empty string"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    ExpectInvalidArgument([&] { ParseStreamRelaySet(ParseJson(body)); }, message);
  }
}

// An empty connectedAtUtc is still written, as "", rather than left out.
TEST(RelayInfoJsonTest, WritesEveryMemberWithTheEnumerationTexts) {
  StreamRelayInfo info{"r", "http://h:1", "a", "b", StreamRelayOrigin::Persistent, StreamRelayStatus::Faulted,
                       "source websocket closed", "", "2026-03-05T07:04:09Z"};
  EXPECT_EQ(contracts::WriteJson(StreamRelayInfoToJson(info)),
            R"({"connectedAtUtc":"","destinationStreamName":"b","lastError":"source websocket closed",)"
            R"("lastMessageAtUtc":"2026-03-05T07:04:09Z","origin":"persistent","relayName":"r",)"
            R"("sourceBaseUri":"http://h:1","sourceStreamName":"a","status":"faulted"})");

  const std::vector<std::pair<StreamRelayOrigin, std::string>> origins = {
      {StreamRelayOrigin::Config, "config"},
      {StreamRelayOrigin::Ephemeral, "ephemeral"},
      {StreamRelayOrigin::Persistent, "persistent"}};
  const std::vector<std::pair<StreamRelayStatus, std::string>> statuses = {
      {StreamRelayStatus::Connecting, "connecting"},
      {StreamRelayStatus::Running, "running"},
      {StreamRelayStatus::Faulted, "faulted"}};
  // Pairing origin i with status i lets three infos cover every value of both enumerations.
  std::vector<StreamRelayInfo> infos;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    info.origin = origins[i].first;
    info.status = statuses[i].first;
    infos.push_back(info);
  }
  const Json::Value list = StreamRelayInfoListToJson(infos);
  ASSERT_EQ(list.size(), 3u);
  // The list keeps the order of its input.
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["origin"].asString(), origins[i].second);
    EXPECT_EQ(list[i]["status"].asString(), statuses[i].second);
  }

  // A value outside the enumeration is refused rather than written.
  info.origin = static_cast<StreamRelayOrigin>(9);
  ExpectInvalidArgument([&] { StreamRelayInfoToJson(info); }, "unsupported stream relay origin");
  // Origin is set back to a valid value so that the next error comes from the status alone. The
  // rows show that 0 is not an accepted status.
  info.origin = StreamRelayOrigin::Config;
  info.status = static_cast<StreamRelayStatus>(0);
  ExpectInvalidArgument([&] { StreamRelayInfoToJson(info); }, "unsupported stream relay status");
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
