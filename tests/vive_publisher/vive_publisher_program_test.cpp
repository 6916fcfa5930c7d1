#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/network_namespace.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait_until.h"
#include "tests/vive_publisher/vive_test_support.h"
#include "vive_publisher/vive_publisher_options.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::SubprocessResult;
using test_support::WebSocketTestPeer;
using test_helpers::ReadEnvelope;
using ::testing::HasSubstr;

// Upper bound on every wait and run, so a hung program fails the test after 15 s instead of
// blocking it.
constexpr auto kDeadline = 15s;
// The last text of the start-up output; once it appears, the server is answering and publishing
// has begun.
constexpr const char* kProgressEnd = "Press Ctrl+C to stop.\n";

// For command lines that end on their own; the result holds the exit code and both output streams.
SubprocessResult RunToEnd(const std::vector<std::string>& arguments) {
  SubprocessOptions options;
  options.arguments = arguments;
  return test_support::RunProgram(VIVE_PUBLISHER_PROGRAM, options, kDeadline);
}

using test_helpers::LoopbackArguments;
using test_helpers::Url;

// Returns a running process that the caller must stop, usually with Interrupt.
std::unique_ptr<Subprocess> StartPublisher(const std::vector<std::string>& arguments) {
  SubprocessOptions options;
  options.arguments = arguments;
  return Subprocess::StartProgram(VIVE_PUBLISHER_PROGRAM, options);
}

// SIGINT stands in for Ctrl+C. If the program does not exit in time, a failure is recorded and a
// default result is returned, so later expectations on it fail instead of crashing.
SubprocessResult Interrupt(Subprocess& publisher) {
  publisher.SendSignal(SIGINT);
  std::optional<SubprocessResult> result = publisher.WaitForExit(kDeadline);
  if (!result) {
    ADD_FAILURE() << "the publisher did not stop";
    return {};
  }
  return *result;
}

// A parse error exits with 1, prints only its message and a newline to stderr, and nothing to
// stdout. Help exits with 0 and prints the usage to stdout, even when an unsupported option
// follows -h.
TEST(VivePublisherProgram, CommandLineChecks) {
  struct Row {
    std::vector<std::string> arguments;
    int exitCode;
    std::string standardOutput;
    std::string standardError;
  };
  const std::vector<Row> table = {
      {{"--validate-options"}, 0, "Vive startup options valid.\n", ""},
      {{"--backend", "fake", "--self-host", "--rate-hz", "1e-300", "--validate-options"},
       0,
       "Vive startup options valid.\n",
       ""},
      {{"--validate-options", "--rate-hz", "0"}, 1, "", "--rate-hz must be > 0\n"},
      {{"--validate-options", "--rate-hz", "12abc"}, 1, "", "--rate-hz must be numeric\n"},
      {{"--port", "80x"}, 1, "", "--port must be an integer\n"},
      {{"--heartbeat-port", "65536"}, 1, "", "--heartbeat-port must be in range 1..65535\n"},
      {{"--backend", "OpenVR"}, 1, "", "--backend must be one of 'openvr', 'openxr', or 'fake'\n"},
      {{"--heartbeat-transport", "udp"}, 1, "", "--heartbeat-transport must be one of 'loopback' or 'multicast'\n"},
      {{"--host"}, 1, "", "--host requires a value\n"},
      {{"--publisher-name", ""}, 1, "", "--publisher-name is required\n"},
      {{"--verbose"}, 1, "", "Unsupported argument: --verbose (see --help for the options)\n"},
      {{"--self-host", "--server-url", "http://127.0.0.1:1"},
       1,
       "",
       "--server-url and --self-host are mutually exclusive\n"},
      {{"--help"}, 0, VivePublisherUsage(), ""},
      {{"-h", "--verbose"}, 0, VivePublisherUsage(), ""},
      {{"--server-url", "http://127.0.0.1:1/some/path"},
       1,
       "",
       "--server-url must be a server's base URL, without a path, query or fragment: http://127.0.0.1:1/some/path\n"},
  };
  for (const Row& row : table) {
    std::string shown;
    for (const auto& argument : row.arguments) {
      shown += "[" + argument + "] ";
    }
    SCOPED_TRACE(shown);
    const SubprocessResult result = RunToEnd(row.arguments);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.standardOutput, row.standardOutput);
    EXPECT_EQ(result.standardError, row.standardError);
  }
}

// Each failure that a user can mend from the command line begins with its established text, which wrappers and
// scripts may match (the standard conversions' texts, the server's listener failure), and then names the option
// that mends it.
TEST(VivePublisherProgram, FailuresKeepTheirEstablishedTextThenNameTheFix) {
  // A running fake server holds this port, so the self-hosted run below cannot listen on it.
  test_support::FakeHttpServer portHolder;
  const std::string rateRange = ": --rate-hz must be > 0, between 2.3e-308 and 1.7e308\n";
  struct Row {
    std::vector<std::string> arguments;
    std::string established;
    std::string optionAndFix;
  };
  const std::vector<Row> table = {
      {{"--port", "abc"}, "invalid stoul argument", ": --port must be an integer\n"},
      {{"--port", "99999999999"}, "stoul argument out of range", ": --port must be in range 1..65535\n"},
      {{"--heartbeat-port", ""}, "invalid stoul argument", ": --heartbeat-port must be an integer\n"},
      {{"--rate-hz", "abc"}, "invalid stod argument", ": --rate-hz must be numeric\n"},
      {{"--rate-hz", "1e999"}, "stod argument out of range", rateRange},
      {{"--rate-hz", "1e-310"}, "stod argument out of range", rateRange},
      {LoopbackArguments(portHolder.Port(), {"--backend", "fake", "--self-host"}),
       "Vive publisher failed: server listener did not become available",
       ": cannot listen on 127.0.0.1:" + std::to_string(portHolder.Port()) +
           ": the port is in use by another program; choose another with --port\n"},
      {{"--rate-hz=90"},
       "Unsupported argument: --rate-hz=90",
       " (options take their value as the next argument: --rate-hz 90)\n"},
      {{"--self-hosted"}, "Unsupported argument: --self-hosted", " (see --help for the options)\n"},
  };
  for (const Row& row : table) {
    const SubprocessResult result = RunToEnd(row.arguments);
    EXPECT_EQ(result.exitCode, 1) << row.established;
    // Putting "\n" in front of both sides makes ends_with match whole lines only, while letting
    // earlier stderr lines come before the expected one.
    EXPECT_TRUE(("\n" + result.standardError).ends_with("\n" + row.established + row.optionAndFix))
        << result.standardError;
  }
}

TEST(VivePublisherProgram, SelfHostRunServesStreamsUntilInterrupted) {
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  const double rateHz = 20.0;
  // Taken before the program starts, so the time since launch is never less than the time since
  // the program's first poll.
  const auto launched = std::chrono::steady_clock::now();
  auto publisher = StartPublisher(LoopbackArguments(port, {"--backend", "fake", "--self-host", "--rate-hz", "20"}));
  // The progress lines reach a pipe while the program runs.
  ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
  // Once the end of the start-up output is seen, the health route already answers.
  EXPECT_EQ(test_support::PlainHttpRequest("127.0.0.1", port, "GET", "/health").status, 200);

  WebSocketTestPeer headPose("127.0.0.1", port, "/ws/vive-head-pose");
  std::optional<std::int64_t> previous;
  // Six envelopes in a row on one stream must carry frame ids that rise by exactly one, with no
  // gaps.
  for (int count = 0; count < 6; ++count) {
    const contracts::StreamEnvelope envelope = ReadEnvelope(headPose);
    const auto received = std::chrono::steady_clock::now();
    EXPECT_EQ(envelope.source, "Vive");
    const std::int64_t frameId = envelope.payload["frameId"].asInt64();
    if (previous) {
      EXPECT_EQ(frameId, *previous + 1);
    }
    previous = frameId;
    // Frame f is due (f - 1) periods after the first poll, which came after the launch: never sooner.
    const double earliestSeconds = static_cast<double>(frameId - 1) / rateHz;
    // For example, at 20 Hz frame 5 cannot arrive sooner than (5 - 1) / 20 = 0.2 s after launch.
    EXPECT_GE(std::chrono::duration<double>(received - launched).count(), earliestSeconds) << "frame " << frameId;
  }

  const SubprocessResult result = Interrupt(*publisher);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
  // The whole stdout is compared, so the order and wording of the three start-up lines are fixed.
  EXPECT_EQ(result.standardOutput, "Starting Vive publisher server at " + Url(port) +
                                       "\n"
                                       "Detected tracking runtime deterministic fake generator\n"
                                       "Publishing Vive source streams starting at vive-head-pose to " +
                                       Url(port) + " using backend=fake referenceSpace=floor. Press Ctrl+C to stop.\n");
  EXPECT_EQ(result.standardError, "");
}

TEST(VivePublisherProgram, InterruptIsAnsweredPromptlyAtAVeryLowRate) {
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  // At 0.001 Hz the sampling period is 1000 s, far longer than the 15 s that Interrupt waits.
  auto publisher = StartPublisher(LoopbackArguments(port, {"--backend", "fake", "--self-host", "--rate-hz", "0.001"}));
  ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
  // The next sample is 1000 s away; the stop does not wait for it.
  const SubprocessResult result = Interrupt(*publisher);
  EXPECT_EQ(result.exitCode, 0);
}

TEST(VivePublisherProgram, StartupHandshakeReportsTheSelfHostedServer) {
  const std::uint16_t port = test_support::FreeLoopbackPort(SOCK_STREAM);
  auto publisher = StartPublisher(LoopbackArguments(port, {"--backend", "fake", "--self-host", "--startup-handshake"}));
  ASSERT_TRUE(publisher->WaitForStandardOutput(kProgressEnd, kDeadline)) << publisher->StandardError();
  const SubprocessResult result = Interrupt(*publisher);
  EXPECT_EQ(result.exitCode, 0);
  // rfind at position 0 checks that stdout starts with the handshake line: self-host mode,
  // selection index 0 and this server's URL, with the usual start-up line right after it.
  EXPECT_EQ(result.standardOutput.rfind("@@NUVESTA_STARTUP@@{\"kind\":\"selection-resolved\",\"mode\":\"self-host\","
                                        "\"selectionIndex\":0,\"targetUrl\":\"" +
                                            Url(port) + "\"}\nStarting Vive publisher server at ",
                                        0),
            0U)
      << result.standardOutput;
}

TEST(VivePublisherProgram, HybridRunStreamsIntoAnotherPublishersServer) {
  // Both servers' ports stay reserved while the programs start: a port that was merely free a moment ago may
  // meanwhile be taken by a test running beside this one.
  const auto hostReservation = test_support::BoundLoopbackPort::ForServer();
  // The reservation is a local that lives until the test ends, so the port stays held throughout.
  const std::uint16_t hostPort = hostReservation.Port();
  auto host = StartPublisher(LoopbackArguments(hostPort, {"--backend", "fake", "--self-host", "--rate-hz", "5"}));
  ASSERT_TRUE(host->WaitForStandardOutput(kProgressEnd, kDeadline)) << host->StandardError();

  const auto hybridReservation = test_support::BoundLoopbackPort::ForServer();
  const std::uint16_t hybridPort = hybridReservation.Port();
  // The hybrid run serves on its own port and sends its streams to the host's server, under a
  // different publisher name so its envelopes can be told apart.
  auto hybrid =
      StartPublisher(LoopbackArguments(hybridPort, {"--backend", "fake", "--server-url", Url(hostPort),
                                                    "--publisher-name", "Vive Hybrid", "--startup-handshake"}));
  ASSERT_TRUE(hybrid->WaitForStandardOutput(kProgressEnd, kDeadline)) << hybrid->StandardError();

  WebSocketTestPeer headPose("127.0.0.1", hostPort, "/ws/vive-head-pose");
  int fromHybrid = 0;
  // The host's stream carries envelopes from both publishers; up to 50 reads are made to find
  // three from the hybrid, and the limit keeps the loop finite.
  for (int count = 0; count < 50 && fromHybrid < 3; ++count) {
    fromHybrid += ReadEnvelope(headPose).source == "Vive Hybrid" ? 1 : 0;
  }
  EXPECT_EQ(fromHybrid, 3);
  // The hybrid publisher's own server answers too: it carries its source and sinks.
  EXPECT_EQ(test_support::PlainHttpRequest("127.0.0.1", hybridPort, "GET", "/health").status, 200);

  const SubprocessResult hybridResult = Interrupt(*hybrid);
  EXPECT_EQ(hybridResult.exitCode, 0);
  // Remote mode reports selection index -1 and the host's URL, and the publishing line names the
  // host's server, not the hybrid's own.
  EXPECT_EQ(hybridResult.standardOutput,
            "@@NUVESTA_STARTUP@@{\"kind\":\"selection-resolved\",\"mode\":\"remote\",\"selectionIndex\":-1,"
            "\"targetUrl\":\"" +
                Url(hostPort) +
                "\"}\n"
                "Hosting Vive publisher capabilities at " +
                Url(hybridPort) + " and streaming into existing server at " + Url(hostPort) +
                "\n"
                "Detected tracking runtime deterministic fake generator\n"
                "Publishing Vive source streams starting at vive-head-pose to " +
                Url(hostPort) + " using backend=fake referenceSpace=floor. Press Ctrl+C to stop.\n");
  // The host is stopped last, after the hybrid that streams into it.
  EXPECT_EQ(Interrupt(*host).exitCode, 0);
}

TEST(VivePublisherProgram, AClosedServerUrlFailsTheRun) {
  // The expected message says nothing listens on this held port, so a connection to it is refused.
  const test_support::BoundLoopbackPort closed;
  const std::string closedUrl = Url(closed.Port());
  const SubprocessResult result =
      RunToEnd(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM), {"--backend", "fake", "--server-url", closedUrl}));
  // Readiness of the target is checked before any output, so stdout stays empty.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "Vive publisher failed: Vive target server did not become ready at " + closedUrl +
                                      ": connection refused: nothing listens on 127.0.0.1:" +
                                      std::to_string(closed.Port()) + "\n");
}

// The remote refuses one stream's POST and closes the connection, as a server does for a body over its limit: the run
// ends with that POST's text, although the POSTs behind it on the connection fail too.
TEST(VivePublisherProgram, ARemoteRefusalEndsTheRunWithTheRefusedPostsText) {
  test_support::FakeHttpServer remote;
  // Only the left trigger value stream is refused with 413, using the AnswerThenLinger action;
  // every other request gets 200.
  remote.SetHandler([](const test_support::RecordedRequest& request) {
    if (request.target == "/stream/vive-left-trigger-value") {
      return test_support::CannedResponse{413, {}, "", 0ms, test_support::CannedResponse::Action::AnswerThenLinger};
    }
    return test_support::CannedResponse{200};
  });
  const SubprocessResult result = RunToEnd(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM),
                                                             {"--backend", "fake", "--server-url", remote.BaseUrl()}));
  // A zero terminating signal means the program exited by itself, not by a crash or kill.
  EXPECT_EQ(result.terminatingSignal, 0);
  EXPECT_EQ(result.exitCode, 1);
  // Only the refused POST's message appears, not those of the POSTs that failed behind it on the
  // same connection.
  EXPECT_EQ(result.standardError,
            "Vive publisher failed: Stream POST failed for 'vive-left-trigger-value' with HTTP 413\n");
}

// A remote that writes each answer's header and body apart, as some servers do and as TCP may split any answer: the
// publisher goes on publishing, and Ctrl+C ends the run cleanly.
TEST(VivePublisherProgram, ARemoteThatWritesHeaderAndBodyApartIsPublishedToUntilInterrupted) {
  test_support::FakeHttpServer remote;
  remote.SetHandler([](const test_support::RecordedRequest&) {
    // Each answer's body is sent 20 ms after its header.
    return test_support::CannedResponse{.status = 200, .body = "{}", .bodyApartBy = 20ms};
  });
  auto publisher = StartPublisher(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM),
                                                    {"--backend", "fake", "--server-url", remote.BaseUrl()}));
  // Counts from the requests the fake server has recorded so far; it is recomputed on every poll.
  const auto streamPosts = [&] {
    std::size_t count = 0;
    for (const test_support::RecordedRequest& request : remote.Requests()) {
      count += request.method == "POST" && request.target.starts_with("/stream/") ? 1 : 0;
    }
    return count;
  };
  // Twenty or more stream POSTs show that publishing kept going across answers split into two
  // writes.
  ASSERT_TRUE(test_support::WaitUntil([&] { return streamPosts() >= 20; }, kDeadline)) << publisher->StandardError();

  const SubprocessResult result = Interrupt(*publisher);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_THAT(result.standardOutput, HasSubstr(kProgressEnd));
}

TEST(VivePublisherProgram, WhatThisBuildCannotRunFailsClearly) {
  struct Row {
    std::vector<std::string> arguments;
    std::string standardError;
  };
  const std::vector<Row> table = {
      // OpenVR, the default backend, needs a runtime library that the test gives the program none of.
      {{"--self-host"},
       "Vive publisher failed: OpenVR runtime library libopenvr_api.so could not be loaded: libopenvr_api.so: cannot "
       "open shared object file: No such file or directory (to run without a headset runtime, use --backend fake)\n"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.standardError);
    // Each row gets its own free port, so failures differ only by what the build cannot load.
    const SubprocessResult result = RunToEnd(LoopbackArguments(test_support::FreeLoopbackPort(SOCK_STREAM), row.arguments));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError, row.standardError);
    // The failure happens before publishing starts, so no publishing line is printed.
    EXPECT_THAT(result.standardOutput, ::testing::Not(HasSubstr("Publishing")));
  }
}

// scripts/run.sh in a copy of the tree where the tools it calls are stood in for: setup does nothing, cmake logs how
// it was called and prints the given build output (by default what ninja says when nothing needs building) with the
// given exit code, and the release program it starts is the one these tests run.
class MainJobScript {
 public:
  // The default build output is a build with nothing to do, so the script shows no build section.
  explicit MainJobScript(const std::string& buildOutput = "[1/1] Re-checking globbed directories...\nninja: no work "
                                                          "to do.\n",
                         int buildExitCode = 0) {
    const std::filesystem::path& root = folder_.Path();
    std::filesystem::create_directories(root / "scripts");
    std::filesystem::create_directories(root / "tools");
    std::filesystem::create_directories(root / "build/release/vive_publisher");
    std::filesystem::copy_file(MAIN_JOB_SCRIPT, root / "scripts/run.sh");
    WriteExecutable(root / "scripts/setup.sh", "#!/bin/sh\nexit 0\n");
    std::ofstream(root / "build-output.txt") << buildOutput;
    WriteExecutable(root / "tools/cmake", "#!/bin/sh\necho \"$*\" >> '" + CmakeLog().string() + "'\ncat '" +
                                              (root / "build-output.txt").string() + "'\nexit " +
                                              std::to_string(buildExitCode) + "\n");
    std::ofstream(root / "build/release/CMakeCache.txt").flush();
    // The symlink makes the release program that the script starts the same binary the other tests
    // run.
    std::filesystem::create_symlink(VIVE_PUBLISHER_PROGRAM, root / "build/release/vive_publisher/vive-publisher");
  }

  std::unique_ptr<Subprocess> Start(const std::vector<std::string>& arguments) const {
    SubprocessOptions options;
    options.arguments = arguments;
    options.environment = {{"PATH", (folder_.Path() / "tools").string() + ":" + std::getenv("PATH")}};
    return Subprocess::StartProgram((folder_.Path() / "scripts/run.sh").string(), options);
  }

  SubprocessResult Run(const std::vector<std::string>& arguments) const {
    // Waits for the script to end; on timeout it records a failure and returns a default result.
    std::optional<SubprocessResult> result = Start(arguments)->WaitForExit(kDeadline);
    if (!result) {
      ADD_FAILURE() << "the main job did not end";
      return {};
    }
    return *result;
  }

  // One entry per cmake call, in call order; if the log was never written, the stream fails to
  // open and the list is empty.
  std::vector<std::string> CmakeCalls() const {
    std::vector<std::string> calls;
    std::ifstream log(CmakeLog());
    for (std::string line; std::getline(log, line);) {
      calls.push_back(line);
    }
    return calls;
  }

 private:
  static void WriteExecutable(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    // owner_all replaces the existing permission bits, giving the owner read, write and execute,
    // which the script needs to run these files.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::filesystem::path CmakeLog() const { return folder_.Path() / "cmake.log"; }

  // Owns the whole tree; every path that the class builds lies under it, including the cmake log.
  test_support::TemporaryDirectory folder_{"nuvesta-main-job"};
};

// Counts only a 200 answer; a runtime_error from the request, such as a refused connection, means
// no answer.
bool AnswersHealthAt(const std::string& address, std::uint16_t port) {
  try {
    return test_support::PlainHttpRequest(address, port, "GET", "/health").status == 200;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The main job serves its unauthenticated routes on 127.0.0.1 only, a later --host still wins, Ctrl+C reaches the
// program itself, only the release programs are built, and a server on all interfaces says so. Its own namespace
// keeps the job's fixed port to itself.
TEST(MainJobScript, ServesOnLoopbackUnlessToldOtherwiseAndStopsOnInterrupt) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    const MainJobScript script;
    struct Row {
      std::vector<std::string> arguments;
      bool answersOnAnotherAddress;
    };
    const Row table[] = {{{}, false}, {{"--host", "0.0.0.0"}, true}};
    for (const Row& row : table) {
      SCOPED_TRACE(row.answersOnAnotherAddress ? "--host 0.0.0.0" : "default host");
      auto job = script.Start(row.arguments);
      ASSERT_TRUE(job->WaitForStandardOutput(kProgressEnd, kDeadline)) << job->StandardError();
      // 8080 is the job's fixed port, which the network namespace keeps from clashing with other
      // tests.
      EXPECT_TRUE(AnswersHealthAt("127.0.0.1", 8080));
      EXPECT_EQ(AnswersHealthAt("127.0.0.2", 8080), row.answersOnAnotherAddress);
      const SubprocessResult result = Interrupt(*job);
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.exitCode, 0) << result.standardError;
      // A server that the LAN reaches says so.
      EXPECT_EQ(result.standardOutput.find("Listening on all interfaces (--host 0.0.0.0): other machines can reach "
                                           "its routes") != std::string::npos,
                row.answersOnAnotherAddress)
          << result.standardOutput;
    }
    // The log covers both runs, and every cmake call must be a release build of the vive-publisher
    // target.
    const std::vector<std::string> calls = script.CmakeCalls();
    ASSERT_FALSE(calls.empty());
    for (const std::string& call : calls) {
      EXPECT_THAT(call, HasSubstr("--build build/release --target vive-publisher"));
    }
  });
}

// The main job says that it builds only when ninja has steps to run, shows each step's status (a line per step when
// its output is not a terminal), and prints the whole output of a build that fails.
TEST(MainJobScript, ShowsTheBuildOnlyWhenThereIsOneAndItsOutputWhenItFails) {
  // The warning line is not a [n/m] step, so it must not appear in the shown progress.
  const std::string steps =
      "[1/3] Building CXX object vive_publisher/a.cpp.o\n"
      "warning: something the progress leaves out\n"
      "[2/3] Building CXX object dtrack_publisher/b.cpp.o\n"
      "[3/3] Linking CXX executable vive_publisher/vive-publisher\n";
  const std::string valid = "Vive startup options valid.\n";
  {
    // With nothing to build, stdout holds only the program's own output, with no build heading.
    const SubprocessResult upToDate = MainJobScript().Run({"--validate-options"});
    EXPECT_EQ(upToDate.exitCode, 0);
    EXPECT_EQ(upToDate.standardOutput, valid);
  }
  {
    const MainJobScript script(steps);
    const SubprocessResult built = script.Run({"--validate-options"});
    EXPECT_EQ(built.exitCode, 0);
    EXPECT_EQ(built.standardOutput,
              "Building vive-publisher and dtrack-publisher (release)...\n"
              "[1/3] Building CXX object vive_publisher/a.cpp.o\n"
              "[2/3] Building CXX object dtrack_publisher/b.cpp.o\n"
              "[3/3] Linking CXX executable vive_publisher/vive-publisher\n" +
                  valid);
    // The script makes a single cmake call that names both targets.
    EXPECT_THAT(script.CmakeCalls(), ::testing::ElementsAre("--build build/release --target vive-publisher "
                                                            "dtrack-publisher"));
  }
  {
    // The build fails after its first step: stdout shows the heading and the steps up to that
    // point, stderr gets the whole build output, and the exit code 1 is passed through.
    const std::string failing = "[1/2] Building CXX object vive_publisher/a.cpp.o\nFAILED: a.cpp.o\na.cpp:1: error\n";
    const SubprocessResult failed = MainJobScript(failing, 1).Run({"--validate-options"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.standardOutput,
              "Building vive-publisher and dtrack-publisher (release)...\n"
              "[1/2] Building CXX object vive_publisher/a.cpp.o\n");
    EXPECT_EQ(failed.standardError, failing);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
