/*
 * Shared setup for the server tests: a loopback heartbeat listener on a UDP port the system picks,
 * server options that send heartbeats to it, and a gtest fixture that starts a server, reads the
 * TCP port it bound and opens an HTTP client on it. The constructor builds the options, and SetUp
 * creates the server from them, so any change to options_ must come before SetUp. TearDown drops
 * the client before it stops the server.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "heartbeats/heartbeat_listener.h"
#include "heartbeats/heartbeat_transport.h"
#include "server/nuvesta_server.h"
#include "tests/support/envelope_collector.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::runtime::server::testing {

using test_support::PlainHeaderList;
using test_support::PlainHttpClient;
using test_support::PlainHttpResponse;
using test_support::WebSocketTestPeer;
using test_support::EnvelopeCollector;
using test_support::WaitUntil;

inline constexpr const char* kLoopback = "127.0.0.1";

// A loopback UDP port that the test owns, for the heartbeats of the servers it starts.
inline heartbeats::HeartbeatListener MakeHeartbeatSink() {
  heartbeats::HeartbeatListenerOptions options;
  options.transport = heartbeats::HeartbeatTransport::Loopback;
  // Port 0 lets the system choose; the listener's BoundPort gives the real number.
  options.port = 0;
  return heartbeats::HeartbeatListener(options);
}

// A server on 127.0.0.1 with a port of the system's choice, whose heartbeats (if any) reach the given port.
inline NuvestaServerOptions LoopbackServerOptions(std::uint16_t heartbeatPort) {
  NuvestaServerOptions options;
  options.host = kLoopback;
  // Port 0 lets the system choose; PortOf reads the real port back after Start.
  options.port = 0;
  options.nodeName = "test-node";
  options.advertiseServerCapability = false;
  options.heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
  options.heartbeatPort = heartbeatPort;
  return options;
}

inline std::uint16_t PortOf(const NuvestaServer& server) {
  const std::string baseUrl = server.BaseUrl();
  // Takes the digits after the last ':' in the base URL, so a URL ending ":43125" gives 43125.
  return static_cast<std::uint16_t>(std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1)));
}

inline Json::Value BodyJson(const PlainHttpResponse& response) { return contracts::ParseJson(response.body); }

// The "error" object of an error answer, checked to hold exactly "code" and "message".
inline void ExpectError(const PlainHttpResponse& response, int status, const std::string& code,
                        const std::string& message) {
  EXPECT_EQ(response.status, status) << response.body;
  const Json::Value body = BodyJson(response);
  // ASSERT returns at once on a non-object, so the lookups below never index one.
  ASSERT_TRUE(body.isObject()) << response.body;
  EXPECT_EQ(body.getMemberNames(), std::vector<std::string>{"error"}) << response.body;
  const Json::Value& error = body["error"];
  // JsonCpp lists member names in key order, so the expected list must be sorted.
  EXPECT_EQ(error.getMemberNames(), (std::vector<std::string>{"code", "message"})) << response.body;
  EXPECT_EQ(error["code"].asString(), code) << response.body;
  EXPECT_EQ(error["message"].asString(), message) << response.body;
}

// A started loopback server with a kept-alive HTTP client on it: one per test process.
class StartedServerTest : public ::testing::Test {
 protected:
  // The adjust callback runs after the defaults are set, so it can override any field.
  explicit StartedServerTest(std::function<void(NuvestaServerOptions&)> adjust = {})
      : heartbeatSink_(MakeHeartbeatSink()), options_(LoopbackServerOptions(heartbeatSink_.BoundPort())) {
    if (adjust) {
      adjust(options_);
    }
  }

  void SetUp() override {
    server_ = std::make_unique<NuvestaServer>(options_);
    ASSERT_TRUE(server_->Start());
    port_ = PortOf(*server_);
    client_ = std::make_unique<PlainHttpClient>(kLoopback, port_);
  }

  void TearDown() override {
    client_.reset();
    // server_ is null only if its construction in SetUp threw.
    if (server_) {
      server_->Stop();
    }
  }

  PlainHttpResponse Request(const std::string& method, const std::string& target, const std::string& body = {},
                            const PlainHeaderList& headers = {}) {
    // The client takes the headers before the body, the reverse of this method's order.
    return client_->Request(method, target, headers, body);
  }

  heartbeats::HeartbeatListener heartbeatSink_;
  NuvestaServerOptions options_;
  std::unique_ptr<NuvestaServer> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PlainHttpClient> client_;
};

}  // namespace nuvesta::distributed::runtime::server::testing
