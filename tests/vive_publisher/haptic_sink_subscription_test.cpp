/*
 * Tests that haptic command envelopes are decoded and checked, and that a HapticSinkSubscription
 * on a loopback server handles bad commands, overload and Close correctly. A server starts in each
 * fixture and stops with it; a subscription under test feeds commands and diagnostic lines into
 * two thread-safe logs. Test threads wait on these logs while the delivery thread fills them. The
 * overload and Close tests block the handler on purpose, so the steps on the delivery thread and
 * on the test thread happen in a fixed order.
 */
#include "vive_publisher/haptic_sink_subscription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "server/nuvesta_server.h"
#include "tests/support/loopback_server_options.h"
#include "tests/support/wait_until.h"
#include "tests/vive_publisher/vive_test_support.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using contracts::StreamEnvelope;
using example_openxr::HapticCommandValue;

constexpr auto kDeadline = 10s;

// Builds a JSON command for the left haptic stream with the given amplitude, 10 ms and 100 Hz, so
// each test can tell commands apart by amplitude alone.
StreamEnvelope Command(double amplitude) {
  return contracts::MakeJsonStreamEnvelope("vive-left-haptic", "HapticCommandValue",
                                           example_openxr::HapticCommandValueToJson({amplitude, 10, 100.0}));
}

TEST(DecodeHapticCommand, ChecksInOrder) {
  const contracts::StreamBinding<HapticCommandValue> binding("vive-left-haptic", "HapticCommandValue");
  const HapticCommandValue command = DecodeHapticCommand(Command(0.75), binding);
  EXPECT_EQ(command.amplitude, 0.75);
  EXPECT_EQ(command.durationMs, 10);
  EXPECT_EQ(command.frequencyHz, 100.0);

  // The payload type check comes first: only payloadType changes here, so the payload is still
  // valid JSON and the error has to come from the type check.
  StreamEnvelope wrongType = Command(0.5);
  wrongType.payloadType = "ButtonInputFrame";
  try {
    DecodeHapticCommand(wrongType, binding);
    FAIL() << "no exception";
  } catch (const runtime::server::GenericServerException& error) {
    EXPECT_EQ(error.code, 2);
    EXPECT_STREQ(error.what(), "Stream payloadType does not match expected payloadType.");
  }

  // The stream name and type match the binding here, so decoding gets past the type check and
  // fails on the binary payload.
  const StreamEnvelope binary = contracts::MakeBinaryStreamEnvelope(
      "vive-left-haptic", "HapticCommandValue",
      contracts::BinaryStreamPayload({1}, "application/octet-stream", Json::Value(Json::objectValue)));
  try {
    DecodeHapticCommand(binary, binding);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "stream payload is not JSON");
  }

  // A well-formed JSON object that gives amplitude 1.5 reaches conversion and is refused there,
  // while 0.75 above passes.
  const StreamEnvelope outOfRange = contracts::MakeJsonStreamEnvelope(
      "vive-left-haptic", "HapticCommandValue",
      contracts::ParseJsonObject(R"({"amplitude":1.5,"durationMs":10,"frequencyHz":100})"));
  EXPECT_THROW(DecodeHapticCommand(outOfRange, binding), contracts::JsonConversionException);
}

// Diagnostic lines, readable while other threads add to them.
class DiagnosticLog {
 public:
  // The lambda captures this, so the log has to outlive every subscription it is given; the tests
  // declare it before the subscription, so it is destroyed after it. The notify comes after the
  // lock is released, so a woken waiter does not block again at once.
  HapticSinkSubscription::DiagnosticSink Sink() {
    return [this](const std::string& line) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      changed_.notify_all();
    };
  }

  bool WaitForLineContaining(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if no matching line arrives within kDeadline, rather than waiting forever.
    return changed_.wait_for(lock, kDeadline, [&] { return CountLocked(text) > 0; });
  }

  std::size_t Count(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(text);
  }

  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Caller must hold mutex_. Counts lines that contain text, so a line with two matches counts
  // once.
  std::size_t CountLocked(const std::string& text) const {
    std::size_t count = 0;
    for (const auto& line : lines_) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Records the amplitudes of the commands it receives.
class CommandLog {
 public:
  void Add(double amplitude) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      amplitudes_.push_back(amplitude);
    }
    changed_.notify_all();
  }

  // Amplitudes are compared with ==, so the value received has to equal the value sent exactly.
  bool WaitFor(double amplitude) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      return std::find(amplitudes_.begin(), amplitudes_.end(), amplitude) != amplitudes_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> amplitudes_;
};

class HapticSinkSubscriptionTest : public ::testing::Test {
 protected:
  // The server starts before any test body runs and stops only in the destructor, after the test's
  // locals, including the subscription, are gone.
  HapticSinkSubscriptionTest() {
    const runtime::server::NuvestaServerOptions options = test_support::LoopbackServerOptions();
    server_ = std::make_unique<runtime::server::NuvestaServer>(options);
    server_->Start();
  }
  ~HapticSinkSubscriptionTest() override { server_->Stop(); }

  runtime::server::NuvestaServer& Server() { return *server_; }
  // Takes the first haptic sink descriptor, whose sink path /user/hand/left/output/haptic appears
  // in the expected diagnostic lines.
  static contracts::SinkBinding LeftSink() { return BuildHapticSinkDescriptors().front(); }

 private:
  std::unique_ptr<runtime::server::NuvestaServer> server_;
};

TEST_F(HapticSinkSubscriptionTest, BadCommandsAreReportedAndDropped) {
  DiagnosticLog diagnostics;
  CommandLog commands;
  HapticSinkSubscription subscription(
      Server(), LeftSink(), [&](const HapticCommandValue& command) { commands.Add(command.amplitude); },
      diagnostics.Sink());
  StreamEnvelope wrongType = Command(0.1);
  wrongType.payloadType = "ButtonInputFrame";
  // The two bad commands go out before the good one; the line checks below rely on their
  // diagnostics having been written by the time 0.6 is delivered.
  Server().PublishStream(wrongType);
  // A non-numeric amplitude with no other fields gets past the type check and fails payload
  // conversion, which gives the second, "payload is invalid" line.
  Server().PublishStream(contracts::MakeJsonStreamEnvelope("vive-left-haptic", "HapticCommandValue",
                                                           contracts::ParseJsonObject(R"({"amplitude":"x"})")));
  Server().PublishStream(Command(0.6));
  ASSERT_TRUE(commands.WaitFor(0.6));
  const auto lines = diagnostics.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "[vive/haptics] dropped-command sink=/user/hand/left/output/haptic "
            "error=Stream payloadType does not match expected payloadType.");
  EXPECT_EQ(lines[1],
            "[vive/haptics] dropped-command sink=/user/hand/left/output/haptic "
            "error=HapticCommandValue payload is invalid");
}

TEST_F(HapticSinkSubscriptionTest, AnOverloadedSubscriptionIsRenewed) {
  DiagnosticLog diagnostics;
  CommandLog commands;
  bool firstCommand = true;
  // The first command holds the delivery thread until the renewal has begun, so that the burst below overflows
  // the queue (8 frames, closed after 16 drops) whatever the scheduling.
  HapticSinkSubscription subscription(
      Server(), LeftSink(),
      [&](const HapticCommandValue& command) {
        // Only the delivery thread reads or writes firstCommand, so it needs no lock.
        if (firstCommand) {
          firstCommand = false;
          diagnostics.WaitForLineContaining("renewing-subscription");
        }
        commands.Add(command.amplitude);
      },
      diagnostics.Sink());
  // Thirty commands are far more than 8 queued plus 16 dropped, so the overload has to happen
  // while the first command is held.
  for (int index = 0; index < 30; ++index) {
    Server().PublishStream(Command(0.01 * index));
  }
  // This is counted straight after the publishing loop, with no wait, so the renewal line must
  // already exist when PublishStream returns.
  EXPECT_EQ(diagnostics.Count("[vive/haptics] renewing-subscription sink=/user/hand/left/output/haptic "
                              "reason=overload droppedFrames=16"),
            1U);
  // Sent after the renewal, so its arrival shows that the new subscription delivers.
  Server().PublishStream(Command(0.99));
  EXPECT_TRUE(commands.WaitFor(0.99));
  EXPECT_EQ(diagnostics.Count("renewing-subscription"), 1U);
  EXPECT_EQ(diagnostics.Count("renewal-failed"), 0U);
}

// A renewal can come while Close is under way: an overload that a publishing thread reports as Close lets go of the
// subscription, or a handler failure that ends the delivery Close waits for. Had it subscribed again, the backend's
// handler would run after Close returned, while the backend is torn down. The handler failure, on the delivery thread
// that Close joins, makes the order certain here.
TEST_F(HapticSinkSubscriptionTest, ARenewalWhileCloseIsUnderWaySubscribesNoMore) {
  // A type not derived from std::exception, so the failure is not handled as a bad command and
  // ends the delivery instead.
  struct FailureNotCaughtAsACommandError {};
  DiagnosticLog diagnostics;
  std::promise<void> handling;
  std::promise<void> fail;
  // Shared so the handler can wait on it while the test keeps the promise that releases it.
  const std::shared_future<void> failed = fail.get_future().share();
  HapticSinkSubscription subscription(
      Server(), LeftSink(),
      [&](const HapticCommandValue&) {
        handling.set_value();
        // Holds the delivery thread inside the handler until the test has seen Close let go of the
        // server subscription.
        failed.wait_for(kDeadline);
        throw FailureNotCaughtAsACommandError{};
      },
      diagnostics.Sink());
  Server().PublishStream(Command(0.5));
  ASSERT_EQ(handling.get_future().wait_for(kDeadline), std::future_status::ready);

  // The std::async future waits for Close to return, and so does its destructor, so Close cannot
  // outlive the captured subscription.
  std::future<void> closing = std::async(std::launch::async, [&] { subscription.Close(); });
  // Close marks the subscription closed before it lets go of it on the server.
  EXPECT_TRUE(test_support::WaitUntil([&] { return Server().StreamSubscriptionCount("vive-left-haptic") == 0; }));
  // Only now does the handler throw, ending the delivery that Close is joining; this is the
  // renewal trigger that has to find the subscription closed.
  fail.set_value();
  ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(Server().StreamSubscriptionCount("vive-left-haptic"), 0U) << "subscribed again after Close";
  EXPECT_EQ(diagnostics.Count("renewing-subscription"), 0U);
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
