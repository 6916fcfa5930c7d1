/*
 * Tests the command-line parser for the publisher's options: the defaults, every option's effect,
 * how numbers and choices are read, and the exact message for each bad command line. FailureOf
 * turns a parse exception into a string. It adds a prefix to out_of_range messages so expectations
 * can tell them from invalid_argument ones, and it returns a fixed text when nothing is thrown.
 * Both the vector form and the argc/argv form of ParseVivePublisherOptions are used. The usage
 * test ties the help text to the set of options the parser accepts.
 */
#include "vive_publisher/vive_publisher_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/usage_text.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using heartbeats::HeartbeatTransport;

// The message of the std::logic_error (invalid_argument or out_of_range) that parsing throws.
std::string FailureOf(const std::vector<std::string>& arguments) {
  // Any other exception type passes through uncaught and fails the calling test outright.
  try {
    ParseVivePublisherOptions(arguments);
  } catch (const std::invalid_argument& error) {
    return error.what();
  } catch (const std::out_of_range& error) {
    return std::string("out of range: ") + error.what();
  }
  // A parse that should fail but succeeds then shows up as a mismatch against this text, not as a
  // silent pass.
  return "<no exception>";
}

TEST(VivePublisherOptions, Defaults) {
  const VivePublisherOptions options = ParseVivePublisherOptions(std::vector<std::string>{});
  EXPECT_EQ(options.host, "0.0.0.0");
  // The default port depends on the process id, from 24000 to 33999; for pid 123456 it is 24000 +
  // 3456 = 27456. The parser runs in this same process, so getpid() matches.
  EXPECT_EQ(options.port, 24000 + getpid() % 10000);
  EXPECT_EQ(options.publisherName, "Vive");
  EXPECT_EQ(options.backend, BackendMode::OpenVr);
  EXPECT_EQ(options.rateHz, 90.0);
  EXPECT_EQ(options.heartbeatTransport, HeartbeatTransport::Loopback);
  EXPECT_EQ(options.heartbeatPort, 37771);
  // No server URL by default, and none of the start-up modes below is set.
  EXPECT_EQ(options.serverUrl, "");
  EXPECT_FALSE(options.selfHost || options.smoke || options.diagnoseCamera || options.startupHandshake ||
               options.validateOptions);
}

TEST(VivePublisherOptions, EveryOption) {
  // " 8080" and " 2.5e1" show that leading spaces are accepted and exponent notation works; a
  // trailing space is refused in BadCommandLines.
  const VivePublisherOptions options = ParseVivePublisherOptions(std::vector<std::string>{"--host",
                                                                                          "127.0.0.1",
                                                                                          "--port",
                                                                                          " 8080",
                                                                                          "--publisher-name",
                                                                                          "Left Rig",
                                                                                          "--backend",
                                                                                          "fake",
                                                                                          "--rate-hz",
                                                                                          " 2.5e1",
                                                                                          "--heartbeat-transport",
                                                                                          "multicast",
                                                                                          "--heartbeat-port",
                                                                                          "40000",
                                                                                          "--server-url",
                                                                                          "http://127.0.0.1:9000",
                                                                                          "--smoke",
                                                                                          "--diagnose-camera",
                                                                                          "--startup-handshake",
                                                                                          "--validate-options"});
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 8080);
  EXPECT_EQ(options.publisherName, "Left Rig");
  EXPECT_EQ(options.backend, BackendMode::Fake);
  EXPECT_EQ(options.rateHz, 25.0);
  EXPECT_EQ(options.heartbeatTransport, HeartbeatTransport::Multicast);
  EXPECT_EQ(options.heartbeatPort, 40000);
  EXPECT_EQ(options.serverUrl, "http://127.0.0.1:9000");
  EXPECT_TRUE(options.smoke && options.diagnoseCamera && options.startupHandshake && options.validateOptions);
  // --self-host is left out here because --server-url is given, and the two are mutually
  // exclusive.
  EXPECT_FALSE(options.selfHost);
}

TEST(VivePublisherOptions, ValuesAreTakenAsTheyStandAndLaterOptionsWin) {
  const VivePublisherOptions options =
      ParseVivePublisherOptions(std::vector<std::string>{"--host", "--port", "--backend", "openxr", "--backend", "fake",
                                                         "--heartbeat-transport", "loopback", "--self-host"});
  EXPECT_EQ(options.host, "--port");
  // Two --backend options: the later one, fake, wins.
  EXPECT_EQ(options.backend, BackendMode::Fake);
  EXPECT_EQ(options.heartbeatTransport, HeartbeatTransport::Loopback);
  EXPECT_TRUE(options.selfHost);

  EXPECT_EQ(ParseVivePublisherOptions(std::vector<std::string>{"--backend", "openvr"}).backend, BackendMode::OpenVr);
  EXPECT_EQ(ParseVivePublisherOptions(std::vector<std::string>{"--backend", "openxr"}).backend, BackendMode::OpenXr);
  // The ends of the range that the out-of-range message names are taken.
  for (const double rate : {1e-300, 2.3e-308, 1.7e308}) {
    std::ostringstream text;
    // Default stream formatting prints these values with few enough digits that parsing the text
    // gives back the same double, so exact equality holds.
    text << rate;
    EXPECT_EQ(ParseVivePublisherOptions(std::vector<std::string>{"--rate-hz", text.str()}).rateHz, rate);
  }
}

TEST(VivePublisherOptions, ArgvFormSkipsTheProgramName) {
  std::string program = "vive-publisher";
  std::string option = "--publisher-name";
  std::string value = "From Argv";
  // data() on non-const strings gives the mutable char pointers that argv needs; the strings
  // outlive the call.
  char* argv[] = {program.data(), option.data(), value.data(), nullptr};
  // argc 3 counts the program name, which the parser skips, so only the option and its value are
  // read.
  EXPECT_EQ(ParseVivePublisherOptions(3, argv).publisherName, "From Argv");
}

TEST(VivePublisherOptions, AServerUrlMayEndWithASlash) {
  // A trailing slash alone is kept as given; a real path is refused in BadCommandLines.
  EXPECT_EQ(ParseVivePublisherOptions(std::vector<std::string>{"--server-url", "http://127.0.0.1:9000/"}).serverUrl,
            "http://127.0.0.1:9000/");
}

// The help option ends the reading: what follows it is not checked, and nothing is refused in combination.
TEST(VivePublisherOptions, HelpEndsTheReading) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h", "--bogus"}, {"--self-host", "--server-url", "http://h:1", "--help"}}) {
    EXPECT_TRUE(ParseVivePublisherOptions(arguments).help) << arguments.front();
  }
  // An unsupported option before --help is still reported, so reading stops at whichever comes
  // first.
  EXPECT_EQ(FailureOf({"--bogus", "--help"}), "Unsupported argument: --bogus (see --help for the options)");
  // "-h" used as the value of --host is taken as the host, not as a help request.
  EXPECT_EQ(ParseVivePublisherOptions(std::vector<std::string>{"--host", "-h"}).host, "-h");
}

// The usage text lists exactly the options that the parser accepts, each with its value and default.
TEST(VivePublisherOptions, UsageTextListsEveryOptionTheParserAccepts) {
  const std::string usage = VivePublisherUsage();
  // The option names found in the usage text must equal the names the parser accepts, as found by
  // test support probing with FailureOf.
  EXPECT_EQ(test_support::UsageOptionNames(usage),
            test_support::AcceptedOptionNames(VivePublisherOptionNames(), FailureOf));
  EXPECT_THAT(usage, ::testing::HasSubstr("--rate-hz <hz>"));
  EXPECT_THAT(usage, ::testing::HasSubstr("(default: 90)"));
  EXPECT_THAT(usage, ::testing::HasSubstr("--backend openvr|openxr|fake"));
  EXPECT_THAT(usage, ::testing::HasSubstr("Start-up modes"));
}

TEST(VivePublisherOptions, BadCommandLines) {
  // The message names the accepted range; FailureOf adds "out of range: " in front of it.
  const std::string kRateOutOfRange = "stod argument out of range: --rate-hz must be > 0, between 2.3e-308 and 1.7e308";
  struct Row {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Texts that begin with "invalid stoul" or "invalid stod" come from input that does not convert
  // at all; "80x" and "12abc" convert in part and are refused by a separate check on trailing
  // characters.
  const std::vector<Row> table = {
      {{"--host"}, "--host requires a value"},
      {{"--self-host", "--rate-hz"}, "--rate-hz requires a value"},
      {{"--host", ""}, "--host is required"},
      {{"--publisher-name", ""}, "--publisher-name is required"},
      {{"--server-url", ""}, "--server-url is required"},
      {{"--port", "0"}, "--port must be in range 1..65535"},
      {{"--port", "65536"}, "--port must be in range 1..65535"},
      {{"--port", "-1"}, "--port must be in range 1..65535"},
      {{"--port", "80x"}, "--port must be an integer"},
      {{"--port", "8080 "}, "--port must be an integer"},
      {{"--port", ""}, "invalid stoul argument: --port must be an integer"},
      {{"--port", "abc"}, "invalid stoul argument: --port must be an integer"},
      {{"--port", "99999999999"}, "out of range: stoul argument out of range: --port must be in range 1..65535"},
      {{"--heartbeat-port", "0"}, "--heartbeat-port must be in range 1..65535"},
      {{"--heartbeat-port", "x"}, "invalid stoul argument: --heartbeat-port must be an integer"},
      {{"--backend", "OpenVR"}, "--backend must be one of 'openvr', 'openxr', or 'fake'"},
      {{"--backend", ""}, "--backend must be one of 'openvr', 'openxr', or 'fake'"},
      {{"--rate-hz", "12abc"}, "--rate-hz must be numeric"},
      {{"--rate-hz", "abc"}, "invalid stod argument: --rate-hz must be numeric"},
      {{"--rate-hz", ""}, "invalid stod argument: --rate-hz must be numeric"},
      {{"--rate-hz", "1e999"}, "out of range: " + kRateOutOfRange},
      // A subnormal rate: positive, but too small for a double to hold with its precision.
      {{"--rate-hz", "1e-310"}, "out of range: " + kRateOutOfRange},
      {{"--rate-hz", "1e999x"}, "out of range: " + kRateOutOfRange},
      {{"--rate-hz", "0"}, "--rate-hz must be > 0"},
      {{"--rate-hz", "-5"}, "--rate-hz must be > 0"},
      {{"--rate-hz", "inf"}, "--rate-hz must be > 0"},
      {{"--rate-hz", "nan"}, "--rate-hz must be > 0"},
      {{"--heartbeat-transport", "Loopback"}, "--heartbeat-transport must be one of 'loopback' or 'multicast'"},
      {{"--port=8080"}, "Unsupported argument: --port=8080 (options take their value as the next argument: --port 8080)"},
      {{"--self"}, "Unsupported argument: --self (see --help for the options)"},
      {{"fake"}, "Unsupported argument: fake (see --help for the options)"},
      // A bad option wins over --validate-options, wherever it stands.
      {{"--validate-options", "--bogus"}, "Unsupported argument: --bogus (see --help for the options)"},
      {{"--server-url", "http://127.0.0.1:1", "--self-host"}, "--server-url and --self-host are mutually exclusive"},
      {{"--self-host", "--server-url", "http://127.0.0.1:1"}, "--server-url and --self-host are mutually exclusive"},
      // The streams go to the server's root, so a path would be dropped without a word.
      {{"--server-url", "http://127.0.0.1:8080/some/path"},
       "--server-url must be a server's base URL, without a path, query or fragment: http://127.0.0.1:8080/some/path"},
      {{"--server-url", "127.0.0.1:8080"},
       "--server-url must begin with http:// (for example http://127.0.0.1:8080): 127.0.0.1:8080"},
  };
  // Each argument is shown in brackets, so empty values appear in the trace, for example [--host]
  // [].
  for (const Row& row : table) {
    std::string shown;
    for (const auto& argument : row.arguments) {
      shown += "[" + argument + "] ";
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(FailureOf(row.arguments), row.message);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
