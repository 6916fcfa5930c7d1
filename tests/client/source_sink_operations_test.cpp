#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/nuvesta_client.h"
#include "tests/client/failure_text.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/overlong_answers.h"

namespace nuvesta::distributed::runtime::client {
namespace {

using distributed::test_support::CannedResponse;
using distributed::test_support::FakeHttpServer;
using distributed::test_support::OverlongAnswer;
using distributed::test_support::RecordedRequest;
using test_support::FailureOf;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::StrEq;

constexpr std::int64_t kTimeoutMs = 10000;
constexpr char kJson[] = "application/json; charset=utf-8";

constexpr char kDescriptor[] =
    R"({"serverUrl":"http://10.1.2.3:8080/some/path","devices":[{"displayName":"Left","deviceClass":"vr-controller",)"
    R"("devicePath":"/left","values":[{"path":"/left/pose","shape":"pose","semantic":"tracking",)"
    R"("streamName":"vive-left-pose","payloadType":"TrackedPoseFrame"}]}]})";
constexpr char kSinkDescriptor[] =
    R"({"devices":[{"displayName":"Left haptics","deviceClass":"vr-controller","devicePath":"/left",)"
    R"("values":[{"path":"/left/haptic","shape":"vibration","semantic":"haptic",)"
    R"("payloadType":"HapticCommandValue"}]}]})";
constexpr char kRunning[] =
    R"({"status":"running","sourceAttachUrl":"http://10.1.2.3:8080/__nuvesta/publishers/vive/attach",)"
    R"("path":"/left/pose","serverUrl":"http://10.1.2.3:8080","streamName":"vive-left-pose",)"
    R"("payloadType":"HapticCommandValue","lastError":"","connectedAtUtc":"","lastMessageAtUtc":""})";
constexpr char kUnbound[] =
    R"({"status":"unbound","sourceAttachUrl":null,"path":"","serverUrl":null,"streamName":"",)"
    R"("payloadType":"HapticCommandValue","lastError":"","connectedAtUtc":"","lastMessageAtUtc":""})";
constexpr char kNotFound[] = R"({"error":{"code":"NotFound","message":"Sink 'left' does not exist."}})";

struct OperationCase {
  std::string name;
  // Calls the client with the sources and sinks of the server at `base`.
  std::function<void(const NuvestaClient& client, const std::string& base)> call;
  int status;
  std::string responseBody;
  std::string method;
  std::string target;
  std::string requestBody;
  Matcher<std::string> failure;
};

std::string Attach(const std::string& base) { return base + "/__nuvesta/publishers/vive/attach"; }
std::string Sink(const std::string& base) { return base + "/__nuvesta/sinks/left"; }

// The operations reach whatever server their URL names: the client's own base URL points elsewhere.
class SourceSinkOperations : public ::testing::Test {
 protected:
  FakeHttpServer baseServer_;
  FakeHttpServer server_;
  std::unique_ptr<NuvestaClient> client_ = NuvestaClient::Create(baseServer_.BaseUrl(), "c", kTimeoutMs);
};

TEST_F(SourceSinkOperations, SendTheRightRequestAndJudgeTheAnswer) {
  const std::string flood = "line one\nline two " + std::string(3000, 'x');
  const std::vector<OperationCase> cases = {
      {"AttachWithoutPathsIsGet", [](auto& c, auto& b) { c.AttachSource(Attach(b), {}); }, 200, kDescriptor, "GET",
       "/__nuvesta/publishers/vive/attach", "", StrEq("no exception")},
      {"AttachWithPathsIsPostInOrder", [](auto& c, auto& b) { c.AttachSource(Attach(b), {"/z", "/left/pose"}); },
       200, kDescriptor, "POST", "/__nuvesta/publishers/vive/attach", R"({"paths":["/z","/left/pose"]})",
       StrEq("no exception")},
      {"AttachNotFound", [](auto& c, auto& b) { c.AttachSource(Attach(b), {}); }, 404, kNotFound, "GET",
       "/__nuvesta/publishers/vive/attach", "",
       StrEq(std::string("client 0: Source attach failed with HTTP 404: ") + kNotFound)},
      {"AttachArrayBody", [](auto& c, auto& b) { c.AttachSource(Attach(b), {}); }, 200, "[1,2]", "GET",
       "/__nuvesta/publishers/vive/attach", "", StrEq("client 1: JSON root must be an object")},
      {"AttachBodyNotJson", [](auto& c, auto& b) { c.AttachSource(Attach(b), {}); }, 200, "<html>", "GET",
       "/__nuvesta/publishers/vive/attach", "", StartsWith("client 1: invalid JSON: ")},
      {"AttachDescriptorReaderFails", [](auto& c, auto& b) { c.AttachSource(Attach(b), {}); }, 200,
       R"({"serverUrl":"http://h:1"})", "GET", "/__nuvesta/publishers/vive/attach", "",
       StrEq("client 1: source attach descriptor 'devices' must be an array")},
      {"BindIsPutWithRequestBody",
       [](auto& c, auto& b) { c.BindSink(Sink(b), {"http://10.1.2.3:8080/__nuvesta/publishers/vive/attach", "/p"}); },
       200, kRunning, "PUT", "/__nuvesta/sinks/left/connection",
       R"({"path":"/p","sourceAttachUrl":"http://10.1.2.3:8080/__nuvesta/publishers/vive/attach"})",
       StrEq("no exception")},
      {"BindConflict", [](auto& c, auto& b) { c.BindSink(Sink(b), {"http://h:1/a", "/p"}); }, 409,
       R"({"error":{"code":"Conflict"}})", "PUT", "/__nuvesta/sinks/left/connection",
       R"({"path":"/p","sourceAttachUrl":"http://h:1/a"})",
       StrEq(R"(client 0: Sink bind failed with HTTP 409: {"error":{"code":"Conflict"}})")},
      {"ClearIsDelete", [](auto& c, auto& b) { c.ClearSink(Sink(b)); }, 200, kUnbound, "DELETE",
       "/__nuvesta/sinks/left/connection", "", StrEq("no exception")},
      {"ClearFailureBodyIsCappedAndEscaped", [](auto& c, auto& b) { c.ClearSink(Sink(b)); }, 500, flood, "DELETE",
       "/__nuvesta/sinks/left/connection", "",
       StrEq("client 0: Sink clear failed with HTTP 500: line one\\nline two " + std::string(493, 'x') +
             "... (3018 bytes)")},
      {"ReadConnectionIsGet", [](auto& c, auto& b) { c.ReadSinkConnection(Sink(b)); }, 200, kRunning, "GET",
       "/__nuvesta/sinks/left/connection", "", StrEq("no exception")},
      {"ReadConnectionNotFound", [](auto& c, auto& b) { c.ReadSinkConnection(Sink(b)); }, 404, kNotFound, "GET",
       "/__nuvesta/sinks/left/connection", "",
       StrEq(std::string("client 0: Sink connection read failed with HTTP 404: ") + kNotFound)},
      {"ReadConnectionBadStatus", [](auto& c, auto& b) { c.ReadSinkConnection(Sink(b)); }, 200,
       R"({"status":"broken","payloadType":"p"})", "GET", "/__nuvesta/sinks/left/connection", "",
       StrEq("client 1: sink connection status must be one of 'unbound', 'connecting', 'running', or 'faulted'")},
      {"ReadDescriptorIsGetOfTheSinkUrl", [](auto& c, auto& b) { c.ReadSinkDescriptor(Sink(b)); }, 200,
       kSinkDescriptor, "GET", "/__nuvesta/sinks/left", "", StrEq("no exception")},
      {"ReadDescriptorNotFound", [](auto& c, auto& b) { c.ReadSinkDescriptor(Sink(b)); }, 404, kNotFound, "GET",
       "/__nuvesta/sinks/left", "",
       StrEq(std::string("client 0: Sink descriptor read failed with HTTP 404: ") + kNotFound)},
      {"ReaderTextQuotingTheBodyIsCapped", [](auto& c, auto& b) { c.ReadSinkConnection(Sink(b)); }, 200,
       R"({"status":"running","path":"/)" + std::string(2000, 'p') + R"(/"})", "GET",
       "/__nuvesta/sinks/left/connection", "",
       StrEq("client 1: sink connection path '/" + std::string(489, 'p') + "... (2050 bytes)")},
  };
  for (const OperationCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::size_t before = server_.Requests().size();
    server_.EnqueueResponse({testCase.status, {}, testCase.responseBody});
    EXPECT_THAT(FailureOf([&] { testCase.call(*client_, server_.BaseUrl()); }), testCase.failure);
    const std::vector<RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, testCase.method);
    EXPECT_EQ(sent.target, testCase.target);
    EXPECT_EQ(sent.body, testCase.requestBody);
    EXPECT_EQ(sent.Header("content-type"), testCase.requestBody.empty() ? "" : kJson);
  }
  EXPECT_THAT(baseServer_.Requests(), IsEmpty());
}

TEST_F(SourceSinkOperations, ResultsAreReadFromTheAnswer) {
  server_.EnqueueResponse({200, {}, kDescriptor});
  const contracts::SourceAttachDescriptor descriptor = client_->AttachSource(Attach(server_.BaseUrl()), {});
  EXPECT_EQ(descriptor.serverUrl, "http://10.1.2.3:8080");
  ASSERT_EQ(descriptor.devices.size(), 1u);
  ASSERT_EQ(descriptor.devices[0].values.size(), 1u);
  EXPECT_EQ(descriptor.devices[0].values[0].streamName, "vive-left-pose");

  server_.EnqueueResponse({200, {}, kUnbound});
  const SinkConnectionState cleared = client_->ClearSink(Sink(server_.BaseUrl()));
  EXPECT_EQ(cleared.status, SinkConnectionStatus::Unbound);
  EXPECT_EQ(cleared.payloadType, "HapticCommandValue");
  EXPECT_EQ(cleared.sourceAttachUrl, "");
  EXPECT_EQ(cleared.serverUrl, "");

  server_.EnqueueResponse({200, {}, kRunning});
  const SinkConnectionState bound =
      client_->BindSink(Sink(server_.BaseUrl()), {"http://10.1.2.3:8080/__nuvesta/publishers/vive/attach", "/p"});
  EXPECT_EQ(bound.status, SinkConnectionStatus::Running);
  EXPECT_EQ(bound.streamName, "vive-left-pose");

  server_.EnqueueResponse({200, {}, kSinkDescriptor});
  const std::vector<contracts::SinkDeviceDescriptor> devices = client_->ReadSinkDescriptor(Sink(server_.BaseUrl()));
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].values.size(), 1u);
  EXPECT_EQ(devices[0].values[0].payloadType, "HapticCommandValue");
}

TEST_F(SourceSinkOperations, RequestErrorsFailBeforeAnythingIsSent) {
  const std::string sink = Sink(server_.BaseUrl());
  EXPECT_EQ(FailureOf([&] { client_->BindSink(sink, {"/__nuvesta/publishers/vive/attach", "/p"}); }),
            "invalid_argument: URL must be an absolute URL");
  EXPECT_EQ(FailureOf([&] { client_->BindSink("", {"http://h:1/a", "/p"}); }), "invalid_argument: sinkUrl is required");
  EXPECT_EQ(FailureOf([&] { client_->ClearSink(""); }), "invalid_argument: sinkUrl is required");
  EXPECT_EQ(FailureOf([&] { client_->ReadSinkConnection(""); }), "invalid_argument: sinkUrl is required");
  EXPECT_EQ(FailureOf([&] { client_->ReadSinkDescriptor(""); }), "invalid_argument: path is required");
  EXPECT_EQ(FailureOf([&] { client_->AttachSource("", {"/p"}); }), "invalid_argument: path is required");
  EXPECT_THAT(server_.Requests(), IsEmpty());
  EXPECT_THAT(baseServer_.Requests(), IsEmpty());
}

// A source server on the LAN that a sink connection attaches to may answer with chunk lines or trailer fields that
// never end: the attach fails at once, as it does for an answer whose body is past the limit, not at its time-out.
TEST_F(SourceSinkOperations, AnAnswerPastTheClientsLimitsFailsTheAttachAsATransportFailure) {
  std::vector<OverlongAnswer> answers = {
      {"a body past the limit",
       {.body = "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", .action = CannedResponse::Action::Raw}}};
  for (auto& answer : distributed::test_support::ChunkLinesAndTrailersPastTheHeaderLimit()) {
    answers.push_back(std::move(answer));
  }
  for (auto& answer : answers) {
    SCOPED_TRACE(answer.what);
    server_.EnqueueResponse(std::move(answer.response));
    EXPECT_EQ(FailureOf([&] { client_->AttachSource(Attach(server_.BaseUrl()), {"/left/pose"}); }),
              "client 0: raw HTTP request failed at transport level");
  }
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::client
