/*
 * Starts a real server through RunningServer and sends raw requests with PlainHttpClient. The
 * tests check routing by path template and method, path decoding and UTF-8 validation,
 * absolute-form targets, and the pre-routing and post-handling advices. They also cover how
 * misbehaving handlers are answered: a handler that throws, never answers, answers twice or
 * answers from another thread. Configure registers every route and both advices before the server
 * starts. Handlers and advices append to a mutex-guarded event list, so tests can assert the order
 * in which they ran. Several tests reuse one client and check ConnectionsOpened to show the
 * connection stays usable.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/support/plain_http_client.h"
#include "tests/web/server/server_test_fixture.h"

namespace nuvesta::distributed::web {
namespace {

using test_support::PlainHttpClient;
using test_support::PlainHttpResponse;
using testing::RunningServer;

// Answers with the method it ran for and the path parameters it received.
void EchoParameters(const HttpServerRequestPtr& request, const HttpResponseCallback& respond,
                    const std::vector<std::string>& parameters) {
  // Echoes the method name so tests can compare it with the method string they sent.
  Json::Value body;
  body["method"] = std::string(HttpMethodName(request->Method()));
  body["parameters"] = Json::arrayValue;
  for (const std::string& parameter : parameters) {
    body["parameters"].append(parameter);
  }
  respond(HttpServerResponse::Json(200, body));
}

// The handlers run on server threads while the test body reads events, so events_ and answerers_
// are shared under mutex_.
class ServerRoutingTest : public ::testing::Test {
 protected:
  void Record(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so the caller gets a stable snapshot.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void Configure(ServerApplication& app) {
    // Records the decoded path, so event assertions such as "handler /x/a b" show decoding
    // happened before the handler ran.
    const HttpHandler echo = [this](const HttpServerRequestPtr& request, HttpResponseCallback respond,
                                    std::vector<std::string> parameters) {
      Record("handler " + request->Path());
      EchoParameters(request, respond, parameters);
    };
    app.RegisterHandler("/health", {HttpMethod::Get}, echo);
    app.RegisterHandler("/state/{1}", {HttpMethod::Get}, echo);
    // The same template registered a second time with other methods. The 405 test expects Allow
    // "GET, PUT, DELETE", so both registrations are merged in registration order.
    app.RegisterHandler("/state/{1}", {HttpMethod::Put, HttpMethod::Delete}, echo);
    app.RegisterHandler("/state/{1}/get-or-init", {HttpMethod::Post}, echo);
    app.RegisterHandler("/x/{1}", {HttpMethod::Get}, echo);
    app.RegisterHandler("/two/{1}/and/{2}", {HttpMethod::Get}, echo);
    app.RegisterHandler("/throws", {HttpMethod::Get},
                        [](const HttpServerRequestPtr&, HttpResponseCallback, std::vector<std::string>) {
                          throw std::runtime_error("handler failure");
                        });
    // Drops respond without calling it; the test expects the server to answer 500.
    app.RegisterHandler("/dropped", {HttpMethod::Get},
                        [](const HttpServerRequestPtr&, HttpResponseCallback, std::vector<std::string>) {});
    // Only "first" may reach the client, and the second answer must not leak onto the next
    // request.
    app.RegisterHandler("/twice", {HttpMethod::Get},
                        [](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          respond(HttpServerResponse::Text(200, "first"));
                          respond(HttpServerResponse::Text(200, "second"));
                        });
    app.RegisterHandler("/later", {HttpMethod::Get},
                        [this](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          std::lock_guard lock(mutex_);
                          // A future returned by std::async blocks in its destructor until the
                          // task ends. Storing it lets the handler return at once while the answer
                          // comes later from the other thread.
                          answerers_.push_back(std::async(std::launch::async, [respond] {
                            respond(HttpServerResponse::Text(202, "from another thread"));
                          }));
                        });
    // Sets a body on a 204; the test expects the client to receive none.
    app.RegisterHandler("/no-content", {HttpMethod::Delete},
                        [](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          HttpServerResponse response(204);
                          response.SetBody("dropped", "text/plain");
                          respond(std::move(response));
                        });
    // Runs before routing, so OPTIONS gets 204 even for unknown paths. A thrown exception becomes
    // a 500, and returning nullopt lets routing continue.
    app.SetPreRoutingAdvice([this](const HttpServerRequest& request) -> std::optional<HttpServerResponse> {
      Record("pre " + request.Path());
      if (request.Method() == HttpMethod::Options) {
        return HttpServerResponse(204);
      }
      if (request.Path() == "/blocked") {
        return HttpServerResponse::Text(403, "blocked by advice");
      }
      if (request.Path() == "/advice-throws") {
        throw std::runtime_error("advice failure");
      }
      return std::nullopt;
    });
    // Re-setting Content-Type to its own value checks that SetHeader replaces the field rather
    // than adding a second one; "none" is used only when no Content-Type exists.
    app.SetPostHandlingAdvice([this](const HttpServerRequest& request, HttpServerResponse& response) {
      Record("post " + request.Path());
      response.SetHeader("Access-Control-Allow-Origin", "*");
      response.SetHeader("Content-Type", response.Header("Content-Type").value_or("none"));
    });
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::future<void>> answerers_;
  // Declared last, so it is destroyed first. The server stops before the futures, events and mutex
  // its callbacks use are destroyed.
  RunningServer server_{[this](ServerApplication& app) { Configure(app); }};
};

Json::Value BodyJson(const PlainHttpResponse& response) { return contracts::ParseJson(response.body); }

TEST_F(ServerRoutingTest, RoutesByPathParametersAndMethod) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::vector<std::string> parameters;
  };
  // Paths are split into segments before decoding, so "%2F" stays inside a single parameter. A
  // trailing empty segment counts as a parameter ("/state/" gives ""), but "/health/" does not
  // match "/health". A decoded path that is not UTF-8 gives 400 even when no route matches. In
  // absolute form the scheme is matched in any case, an empty path gives 404, and userinfo or an
  // empty authority gives 400.
  const Case cases[] = {
      {"GET", "/health", 200, {}},
      {"GET", "/health?x=1&y", 200, {}},
      {"GET", "/state/abc", 200, {"abc"}},
      {"PUT", "/state/abc", 200, {"abc"}},
      {"DELETE", "/state/abc", 200, {"abc"}},
      {"GET", "/state/", 200, {""}},
      {"POST", "/state/abc/get-or-init", 200, {"abc"}},
      {"GET", "/x/a%20b", 200, {"a b"}},
      {"GET", "/x/a%20b?q=%20", 200, {"a b"}},
      {"GET", "/x/%2541", 200, {"%41"}},
      {"GET", "/x/a+b", 200, {"a+b"}},
      {"GET", "/two/p/and/q", 200, {"p", "q"}},
      {"GET", "/two//and/", 200, {"", ""}},
      {"GET", "/state", 404, {}},
      {"GET", "/state/a/b", 404, {}},
      {"GET", "/state/a%2Fb", 200, {"a/b"}},  // split before decoding: one segment
      {"GET", "/two/%2F/and/a%2F%2Fb", 200, {"/", "a//b"}},
      {"GET", "/%73tate/x", 200, {"x"}},
      // The decoded path must be UTF-8, whether or not a route matches it.
      {"GET", "/x/%C3%A9%E2%82%AC", 200, {"\xC3\xA9\xE2\x82\xAC"}},
      {"GET", "/x/%C3", 400, {}},
      {"GET", "/x/%FF", 400, {}},
      {"GET", "/unknown/%C3", 400, {}},
      {"GET", "/health/", 404, {}},
      {"GET", "/unknown", 404, {}},
      {"POST", "/health", 405, {}},
      {"POST", "/state/abc", 405, {}},
      {"BREW", "/health", 405, {}},
      // A target in absolute form is routed by its path.
      {"GET", "http://t/state/abc", 200, {"abc"}},
      {"PUT", "HTTP://t:8080/state/a%2Fb?q=1", 200, {"a/b"}},
      {"GET", "https://[::1]:1/two/p/and/q", 200, {"p", "q"}},
      {"GET", "http://t?q=/health", 404, {}},
      {"GET", "http://u@t/health", 400, {}},
      {"GET", "http:///health", 400, {}},
  };
  // One client serves every row, so a response left out of step would break later rows.
  PlainHttpClient client(server_.Host(), server_.Port());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.method + " " + test.target);
    const PlainHttpResponse response = client.Request(test.method, test.target);
    ASSERT_EQ(response.status, test.status) << response.body;
    // Only 200 answers come from the echo handler, so only they carry a JSON body to compare.
    if (test.status != 200) {
      continue;
    }
    const Json::Value body = BodyJson(response);
    EXPECT_EQ(body["method"].asString(), test.method);
    ASSERT_EQ(body["parameters"].size(), test.parameters.size());
    for (Json::ArrayIndex i = 0; i < body["parameters"].size(); ++i) {
      EXPECT_EQ(body["parameters"][i].asString(), test.parameters[i]);
    }
  }
}

TEST_F(ServerRoutingTest, MethodNotAllowedListsTheAllowedMethods) {
  const PlainHttpResponse response = PlainHttpClient(server_.Host(), server_.Port()).Request("POST", "/state/abc");
  ASSERT_EQ(response.status, 405);
  EXPECT_EQ(response.Header("Allow"), "GET, PUT, DELETE");
}

TEST_F(ServerRoutingTest, AdvicesRunAroundTheHandlerInOrder) {
  const PlainHttpResponse response = PlainHttpClient(server_.Host(), server_.Port()).Request("GET", "/x/a%20b");
  ASSERT_EQ(response.status, 200);
  // The post-handling advice ran before the response was written.
  EXPECT_EQ(Events(), (std::vector<std::string>{"pre /x/a b", "handler /x/a b", "post /x/a b"}));
  EXPECT_EQ(response.HeaderCount("Access-Control-Allow-Origin"), 1u);
  // Exactly one field each shows the post advice replaced the headers rather than duplicating
  // them.
  EXPECT_EQ(response.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ServerRoutingTest, PreRoutingAdviceMayAnswerAnyRequestByItself) {
  PlainHttpClient client(server_.Host(), server_.Port());
  const PlainHttpResponse blocked = client.Request("GET", "/blocked");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, "blocked by advice");
  const PlainHttpResponse options = client.Request("OPTIONS", "/no/such/route");
  EXPECT_EQ(options.status, 204);
  EXPECT_TRUE(options.body.empty());
  // Neither went through a handler, so the post-handling advice did not run.
  EXPECT_EQ(Events(), (std::vector<std::string>{"pre /blocked", "pre /no/such/route"}));
  // The post-handling advice only runs after a handler, so an advice answer carries no CORS
  // header.
  EXPECT_EQ(blocked.HeaderCount("Access-Control-Allow-Origin"), 0u);
}

TEST_F(ServerRoutingTest, EscapedExceptionsBecomeInternalErrors) {
  PlainHttpClient client(server_.Host(), server_.Port());
  EXPECT_EQ(client.Request("GET", "/throws").status, 500);
  EXPECT_EQ(client.Request("GET", "/advice-throws").status, 500);
  EXPECT_EQ(client.Request("GET", "/dropped").status, 500);
  // The server, and even the same connection, carry on.
  EXPECT_EQ(client.Request("GET", "/health").status, 200);
  // A thrown handler, a thrown advice and a dropped respond all leave the connection open.
  EXPECT_EQ(client.ConnectionsOpened(), 1u);
}

TEST_F(ServerRoutingTest, OnlyTheFirstAnswerOfAHandlerIsSent) {
  PlainHttpClient client(server_.Host(), server_.Port());
  const PlainHttpResponse twice = client.Request("GET", "/twice");
  EXPECT_EQ(twice.body, "first");
  // A stray second answer must not turn up as the answer to the next request on the connection.
  const PlainHttpResponse next = client.Request("GET", "/state/next");
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(BodyJson(next)["parameters"][0].asString(), "next");
}

TEST_F(ServerRoutingTest, HandlerMayAnswerFromAnotherThread) {
  const PlainHttpResponse response = PlainHttpClient(server_.Host(), server_.Port()).Request("GET", "/later");
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, "from another thread");
}

TEST_F(ServerRoutingTest, AnswersWithoutABodyKeepTheConnectionInStep) {
  PlainHttpClient client(server_.Host(), server_.Port());
  const PlainHttpResponse noContent = client.Request("DELETE", "/no-content");
  EXPECT_EQ(noContent.status, 204);
  EXPECT_TRUE(noContent.body.empty());
  // "/health" only allows GET, so HEAD gets 405. The following GET checks that no body bytes were
  // left on the connection.
  EXPECT_EQ(client.Request("HEAD", "/health").status, 405);  // an answer to HEAD never carries its body
  const PlainHttpResponse next = client.Request("GET", "/health");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(BodyJson(next)["method"].asString(), "GET");
  EXPECT_EQ(client.ConnectionsOpened(), 1u);
}

}  // namespace
}  // namespace nuvesta::distributed::web
