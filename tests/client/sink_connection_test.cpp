#include "client/sink_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "contracts/json_helpers.h"
#include "tests/client/failure_text.h"

namespace nuvesta::distributed::runtime::client {
namespace {

using test_support::FailureOf;

constexpr char kRunning[] =
    R"({"status":"running","sourceAttachUrl":"http://10.0.0.2:8080/__nuvesta/publishers/vive/attach?x=1",)"
    R"("path":"/left/haptic","serverUrl":"http://10.0.0.2:8080/base/path","streamName":"vive-left-haptic",)"
    R"("payloadType":"HapticCommandValue","lastError":"","connectedAtUtc":"2026-03-05T07:04:09Z",)"
    R"("lastMessageAtUtc":"2026-03-05T07:04:10Z"})";

TEST(ParseSinkConnectionState, ReadsEveryMember) {
  const SinkConnectionState state = ParseSinkConnectionState(contracts::ParseJson(kRunning));
  EXPECT_EQ(state.status, SinkConnectionStatus::Running);
  EXPECT_EQ(state.sourceAttachUrl, "http://10.0.0.2:8080/__nuvesta/publishers/vive/attach?x=1");
  EXPECT_EQ(state.path, "/left/haptic");
  EXPECT_EQ(state.serverUrl, "http://10.0.0.2:8080");
  EXPECT_EQ(state.streamName, "vive-left-haptic");
  EXPECT_EQ(state.payloadType, "HapticCommandValue");
  EXPECT_EQ(state.lastError, "");
  EXPECT_EQ(state.connectedAtUtc, "2026-03-05T07:04:09Z");
  EXPECT_EQ(state.lastMessageAtUtc, "2026-03-05T07:04:10Z");
}

TEST(ParseSinkConnectionState, UnboundSinkHasNullUrlsAndOnlyItsPayloadType) {
  for (const char* body : {R"({"status":"unbound","sourceAttachUrl":null,"serverUrl":null,"path":"",)"
                           R"("payloadType":"HapticCommandValue"})",
                           R"({"status":"unbound","payloadType":"HapticCommandValue"})"}) {
    const SinkConnectionState state = ParseSinkConnectionState(contracts::ParseJson(body));
    EXPECT_EQ(state.status, SinkConnectionStatus::Unbound) << body;
    EXPECT_EQ(state.sourceAttachUrl, "") << body;
    EXPECT_EQ(state.serverUrl, "") << body;
    EXPECT_EQ(state.path, "") << body;
    EXPECT_EQ(state.payloadType, "HapticCommandValue") << body;
  }
  EXPECT_EQ(ParseSinkConnectionState(contracts::ParseJson(R"({"status":"connecting","payloadType":"p"})")).status,
            SinkConnectionStatus::Connecting);
  EXPECT_EQ(ParseSinkConnectionState(contracts::ParseJson(R"({"status":"faulted","payloadType":"p"})")).status,
            SinkConnectionStatus::Faulted);
}

TEST(ParseSinkConnectionState, FailsAtTheFirstBadMemberInReadingOrder) {
  struct Case {
    std::string body;
    std::string failure;
  };
  const Case cases[] = {
      {R"([])", "sink connection state must be a JSON object"},
      {R"({"payloadType":""})", "status must be a non-empty string"},
      {R"({"status":"Running"})",
       "sink connection status must be one of 'unbound', 'connecting', 'running', or 'faulted'"},
      {R"({"status":"running","sourceAttachUrl":7,"path":"bad"})", "sourceAttachUrl must be a string"},
      {R"({"status":"running","sourceAttachUrl":"relative/attach","path":"bad"})", "URL must be an absolute URL"},
      {R"({"status":"running","sourceAttachUrl":"","path":"bad"})", "URL must be an absolute URL"},
      {R"({"status":"running","path":null})", "path must be a string"},
      {R"({"status":"running","path":"/a/","serverUrl":5})", "sink connection path '/a/' must be a canonical path"},
      {R"({"status":"running","serverUrl":5})", "serverUrl must be a string"},
      {R"({"status":"running","serverUrl":"no-scheme"})", "URL must be an absolute URL"},
      {R"({"status":"running","streamName":1})", "streamName must be a string"},
      {R"({"status":"running","streamName":"s"})", "payloadType must be a non-empty string"},
      {R"({"status":"running","payloadType":"p","lastError":null})", "lastError must be a string"},
      {R"({"status":"running","payloadType":"p","connectedAtUtc":1})", "connectedAtUtc must be a string"},
      {R"({"status":"running","payloadType":"p","lastMessageAtUtc":[]})", "lastMessageAtUtc must be a string"},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(FailureOf([&] { ParseSinkConnectionState(contracts::ParseJson(testCase.body)); }),
              "invalid_argument: " + testCase.failure)
        << testCase.body;
  }
}

TEST(SinkRequestHelpers, BuildTheConnectionUrlAndTheAttachBody) {
  EXPECT_EQ(SinkConnectionUrl("http://h:1/__nuvesta/sinks/vive-haptics-left"),
            "http://h:1/__nuvesta/sinks/vive-haptics-left/connection");
  EXPECT_EQ(FailureOf([] { SinkConnectionUrl(""); }), "invalid_argument: sinkUrl is required");
  EXPECT_EQ(contracts::WriteJson(BuildSourceAttachRequest({"/z", "/a"})), R"({"paths":["/z","/a"]})");
  EXPECT_EQ(contracts::WriteJson(BuildSourceAttachRequest({})), R"({"paths":[]})");
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::client
