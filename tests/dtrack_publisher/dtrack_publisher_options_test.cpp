/*
 * Checks the DTrack publisher's option parser: its defaults, each option read from the argument
 * after it, the later of two repeated options winning, help ending the reading, the usage text
 * matching the accepted names, and the exact text of every refusal. FailureOf turns the two
 * std::logic_error kinds the parser throws into plain strings, so each refusal is compared as one
 * whole message. Each test calls ParseDTrackPublisherOptions directly on a vector of arguments,
 * with no process or program run.
 */
#include "dtrack_publisher/dtrack_publisher_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/usage_text.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using heartbeats::HeartbeatTransport;

// The message of the std::logic_error (invalid_argument or out_of_range) that parsing throws.
std::string FailureOf(const std::vector<std::string>& arguments) {
  // Only these two exception types are caught; any other one leaves FailureOf and fails the
  // calling test through gtest.
  try {
    ParseDTrackPublisherOptions(arguments);
  } catch (const std::invalid_argument& error) {
    return error.what();
  } catch (const std::out_of_range& error) {
    // The prefix keeps out_of_range apart from invalid_argument: "--port 99999999999" gives "out
    // of range: stoul argument out of range: --port must be in range 1..65535", so the
    // conversion's own text comes first.
    return std::string("out of range: ") + error.what();
  }
  // Reached only when parsing succeeds, so an argument list that should be refused compares
  // unequal to any expected error text.
  return "<no exception>";
}

TEST(DTrackPublisherOptions, Defaults) {
  const DTrackPublisherOptions options = ParseDTrackPublisherOptions(std::vector<std::string>{});
  EXPECT_EQ(options.host, "0.0.0.0");
  // The default port follows the process ID, which is this test's own because the parser runs in
  // process: for PID 12345 it is 24000 + 2345 = 26345, always within 24000..33999.
  EXPECT_EQ(options.port, 24000 + getpid() % 10000);
  EXPECT_EQ(options.publisherName, "DTrack");
  EXPECT_EQ(options.heartbeatTransport, HeartbeatTransport::Multicast);
  EXPECT_EQ(options.heartbeatPort, 37771);
  EXPECT_EQ(options.dtrackPort, 5000);
  EXPECT_EQ(options.serverUrl, "");
  EXPECT_EQ(options.dtrackServer, "");
  EXPECT_EQ(options.dtrackLocalAddress, "");
  // Every flag and startup mode starts false, so with no arguments no startup mode is selected.
  EXPECT_FALSE(options.selfHost || options.startupHandshake || options.validateOptions || options.dtrackAuto ||
               options.dtrackPassive || options.dtrackDiscover);
}

TEST(DTrackPublisherOptions, EveryOptionAndTheLaterOfTwo) {
  // "--Rig" becomes the publisher name although it begins with dashes, because a value is simply
  // the next argument. "--dtrack-port" appears twice, 0 then 5001, and the later one is kept.
  const DTrackPublisherOptions options = ParseDTrackPublisherOptions(std::vector<std::string>{
      "--host", "127.0.0.1", "--port", "8080", "--publisher-name", "--Rig", "--server-url", "http://10.0.0.1:9000",
      "--startup-handshake", "--validate-options", "--heartbeat-transport", "loopback", "--heartbeat-port", "40000",
      "--dtrack-port", "0", "--dtrack-port", "5001", "--dtrack-local-address", "10.1.2.3", "--dtrack-server",
      "art.local"});
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 8080);
  EXPECT_EQ(options.publisherName, "--Rig");
  EXPECT_EQ(options.serverUrl, "http://10.0.0.1:9000");
  EXPECT_TRUE(options.startupHandshake && options.validateOptions);
  EXPECT_EQ(options.heartbeatTransport, HeartbeatTransport::Loopback);
  EXPECT_EQ(options.heartbeatPort, 40000);
  EXPECT_EQ(options.dtrackPort, 5001);
  EXPECT_EQ(options.dtrackLocalAddress, "10.1.2.3");
  EXPECT_EQ(options.dtrackServer, "art.local");
  // Both ends of 0..65535 are accepted for the data port, while --port refuses 0.
  EXPECT_EQ(ParseDTrackPublisherOptions(std::vector<std::string>{"--dtrack-port", "0"}).dtrackPort, 0);
  EXPECT_EQ(ParseDTrackPublisherOptions(std::vector<std::string>{"--dtrack-port", "65535"}).dtrackPort, 65535);
  // --self-host is not a DTrack mode, so it combines with --dtrack-discover without a conflict.
  EXPECT_TRUE(ParseDTrackPublisherOptions(std::vector<std::string>{"--dtrack-discover", "--self-host"}).dtrackDiscover);
  // An empty host is no mode, so it does not conflict.
  EXPECT_TRUE(ParseDTrackPublisherOptions(std::vector<std::string>{"--dtrack-server", "", "--dtrack-auto"}).dtrackAuto);
}

TEST(DTrackPublisherOptions, AServerUrlMayEndWithASlashAndHelpEndsTheReading) {
  EXPECT_EQ(ParseDTrackPublisherOptions(std::vector<std::string>{"--server-url", "http://127.0.0.1:9000/"}).serverUrl,
            "http://127.0.0.1:9000/");
  // "-h" after two conflicting modes still yields help, so the conflict check never runs once help
  // is read.
  EXPECT_TRUE(ParseDTrackPublisherOptions(std::vector<std::string>{"--dtrack-auto", "--dtrack-passive", "-h"}).help);
  // An unsupported option before --help is still refused, so the arguments ahead of help are
  // checked one by one.
  EXPECT_EQ(FailureOf({"--head", "--help"}),
            "--head is no longer supported; the DTrack publisher now exposes generic dynamic sources");
}

// The usage text lists exactly the options that the parser accepts, each with its value and default.
TEST(DTrackPublisherOptions, UsageTextListsEveryOptionTheParserAccepts) {
  const std::string usage = DTrackPublisherUsage();
  // Both sides are lists of option names, so an option added to the parser's name list but left
  // out of the usage text, or the reverse, makes this comparison fail.
  EXPECT_EQ(test_support::UsageOptionNames(usage),
            test_support::AcceptedOptionNames(DTrackPublisherOptionNames(), FailureOf));
  EXPECT_THAT(usage, ::testing::HasSubstr("--dtrack-port <port>"));
  EXPECT_THAT(usage, ::testing::HasSubstr("(default: 5000)"));
  EXPECT_THAT(usage, ::testing::HasSubstr("--heartbeat-transport loopback|multicast"));
  EXPECT_THAT(usage, ::testing::HasSubstr("Start-up modes"));
}

TEST(DTrackPublisherOptions, RefusesBadLinesWithTheirTexts) {
  const std::string modes =
      "--dtrack-server, --dtrack-auto, --dtrack-passive, and --dtrack-discover are mutually exclusive";
  // "5000x" and "70000" get the bare range text, while "abc" and "" carry the stoi prefix;
  // "-2147483649" lies one below the smallest 32-bit int, so stoi reports out of range.
  // "Multicast" shows that transport names are matched case-sensitively.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port"}, "--port requires a value"},
      {{"--port", "0"}, "--port must be in range 1..65535"},
      {{"--dtrack-port", "70000"}, "--dtrack-port must be 0..65535"},
      {{"--dtrack-port", "-1"}, "--dtrack-port must be 0..65535"},
      {{"--dtrack-port", "5000x"}, "--dtrack-port must be 0..65535"},
      {{"--dtrack-port", "65536"}, "--dtrack-port must be 0..65535"},
      {{"--dtrack-port", "abc"}, "invalid stoi argument: --dtrack-port must be 0..65535"},
      {{"--dtrack-port", ""}, "invalid stoi argument: --dtrack-port must be 0..65535"},
      {{"--dtrack-port", "99999999999"}, "out of range: stoi argument out of range: --dtrack-port must be 0..65535"},
      {{"--dtrack-port", "-2147483649"}, "out of range: stoi argument out of range: --dtrack-port must be 0..65535"},
      {{"--heartbeat-port", "abc"}, "invalid stoul argument: --heartbeat-port must be an integer"},
      {{"--port", "99999999999"}, "out of range: stoul argument out of range: --port must be in range 1..65535"},
      {{"--heartbeat-transport", "Multicast"}, "--heartbeat-transport must be one of 'loopback' or 'multicast'"},
      {{"--dtrack-local-address", "10.0.0"}, "--dtrack-local-address must be an IPv4 address"},
      {{"--head"}, "--head is no longer supported; the DTrack publisher now exposes generic dynamic sources"},
      {{"--controller"},
       "--controller is no longer supported; the DTrack publisher now exposes generic dynamic sources"},
      {{"--dtrack-portal"}, "Unsupported argument: --dtrack-portal (see --help for the options)"},
      {{"--host=1.2.3.4"},
       "Unsupported argument: --host=1.2.3.4 (options take their value as the next argument: --host 1.2.3.4)"},
      {{"--server-url", "http://127.0.0.1:1", "--self-host"}, "--server-url and --self-host are mutually exclusive"},
      {{"--self-host", "--server-url", "http://127.0.0.1:1"}, "--server-url and --self-host are mutually exclusive"},
      {{"--dtrack-auto", "--dtrack-passive"}, modes},
      {{"--server-url", "http://127.0.0.1:8080/some/path"},
       "--server-url must be a server's base URL, without a path, query or fragment: http://127.0.0.1:8080/some/path"},
      {{"--server-url", "ftp://127.0.0.1:8080"}, "--server-url must begin with http:// or https://: ftp://127.0.0.1:8080"},
      {{"--dtrack-server", "h", "--dtrack-discover"}, modes},
      // Both conflicts: the server-url one is checked first.
      {{"--dtrack-auto", "--dtrack-passive", "--self-host", "--server-url", "http://u:1"},
       "--server-url and --self-host are mutually exclusive"},
  };
  // The first argument is streamed with each mismatch, so a failing row can be told apart from the
  // others.
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(FailureOf(arguments), expected) << arguments.front();
  }
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
