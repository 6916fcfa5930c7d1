/*
 * Exercises ServerStreamRuntime end to end: validation in Publish and Subscribe, the listing of
 * published stream and type pairs, one shared clone per publish, drop-oldest queues that close a
 * subscriber as overload, rate limits, handler failures, releases from any thread including the
 * handler's own, and destruction. The Consumer helper records what each subscriber received and
 * was told. It can hold its handler on chosen frame numbers, so a test can pile frames into a
 * queue at a known moment. SteppingClock makes rate limiting deterministic. Most behaviours are
 * checked with a delivery thread per subscriber and again with delivery on the publishing thread,
 * and two stress runs combine publishers, subscribers and churn.
 */
#include "server/streams/stream_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contracts/stream_envelope.h"
#include "server/streams/stream_subscriber.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::StreamEnvelope;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Upper bound for every wait on a Consumer or a future; a passing test never waits this long, so
// it only limits how long a hanging runtime holds up the suite.
constexpr auto kDeadline = std::chrono::seconds(10);
// Longer than kDeadline, so that a test waiting for a held handler fails before the handler gives up.
constexpr auto kHoldLimit = std::chrono::seconds(30);

// Builds a JSON envelope of payload type Counter from source test whose payload is just an integer
// n, so tests tell frames apart through NumberOf; an empty timestamp leaves the stamping to the
// runtime.
StreamEnvelope Frame(const std::string& streamName, int number, std::string timestamp = "2026-01-01T00:00:00Z") {
  Json::Value payload(Json::objectValue);
  payload["n"] = number;
  return contracts::MakeJsonStreamEnvelope(streamName, "Counter", payload, "test", std::move(timestamp));
}

// Reads back the number Frame stored; only meaningful for frames whose payload carries an integer
// n.
int NumberOf(const PublishedEnvelopePtr& frame) { return frame->envelope.payload["n"].asInt(); }

// Runtime options with only the queue capacity and the drop limit changed; the tests below expect
// a capacity below 1 to act as 1 and a limit of 0 never to close.
ServerRuntimeOptions QueueOptions(std::int32_t capacity, std::int32_t maxDroppedFrames) {
  ServerRuntimeOptions options;
  options.streamQueueCapacity = capacity;
  options.streamMaxDroppedFrames = maxDroppedFrames;
  return options;
}

// What one subscriber received and was told. Frames marked with Hold block the handler until LetGo.
class Consumer {
 public:
  // The frame is recorded only after any hold on its number is lifted, so Frames and WaitForFrames
  // count finished handler calls, while inside_ lets WaitUntilInside see a call that has started.
  // The wait releases mutex_, so Hold, LetGo and the accessors stay usable while a handler is
  // held. A hold must be set before its frame arrives to take effect.
  StreamHandler Handler() {
    return [this](const PublishedEnvelopePtr& frame) {
      std::unique_lock lock(mutex_);
      const int number = NumberOf(frame);
      inside_ = number;
      changed_.notify_all();
      // Gives up after kHoldLimit even if still held, so a test that never calls LetGo ends
      // instead of leaving the delivering thread blocked.
      changed_.wait_for(lock, kHoldLimit, [&] { return held_.count(number) == 0; });
      inside_.reset();
      frames_.push_back(frame);
      changed_.notify_all();
    };
  }

  // Fills the first two members of StreamSubscriptionOptions: the optional rate limit and a
  // disconnect callback that records the notice and the thread it ran on, which lets tests check
  // where overload and failure notices are delivered.
  StreamSubscriptionOptions Options(std::optional<double> maxRateHz = std::nullopt) {
    return {maxRateHz, [this](const StreamSubscriberDisconnect& disconnect) {
              std::lock_guard lock(mutex_);
              disconnects_.push_back(disconnect);
              disconnectThreads_.push_back(std::this_thread::get_id());
              changed_.notify_all();
            }};
  }

  // No notify is needed here, since nothing waits for a number to become held.
  void Hold(int number) {
    std::lock_guard lock(mutex_);
    held_.insert(number);
  }
  // Wakes the held handler, whose wait predicate then finds the number gone.
  void LetGo(int number) {
    std::lock_guard lock(mutex_);
    held_.erase(number);
    changed_.notify_all();
  }

  // True once a handler call for this number has started and not yet finished; false after
  // kDeadline.
  bool WaitUntilInside(int number) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return inside_ == number; });
  }
  // Passes as soon as at least count calls have finished, so extra frames do not make it fail.
  bool WaitForFrames(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return frames_.size() >= count; });
  }
  bool WaitForDisconnects(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return disconnects_.size() >= count; });
  }

  // Snapshots the received numbers under the lock, in delivery order.
  std::vector<int> Numbers() {
    std::lock_guard lock(mutex_);
    std::vector<int> numbers;
    for (const PublishedEnvelopePtr& frame : frames_) {
      numbers.push_back(NumberOf(frame));
    }
    return numbers;
  }
  std::vector<PublishedEnvelopePtr> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<StreamSubscriberDisconnect> Disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  std::vector<std::thread::id> DisconnectThreads() {
    std::lock_guard lock(mutex_);
    return disconnectThreads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> held_;
  std::optional<int> inside_;
  std::vector<PublishedEnvelopePtr> frames_;
  std::vector<StreamSubscriberDisconnect> disconnects_;
  std::vector<std::thread::id> disconnectThreads_;
};

// Inclusive at both ends: Range(18, 24) gives the seven numbers 18 to 24.
std::vector<int> Range(int first, int last) {
  std::vector<int> numbers;
  for (int number = first; number <= last; ++number) {
    numbers.push_back(number);
  }
  return numbers;
}

// Moves on by a fixed step at every read: the delivery thread reads once per dequeued frame, so the frames
// arrive at a fixed cadence however the threads are scheduled.
class SteppingClock final : public platform::ISteadyClock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  // Returns the current value and then advances by one step, so reads give 0, step, 2 × step and
  // so on; the atomic keeps that sequence intact when several threads read.
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next_.fetch_add(step_.count())));
  }

 private:
  const std::chrono::nanoseconds step_;
  // Nanoseconds since the clock's epoch for the next read; mutable because Now is const.
  mutable std::atomic<std::int64_t> next_{0};
};

TEST(ServerStreamRuntime, PublishValidatesAndListsEveryPublishedPair) {
  ServerStreamRuntime runtime({});
  // A subscription alone does not make a stream listed; only published pairs are, as the first
  // ListStreams check shows.
  auto unpublished = runtime.Subscribe("never-published", [](const PublishedEnvelopePtr&) {}, {});

  StreamEnvelope noStream = Frame("s", 1);
  noStream.streamName.clear();
  StreamEnvelope noType = Frame("s", 1);
  noType.payloadType.clear();
  StreamEnvelope notAnObject = Frame("s", 1);
  notAnObject.payload = Json::Value(Json::arrayValue);
  // Marked binary but carrying no binary payload at all.
  StreamEnvelope binaryWithoutBytes = Frame("s", 1);
  binaryWithoutBytes.payloadKind = contracts::StreamPayloadKind::Binary;
  StreamEnvelope noContentType = contracts::MakeBinaryStreamEnvelope(
      "s", "t", contracts::BinaryStreamPayload({1}, "image/png", Json::Value(Json::objectValue)));
  noContentType.binaryPayload->contentType.clear();
  const std::vector<std::pair<StreamEnvelope, std::string>> invalid = {
      {noStream, "streamName is required"},
      {noType, "payloadType is required"},
      {notAnObject, "payload must be a JSON object"},
      {binaryWithoutBytes, "stream payload is not binary"},
      {noContentType, "contentType is required"},
  };
  // A copied envelope and one handed over are checked alike.
  for (const auto& [envelope, message] : invalid) {
    // Each envelope is tried once as an lvalue and once as a fresh rvalue copy, so both Publish
    // overloads must refuse it with the same message.
    for (const bool handedOver : {false, true}) {
      try {
        if (handedOver) {
          runtime.Publish(StreamEnvelope(envelope));
        } else {
          runtime.Publish(envelope);
        }
        ADD_FAILURE() << "published an envelope without " << message << (handedOver ? ", handed over" : "");
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), message);
      }
    }
  }
  // Neither the refused publishes nor the subscription to never-published leave any entry.
  EXPECT_THAT(runtime.ListStreams(), IsEmpty());

  {
    // This subscription ends with the block, yet the pairs published inside it stay listed
    // afterwards.
    auto subscription = runtime.Subscribe("b", [](const PublishedEnvelopePtr&) {}, {});
    // Published as b/T2, a/T1, b/T1, a/T1; the listing below is sorted by stream and then by type,
    // with the repeated a/T1 listed once.
    for (const auto& [stream, type] : std::vector<std::pair<std::string, std::string>>{
             {"b", "T2"}, {"a", "T1"}, {"b", "T1"}, {"a", "T1"}}) {
      StreamEnvelope envelope = Frame(stream, 1);
      envelope.payloadType = type;
      runtime.Publish(envelope);
    }
  }
  EXPECT_THAT(runtime.ListStreams(),
              ElementsAre(StreamListEntry{"a", "T1"}, StreamListEntry{"b", "T1"}, StreamListEntry{"b", "T2"}));
}

TEST(ServerStreamRuntime, SubscribeRefusesMissingArguments) {
  ServerStreamRuntime runtime({});
  for (const auto& [stream, handler, message] : std::vector<std::tuple<std::string, StreamHandler, std::string>>{
           {"", [](const PublishedEnvelopePtr&) {}, "streamName is required"},
           {"s", nullptr, "handler is required"},
       }) {
    try {
      runtime.Subscribe(stream, handler, {});
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// Both subscribers must receive the very same pointer, and its content must be what was published
// even after the publisher changes its own envelopes.
TEST(ServerStreamRuntime, SubscribersShareOneCloneThatSharesNothingWithThePublisher) {
  ServerStreamRuntime runtime({});
  Consumer first;
  Consumer second;
  auto firstSubscription = runtime.Subscribe("camera", first.Handler(), {});
  auto secondSubscription = runtime.Subscribe("camera", second.Handler(), {});

  Json::Value metadata(Json::objectValue);
  metadata["n"] = 1;
  StreamEnvelope image = contracts::MakeBinaryStreamEnvelope(
      "camera", "ViveCameraFrame",
      contracts::BinaryStreamPayload(std::vector<std::uint8_t>(4096, 0xAB), "image/png", metadata), "vive", "");
  StreamEnvelope pose = Frame("camera", 2, "");
  runtime.Publish(image);
  runtime.Publish(pose);
  // These changes after Publish must not reach subscribers: the runtime kept its own copy of each
  // lvalue envelope.
  image.binaryPayload->bytes.assign(4096, 0x00);
  pose.payload["n"] = 99;

  ASSERT_TRUE(first.WaitForFrames(2));
  ASSERT_TRUE(second.WaitForFrames(2));
  const PublishedEnvelopePtr received = first.Frames()[0];
  EXPECT_EQ(received, second.Frames()[0]) << "one clone per publish, shared by every subscriber";
  EXPECT_EQ(received->envelope.binaryPayload->bytes, std::vector<std::uint8_t>(4096, 0xAB));
  EXPECT_EQ(received->envelope.binaryPayload->contentType, "image/png");
  EXPECT_EQ(received->envelope.source, "vive");
  EXPECT_EQ(first.Frames()[1]->envelope.payload["n"].asInt(), 2);

  // An empty timestamp is stamped with the current UTC time; a publisher's timestamp stays.
  const std::string stamped = received->envelope.timestamp;
  // Twenty characters ending in Z fits a second-precision UTC ISO 8601 stamp.
  EXPECT_EQ(stamped.size(), 20U);
  EXPECT_EQ(stamped.back(), 'Z');
  runtime.Publish(Frame("camera", 3, "2020-02-02T02:02:02Z"));
  ASSERT_TRUE(first.WaitForFrames(3));
  EXPECT_EQ(first.Frames()[2]->envelope.timestamp, "2020-02-02T02:02:02Z");
}

// Publishing an rvalue moves the envelope: the subscriber's bytes sit at the address the
// publisher's had, with content, metadata and source unchanged.
TEST(ServerStreamRuntime, HandedOverEnvelopeReachesSubscribersWithItsOwnBytes) {
  ServerStreamRuntime runtime({});
  Consumer consumer;
  auto subscription = runtime.Subscribe("camera", consumer.Handler(), {});

  Json::Value metadata(Json::objectValue);
  metadata["n"] = 1;
  // A mebibyte following index × 7 truncated to a byte, so a partial or shifted copy would fail
  // the equality check.
  std::vector<std::uint8_t> pixels(1 << 20);
  for (std::size_t index = 0; index < pixels.size(); ++index) {
    pixels[index] = static_cast<std::uint8_t>(index * 7);
  }
  const std::vector<std::uint8_t> expected = pixels;
  StreamEnvelope image = contracts::MakeBinaryStreamEnvelope(
      "camera", "ViveCameraFrame", contracts::BinaryStreamPayload(std::move(pixels), "image/png", metadata), "vive");
  // Taken before the move and compared with the received data address, which tells a moved buffer
  // from a copied one.
  const std::uint8_t* const publishersBytes = image.binaryPayload->bytes.data();
  runtime.Publish(std::move(image));
  // A JSON frame with an empty timestamp handed over as an rvalue, so stamping is checked on the
  // move path too.
  runtime.Publish(Frame("camera", 2, ""));

  ASSERT_TRUE(consumer.WaitForFrames(2));
  const contracts::StreamEnvelope& received = consumer.Frames()[0]->envelope;
  ASSERT_TRUE(received.binaryPayload.has_value());
  EXPECT_EQ(received.binaryPayload->bytes.data(), publishersBytes) << "the payload was copied on its way";
  EXPECT_EQ(received.binaryPayload->bytes, expected);
  EXPECT_EQ(received.binaryPayload->metadata, metadata);
  EXPECT_EQ(received.source, "vive");
  EXPECT_EQ(received.timestamp.size(), 20U) << "an empty timestamp is stamped as for a copy";
  EXPECT_EQ(consumer.Frames()[1]->envelope.payload["n"].asInt(), 2);
  EXPECT_EQ(consumer.Frames()[1]->envelope.timestamp.size(), 20U);
}

TEST(ServerStreamRuntime, BlockedHandlerLosesTheOldestFramesThenClosesAsOverloadWithoutStallingThePublisher) {
  ServerStreamRuntime runtime({});  // queue 8, drop limit 16
  Consumer consumer;
  // Frame 1 will stay inside the handler, so every later frame waits in the queue.
  consumer.Hold(1);
  auto subscription = runtime.Subscribe("s", consumer.Handler(), consumer.Options());
  runtime.Publish(Frame("s", 1));
  ASSERT_TRUE(consumer.WaitUntilInside(1));

  // Frames 2 to 9 fill the queue; each of 10 to 24 pushes out the oldest (drops 1 to 15).
  for (int number = 2; number <= 24; ++number) {
    runtime.Publish(Frame("s", number));
  }
  EXPECT_THAT(consumer.Disconnects(), IsEmpty());

  // Frame 25 makes drop 16: the subscriber closes, and the publisher returns while the handler is still held.
  auto closing = std::async(std::launch::async, [&] {
    runtime.Publish(Frame("s", 25));
    return std::this_thread::get_id();
  });
  ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready) << "Publish waited for a blocked handler";
  const std::thread::id publisher = closing.get();
  ASSERT_EQ(consumer.Disconnects().size(), 1U);
  EXPECT_EQ(consumer.Disconnects()[0].reason, "overload");
  EXPECT_EQ(consumer.Disconnects()[0].droppedFrames, 16);
  EXPECT_EQ(consumer.DisconnectThreads()[0], publisher) << "the overload notice runs on the publishing thread";

  // Published after the close, so it must never be delivered.
  runtime.Publish(Frame("s", 26));
  consumer.LetGo(1);
  subscription->Release();  // delivers what was queued, then joins

  // Frame 1, then the seven frames left at the close: frames 2 to 17 were the 16 pushed out, and
  // 25, whose arrival made the last drop, was not queued.
  std::vector<int> expected = {1};
  const std::vector<int> stillQueued = Range(18, 24);
  expected.insert(expected.end(), stillQueued.begin(), stillQueued.end());
  EXPECT_EQ(consumer.Numbers(), expected);
  EXPECT_EQ(consumer.Disconnects().size(), 1U);
}

// Capacities 0 and -5 act as a queue of one, and a drop limit of 0 never closes: with frame 1
// held, frame 2 is queued and each of 3 to 100 replaces the one before, 98 drops without a
// disconnect, leaving only 100 to follow 1.
TEST(ServerStreamRuntime, QueueBelowOneHoldsOneFrameAndNoDropLimitNeverCloses) {
  for (const std::int32_t capacity : {0, -5}) {
    SCOPED_TRACE(capacity);
    ServerStreamRuntime runtime(QueueOptions(capacity, 0));
    Consumer consumer;
    consumer.Hold(1);
    auto subscription = runtime.Subscribe("s", consumer.Handler(), consumer.Options());
    runtime.Publish(Frame("s", 1));
    ASSERT_TRUE(consumer.WaitUntilInside(1));
    for (int number = 2; number <= 100; ++number) {
      runtime.Publish(Frame("s", number));
    }
    consumer.LetGo(1);
    subscription->Release();
    EXPECT_THAT(consumer.Numbers(), ElementsAre(1, 100));
    EXPECT_THAT(consumer.Disconnects(), IsEmpty());
  }
}

// Queue 1 and limit 3: two drops in the first busy period and one in the second reach the limit,
// so the count must not reset when the queue drains in between.
TEST(ServerStreamRuntime, DropsAddUpOverTheSubscribersWholeLife) {
  ServerStreamRuntime runtime(QueueOptions(1, 3));
  Consumer consumer;
  consumer.Hold(1);
  consumer.Hold(10);
  auto subscription = runtime.Subscribe("s", consumer.Handler(), consumer.Options());

  runtime.Publish(Frame("s", 1));
  ASSERT_TRUE(consumer.WaitUntilInside(1));
  for (const int number : {2, 3, 4}) {  // 3 and 4 each push out the one before: 2 drops
    runtime.Publish(Frame("s", number));
  }
  consumer.LetGo(1);
  ASSERT_TRUE(consumer.WaitForFrames(2));  // a healthy period: the queue drains

  // Frame 10 is held, 11 waits in the queue and 12 pushes out 11, the third drop, which closes at
  // once.
  runtime.Publish(Frame("s", 10));
  ASSERT_TRUE(consumer.WaitUntilInside(10));
  runtime.Publish(Frame("s", 11));
  runtime.Publish(Frame("s", 12));  // drop 3 of the subscriber's life
  ASSERT_EQ(consumer.Disconnects().size(), 1U);
  EXPECT_EQ(consumer.Disconnects()[0].reason, "overload");
  EXPECT_EQ(consumer.Disconnects()[0].droppedFrames, 3);

  consumer.LetGo(10);
  subscription->Release();
  // 1 and 4 from the first period and 10 from the second; 11 was pushed out and 12 was not queued
  // at the close.
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1, 4, 10));
}

// The drop counter saturates at the largest int32 instead of wrapping to a negative value.
TEST(StreamSubscriberDropCount, StopsAtTheLargestInt32) {
  EXPECT_EQ(CountDroppedFrame(0), 1);
  EXPECT_EQ(CountDroppedFrame(std::numeric_limits<std::int32_t>::max() - 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(CountDroppedFrame(std::numeric_limits<std::int32_t>::max()), std::numeric_limits<std::int32_t>::max());
}

// Random pushes and pops against a deque: the ring's storage grows while its oldest frame sits anywhere in it, and
// wraps around before and after growing, for capacities below, at and above its first storage.
TEST(StreamFrameRing, KeepsFramesInOrderAcrossWrapAndGrowthUpToItsCapacity) {
  // 64 distinct frames used in turn; the ring stores shared pointers, so the comparisons below
  // check identity, not content.
  std::vector<PublishedEnvelopePtr> frames;
  for (int number = 0; number < 64; ++number) {
    frames.push_back(std::make_shared<const PublishedEnvelope>(PublishedEnvelope{Frame("s", number)}));
  }
  for (const std::size_t capacity : {1U, 5U, 8U, 13U, 40U}) {
    SCOPED_TRACE(capacity);
    StreamFrameRing ring(capacity);
    std::deque<PublishedEnvelopePtr> expected;
    // Seeded with the capacity, so each case replays the same sequence on every run.
    std::mt19937 random(static_cast<std::mt19937::result_type>(capacity));
    for (int step = 0; step < 5000; ++step) {
      ASSERT_EQ(ring.Full(), expected.size() == capacity);
      ASSERT_EQ(ring.Empty(), expected.empty());
      // Mostly pushes while filling up to the capacity, then mostly pops while emptying, and so on.
      const unsigned pushPercent = (step / 200) % 2 == 0 ? 80 : 20;
      // A push is forced on an empty ring and refused on a full one, so PopOldest is never called
      // on an empty ring and Push never on a full one.
      const bool push = !ring.Full() && (ring.Empty() || random() % 100 < pushPercent);
      if (push) {
        const PublishedEnvelopePtr& frame = frames[static_cast<std::size_t>(step) % frames.size()];
        ring.Push(frame);
        expected.push_back(frame);
      } else {
        ASSERT_EQ(ring.PopOldest(), expected.front()) << "step " << step;
        expected.pop_front();
      }
    }
    ring.Clear();
    expected.clear();
    EXPECT_TRUE(ring.Empty());
    // Only frames still holds frame 0 here, so a count above 1 means the ring kept a reference
    // after Clear.
    EXPECT_EQ(frames.front().use_count(), 1) << "a cleared ring holds on to no frame";
  }
}

TEST(ServerStreamRuntime, RateLimitDiscardsFramesThatComeTooSoonWithoutCountingThemAsDrops) {
  struct Case {
    std::string label;
    std::optional<double> maxRateHz;
    std::vector<int> delivered;
  };
  const std::vector<int> all = Range(0, 11);
  // Frames come 30 ms apart on the stepping clock. No limit, or one that is zero, negative or NaN,
  // delivers all twelve. 10 Hz needs 100 ms between deliveries: frame 0 at 0 ms, 4 at 120 ms and 8
  // at 240 ms, with 12 past the end. 20 Hz needs 50 ms, so every second frame passes. 40 Hz needs
  // 25 ms, less than the 30 ms step, so all arrive.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, all},
      {"zero", 0.0, all},
      {"negative", -1.0, all},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), all},
      {"10 Hz, a frame every 30 ms", 10.0, {0, 4, 8}},
      {"20 Hz, a frame every 30 ms", 20.0, {0, 2, 4, 6, 8, 10}},
      {"40 Hz, a frame every 30 ms", 40.0, all},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    SteppingClock clock(std::chrono::milliseconds(30));
    // A drop limit of 1 would close the subscriber at the first frame counted as a drop.
    ServerStreamRuntime runtime(QueueOptions(64, 1), clock);
    Consumer consumer;
    auto subscription = runtime.Subscribe("s", consumer.Handler(), consumer.Options(testCase.maxRateHz));
    for (const int number : all) {
      runtime.Publish(Frame("s", number));
    }
    // Release delivers what is queued before it returns, so the numbers are complete without
    // waiting.
    subscription->Release();
    EXPECT_EQ(consumer.Numbers(), testCase.delivered);
    EXPECT_THAT(consumer.Disconnects(), IsEmpty());
  }
}

// The failing subscriber records frame 1 and then throws; its close reason carries the exception's
// message, or just handler_error when the thrown value is not a standard exception, while the
// healthy subscriber on the same stream gets every frame.
TEST(ServerStreamRuntime, FailingHandlerClosesOnlyItsOwnSubscription) {
  struct Case {
    std::string label;
    std::function<void()> fail;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"standard exception", [] { throw std::runtime_error("boom"); }, "handler_error: boom"},
      {"other exception", [] { throw 7; }, "handler_error"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    ServerStreamRuntime runtime({});
    Consumer failing;
    Consumer healthy;
    // Copied out of the Consumer so the wrapping lambda can record the frame before throwing.
    const StreamHandler record = failing.Handler();
    auto failingSubscription = runtime.Subscribe(
        "s",
        [&](const PublishedEnvelopePtr& frame) {
          record(frame);
          testCase.fail();
        },
        failing.Options());
    auto healthySubscription = runtime.Subscribe("s", healthy.Handler(), healthy.Options());

    for (const int number : {1, 2, 3}) {
      runtime.Publish(Frame("s", number));
    }
    ASSERT_TRUE(failing.WaitForDisconnects(1));
    ASSERT_TRUE(healthy.WaitForFrames(3));
    runtime.Publish(Frame("s", 4));  // finds the failed subscriber closed and drops it from the stream
    ASSERT_TRUE(healthy.WaitForFrames(4));

    // Frames 2 and 3 were published to the failing subscriber too, but none is delivered after its
    // handler has thrown.
    EXPECT_THAT(failing.Numbers(), ElementsAre(1));
    EXPECT_EQ(failing.Disconnects()[0].reason, testCase.reason);
    // A close for a failure is not caused by drops, so it reports none.
    EXPECT_EQ(failing.Disconnects()[0].droppedFrames, 0);
    EXPECT_NE(failing.DisconnectThreads()[0], std::this_thread::get_id()) << "told on its delivery thread";
    EXPECT_THAT(healthy.Numbers(), ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(healthy.Disconnects(), IsEmpty());
  }
}

// The handler releases its own subscription on frame 1 while 2 and 3 are queued; that release must
// not deadlock on its own delivery thread, and the queued frames still arrive.
TEST(ServerStreamRuntime, HandlerMayReleaseItsOwnSubscription) {
  auto runtime = std::make_unique<ServerStreamRuntime>(ServerRuntimeOptions{});
  Consumer consumer;
  consumer.Hold(1);
  const StreamHandler record = consumer.Handler();
  std::unique_ptr<RuntimeSubscriptionHandle> subscription;
  std::atomic<bool> releasedInside{false};
  // Assigned before the first Publish, so the handler finds the handle when frame 1 arrives.
  subscription = runtime->Subscribe(
      "s",
      [&](const PublishedEnvelopePtr& frame) {
        record(frame);
        if (NumberOf(frame) == 1) {
          subscription->Release();
          releasedInside = true;
        }
      },
      consumer.Options());

  runtime->Publish(Frame("s", 1));
  ASSERT_TRUE(consumer.WaitUntilInside(1));
  runtime->Publish(Frame("s", 2));
  runtime->Publish(Frame("s", 3));
  consumer.LetGo(1);
  ASSERT_TRUE(consumer.WaitForFrames(3)) << "frames queued before the release are still delivered";
  EXPECT_TRUE(releasedInside);

  // The runtime goes on serving: a later subscription works and the released one hears nothing more.
  Consumer later;
  auto laterSubscription = runtime->Subscribe("s", later.Handler(), {});
  runtime->Publish(Frame("s", 4));
  ASSERT_TRUE(later.WaitForFrames(1));
  laterSubscription.reset();
  runtime.reset();  // joins the self-released delivery thread
  // The runtime is gone, so this list is final, and frame 4 never reached the released
  // subscription.
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1, 2, 3));
  EXPECT_THAT(consumer.Disconnects(), IsEmpty());
}

// A Release from another thread must block while frame 1 is held and return only after 2 and 3,
// already queued, are delivered. The 50 ms check can only catch an early return, not prove the
// wait.
TEST(ServerStreamRuntime, ReleaseDuringAHandlerWaitsForItAndForTheQueuedFrames) {
  ServerStreamRuntime runtime({});
  Consumer consumer;
  consumer.Hold(1);
  auto subscription = runtime.Subscribe("s", consumer.Handler(), consumer.Options());
  runtime.Publish(Frame("s", 1));
  ASSERT_TRUE(consumer.WaitUntilInside(1));
  runtime.Publish(Frame("s", 2));
  runtime.Publish(Frame("s", 3));

  auto release = std::async(std::launch::async, [&] { subscription->Release(); });
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "Release returned while its handler was still running";
  consumer.LetGo(1);
  ASSERT_EQ(release.wait_for(kDeadline), std::future_status::ready);
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1, 2, 3));
  EXPECT_THAT(consumer.Disconnects(), IsEmpty()) << "an ordinary release is no disconnect";
}

// Queue 1 and limit 1: the handler for frame 1 publishes 100, which is queued, and 101, which
// pushes 100 out and closes the subscriber; a Publish from inside a handler must do this without
// deadlocking, and neither 100 nor 101 is delivered.
TEST(ServerStreamRuntime, HandlerMayOverloadItsOwnSubscriptionByPublishing) {
  ServerStreamRuntime runtime(QueueOptions(1, 1));
  Consumer consumer;
  const StreamHandler record = consumer.Handler();
  auto subscription = runtime.Subscribe(
      "s",
      [&](const PublishedEnvelopePtr& frame) {
        record(frame);
        if (NumberOf(frame) == 1) {
          runtime.Publish(Frame("s", 100));
          runtime.Publish(Frame("s", 101));  // pushes out 100: the subscriber's first drop closes it
        }
      },
      consumer.Options());
  runtime.Publish(Frame("s", 1));
  ASSERT_TRUE(consumer.WaitForDisconnects(1));
  subscription->Release();
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1));
  EXPECT_EQ(consumer.Disconnects()[0].reason, "overload");
  EXPECT_EQ(consumer.Disconnects()[0].droppedFrames, 1);
}

// Who gets a frame depends on the subscriptions present at its Publish. Resetting a handle
// releases it, and a release delivers what is queued first, so first and second can be checked at
// once while only third needs a wait.
TEST(ServerStreamRuntime, SubscribersThatComeAndGoBetweenPublishesGetThePublishesOfTheirTimeOnly) {
  ServerStreamRuntime runtime({});
  Consumer first;
  Consumer second;
  Consumer third;
  auto firstSubscription = runtime.Subscribe("s", first.Handler(), {});
  runtime.Publish(Frame("s", 1));
  auto secondSubscription = runtime.Subscribe("s", second.Handler(), {});
  runtime.Publish(Frame("s", 2));
  auto thirdSubscription = runtime.Subscribe("s", third.Handler(), {});
  secondSubscription.reset();  // the one in the middle; a release delivers what is queued first
  runtime.Publish(Frame("s", 3));
  firstSubscription.reset();
  runtime.Publish(Frame("s", 4));
  ASSERT_TRUE(third.WaitForFrames(2));
  EXPECT_THAT(first.Numbers(), ElementsAre(1, 2, 3));
  EXPECT_THAT(second.Numbers(), ElementsAre(2));
  EXPECT_THAT(third.Numbers(), ElementsAre(3, 4));
}

// A wrong id on the right stream and the right id on a wrong stream are both ignored, and the real
// subscription still receives.
TEST(ServerStreamRuntime, UnsubscribeOfAnUnknownSubscriptionDoesNothing) {
  ServerStreamRuntime runtime({});
  Consumer consumer;
  auto subscription = runtime.Subscribe("s", consumer.Handler(), {});  // the runtime's first id is 1
  runtime.Unsubscribe("s", 999);
  runtime.Unsubscribe("other", 1);
  runtime.Publish(Frame("s", 1));
  ASSERT_TRUE(consumer.WaitForFrames(1));
}

// Destroying the runtime with frame 2 queued delivers it before returning, and a handle that
// outlives the runtime may still be released and destroyed.
TEST(ServerStreamRuntime, DestructionDeliversQueuedFramesAndLeavesHandlesHarmless) {
  auto runtime = std::make_unique<ServerStreamRuntime>(ServerRuntimeOptions{});
  Consumer consumer;
  // Frame 1 is held until 2 is queued, so the destructor has a queue to drain.
  consumer.Hold(1);
  auto subscription = runtime->Subscribe("s", consumer.Handler(), {});
  runtime->Publish(Frame("s", 1));
  ASSERT_TRUE(consumer.WaitUntilInside(1));
  runtime->Publish(Frame("s", 2));
  consumer.LetGo(1);
  runtime.reset();
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1, 2));
  subscription->Release();  // the runtime is gone: nothing left to do, nothing touched
  subscription.reset();
}

// Publishers, steady subscribers (some slow enough to drop and be closed) and subscribe/unsubscribe churn
// (some subscriptions releasing themselves from their handler) all at once. Each subscriber must see every
// publisher's frames in publish order, without repeats. Every subscription is made with the given options.
void StressPublishersSubscribersAndChurn(const StreamSubscriptionOptions& options) {
  constexpr int kPublishers = 4;
  constexpr int kFramesPerPublisher = 5000;
  const std::vector<std::string> streams = {"s0", "s1"};
  // A queue of 8 with a drop limit of 64 lets slow subscribers drop frames, so gaps are allowed;
  // only repeats and reordering count as faults.
  ServerStreamRuntime runtime(QueueOptions(8, 64));

  struct OrderChecker {
    std::array<std::atomic<int>, kPublishers> last{};
    std::atomic<int> received{0};
    std::atomic<int> outOfOrder{0};
    OrderChecker() {
      for (auto& value : last) {
        value = -1;
      }
    }
    // Swaps in the new number for its publisher; a number not above the last one seen means a
    // repeat or a reordering. The fields are atomic because a checker is written on a delivering
    // thread and read on another.
    void See(const PublishedEnvelopePtr& frame) {
      const int publisher = frame->envelope.payload["publisher"].asInt();
      const int number = frame->envelope.payload["n"].asInt();
      if (last[publisher].exchange(number) >= number) {
        ++outOfOrder;
      }
      ++received;
    }
  };

  std::vector<std::unique_ptr<OrderChecker>> checkers;
  std::vector<std::unique_ptr<RuntimeSubscriptionHandle>> steady;
  for (int index = 0; index < 6; ++index) {
    checkers.push_back(std::make_unique<OrderChecker>());
    OrderChecker& checker = *checkers.back();
    // Indices 2 and 5 yield in their handler, one slow subscriber on each stream.
    const bool slow = index % 3 == 2;
    steady.push_back(runtime.Subscribe(
        streams[index % 2],
        [&checker, slow](const PublishedEnvelopePtr& frame) {
          checker.See(frame);
          if (slow) {
            std::this_thread::yield();
          }
        },
        options));
  }

  std::atomic<bool> publishing{true};
  std::atomic<int> churnOutOfOrder{0};
  std::atomic<int> churnRounds{0};
  std::thread churn([&] {
    std::mt19937 random(12345);
    std::vector<std::unique_ptr<RuntimeSubscriptionHandle>> selfReleasing;
    while (publishing) {
      const std::string& stream = streams[random() % 2];
      auto checker = std::make_shared<OrderChecker>();
      if (random() % 4 == 0) {
        // Releases itself from its handler at its third frame; the handle stays here until the end.
        auto handleSlot = std::make_shared<std::atomic<RuntimeSubscriptionHandle*>>(nullptr);
        auto handle = runtime.Subscribe(
            stream,
            [checker, handleSlot](const PublishedEnvelopePtr& frame) {
              checker->See(frame);
              // received already counts this call, so the release happens during the third frame;
              // frames queued before it may still reach the checker.
              if (checker->received == 3) {
                if (RuntimeSubscriptionHandle* own = handleSlot->load()) {
                  own->Release();
                }
              }
            },
            options);
        handleSlot->store(handle.get());
        selfReleasing.push_back(std::move(handle));
      } else {
        auto handle = runtime.Subscribe(
            stream, [checker](const PublishedEnvelopePtr& frame) { checker->See(frame); }, options);
        std::this_thread::yield();
        // Released almost at once, often while frames are queued or being delivered to it.
        handle.reset();
        // Read after the reset, once the release has delivered what was queued.
        churnOutOfOrder += checker->outOfOrder.load();
      }
      // Lists streams while publishing and subscribing go on, to exercise concurrent reads.
      runtime.ListStreams();
      ++churnRounds;
    }
  });

  std::vector<std::thread> publishers;
  for (int publisher = 0; publisher < kPublishers; ++publisher) {
    publishers.emplace_back([&, publisher] {
      for (int number = 0; number < kFramesPerPublisher; ++number) {
        Json::Value payload(Json::objectValue);
        payload["publisher"] = publisher;
        payload["n"] = number;
        // Even numbers go to s0 and odd ones to s1, so each subscriber sees only every other
        // number of each publisher; source and timestamp are left empty.
        runtime.Publish(contracts::MakeJsonStreamEnvelope(streams[number % 2], "Counter", payload, "", ""));
      }
    });
  }
  for (std::thread& publisher : publishers) {
    publisher.join();
  }
  // The churn stops only after every publisher has finished, so it ran for the whole publishing.
  publishing = false;
  churn.join();
  // Releasing the steady subscriptions delivers their queues, so the checkers below are final.
  steady.clear();

  for (const auto& checker : checkers) {
    EXPECT_EQ(checker->outOfOrder.load(), 0);
    EXPECT_GT(checker->received.load(), 0);
  }
  EXPECT_EQ(churnOutOfOrder.load(), 0);
  EXPECT_GT(churnRounds.load(), 0);
  // Both streams are listed exactly once, whatever the churn did.
  EXPECT_THAT(runtime.ListStreams(), ElementsAre(StreamListEntry{"s0", "Counter"}, StreamListEntry{"s1", "Counter"}));
}

TEST(ServerStreamRuntime, StressOfPublishersSubscribersAndChurn) { StressPublishersSubscribersAndChurn({}); }

TEST(ServerStreamRuntimePublishingThreadDelivery, StressOfPublishersSubscribersAndChurn) {
  StreamSubscriptionOptions options;
  options.deliverOnPublishingThread = true;
  StressPublishersSubscribersAndChurn(options);
}

// Subscriptions whose handler never blocks are delivered on the publishing thread. The rules stay those of a
// delivery thread: one frame at a time in publish order, drop-oldest and overload, rate limit, handler failure.
StreamSubscriptionOptions OnPublishingThread(Consumer& consumer, std::optional<double> maxRateHz = std::nullopt) {
  // The same disconnect recording and rate limit as Consumer::Options, with delivery moved to the
  // publishing thread.
  StreamSubscriptionOptions options = consumer.Options(maxRateHz);
  options.deliverOnPublishingThread = true;
  return options;
}

// seen needs no lock: the handler runs on this thread, and each Publish must have called it once
// before returning.
TEST(ServerStreamRuntimePublishingThreadDelivery, DeliversBeforePublishReturnsOnThePublishersThread) {
  ServerStreamRuntime runtime({});
  std::vector<std::pair<int, std::thread::id>> seen;
  Consumer consumer;
  StreamSubscriptionOptions options = OnPublishingThread(consumer);
  auto subscription = runtime.Subscribe(
      "s", [&](const PublishedEnvelopePtr& frame) { seen.emplace_back(NumberOf(frame), std::this_thread::get_id()); },
      std::move(options));
  for (const int number : {1, 2, 3}) {
    runtime.Publish(Frame("s", number));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(number)) << "frame " << number << " was not delivered at once";
    EXPECT_EQ(seen.back(), std::make_pair(number, std::this_thread::get_id()));
  }
  subscription->Release();
  runtime.Publish(Frame("s", 4));
  EXPECT_EQ(seen.size(), 3U) << "a released subscription hears nothing more";
}

// The async Publish of frame 1 takes the delivering turn and stays in the held handler. Publishes
// from this thread then only queue, filling and overflowing the queue as with a delivery thread,
// and the overload notice runs here. Once frame 1 is let go, the async publisher drains 18 to 24
// before its Publish returns.
TEST(ServerStreamRuntimePublishingThreadDelivery, OtherPublishersOnlyQueueWhileOneDeliversThenOverloadCloses) {
  ServerStreamRuntime runtime({});  // queue 8, drop limit 16
  Consumer consumer;
  consumer.Hold(1);
  auto subscription = runtime.Subscribe("s", consumer.Handler(), OnPublishingThread(consumer));
  auto delivering = std::async(std::launch::async, [&] { runtime.Publish(Frame("s", 1)); });
  ASSERT_TRUE(consumer.WaitUntilInside(1));

  // The frames of this publisher queue behind the one being delivered; the queue drops its oldest when full.
  for (int number = 2; number <= 24; ++number) {
    runtime.Publish(Frame("s", number));
  }
  EXPECT_THAT(consumer.Disconnects(), IsEmpty());
  runtime.Publish(Frame("s", 25));  // drop 16
  ASSERT_EQ(consumer.Disconnects().size(), 1U);
  EXPECT_EQ(consumer.Disconnects()[0].reason, "overload");
  EXPECT_EQ(consumer.Disconnects()[0].droppedFrames, 16);
  EXPECT_EQ(consumer.DisconnectThreads()[0], std::this_thread::get_id());

  consumer.LetGo(1);
  ASSERT_EQ(delivering.wait_for(kDeadline), std::future_status::ready);
  std::vector<int> expected = {1};
  const std::vector<int> stillQueued = Range(18, 24);
  expected.insert(expected.end(), stillQueued.begin(), stillQueued.end());
  EXPECT_EQ(consumer.Numbers(), expected) << "the delivering publisher empties the queue";
  subscription->Release();
  EXPECT_EQ(consumer.Disconnects().size(), 1U);
}

// With room for one frame, the overload pushes out the only queued frame and queues nothing: the delivering
// publisher finds the queue empty and its turn still ends, so the release neither waits for ever nor delivers more.
TEST(ServerStreamRuntimePublishingThreadDelivery, OverloadThatEmptiesTheQueueStillEndsTheDeliveringTurn) {
  ServerStreamRuntime runtime(QueueOptions(1, 1));
  Consumer consumer;
  consumer.Hold(1);
  auto subscription = runtime.Subscribe("s", consumer.Handler(), OnPublishingThread(consumer));
  // This publisher holds the delivering turn inside frame 1, so the next two frames only queue.
  auto delivering = std::async(std::launch::async, [&] { runtime.Publish(Frame("s", 1)); });
  ASSERT_TRUE(consumer.WaitUntilInside(1));
  runtime.Publish(Frame("s", 2));
  runtime.Publish(Frame("s", 3));  // pushes out 2: the first drop closes the subscriber
  ASSERT_EQ(consumer.Disconnects().size(), 1U);
  EXPECT_EQ(consumer.Disconnects()[0].reason, "overload");

  consumer.LetGo(1);
  ASSERT_EQ(delivering.wait_for(kDeadline), std::future_status::ready);
  auto release = std::async(std::launch::async, [&] { subscription->Release(); });
  ASSERT_EQ(release.wait_for(kDeadline), std::future_status::ready) << "the delivering turn never ended";
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1));
}

// A Release from a third thread must wait for the publisher still delivering frame 1 and for 2 and
// 3 queued behind it.
TEST(ServerStreamRuntimePublishingThreadDelivery, ReleaseWaitsForTheDeliveringPublisherAndItsQueuedFrames) {
  ServerStreamRuntime runtime({});
  Consumer consumer;
  consumer.Hold(1);
  auto subscription = runtime.Subscribe("s", consumer.Handler(), OnPublishingThread(consumer));
  auto delivering = std::async(std::launch::async, [&] { runtime.Publish(Frame("s", 1)); });
  ASSERT_TRUE(consumer.WaitUntilInside(1));
  runtime.Publish(Frame("s", 2));
  runtime.Publish(Frame("s", 3));

  auto release = std::async(std::launch::async, [&] { subscription->Release(); });
  EXPECT_EQ(release.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "Release returned while its handler was still running";
  consumer.LetGo(1);
  ASSERT_EQ(release.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(delivering.wait_for(kDeadline), std::future_status::ready);
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1, 2, 3));
  EXPECT_THAT(consumer.Disconnects(), IsEmpty());
}

// One clock for both subscribers, with queue 64 and drop limit 1, so a rate-limited frame counted
// as a drop would close the limited subscriber. The failing one gets frame 0 only and is told on
// this, the publishing thread.
TEST(ServerStreamRuntimePublishingThreadDelivery, RateLimitAndHandlerFailureFollowTheSameRules) {
  SteppingClock clock(std::chrono::milliseconds(30));
  ServerStreamRuntime runtime(QueueOptions(64, 1), clock);
  Consumer limited;
  auto limitedSubscription = runtime.Subscribe("s", limited.Handler(), OnPublishingThread(limited, 20.0));
  Consumer failing;
  const StreamHandler record = failing.Handler();
  auto failingSubscription = runtime.Subscribe(
      "s",
      [&](const PublishedEnvelopePtr& frame) {
        record(frame);
        throw std::runtime_error("boom");
      },
      OnPublishingThread(failing));
  for (int number = 0; number <= 5; ++number) {
    runtime.Publish(Frame("s", number));
  }
  EXPECT_THAT(limited.Numbers(), ElementsAre(0, 2, 4)) << "20 Hz with a frame every 30 ms";
  EXPECT_THAT(limited.Disconnects(), IsEmpty());
  EXPECT_THAT(failing.Numbers(), ElementsAre(0));
  ASSERT_EQ(failing.Disconnects().size(), 1U);
  EXPECT_EQ(failing.Disconnects()[0].reason, "handler_error: boom");
  EXPECT_EQ(failing.DisconnectThreads()[0], std::this_thread::get_id());
}

// A publisher that took the fan-out before the failure removed the subscriber still enqueues to it.
TEST(ServerStreamRuntimePublishingThreadDelivery, AFailedHandlerIsNeverCalledAgain) {
  int calls = 0;
  StreamSubscriptionOptions options;
  options.deliverOnPublishingThread = true;
  // Built directly with queue 8, drop limit 0 and the system clock, without a runtime, to reach a
  // frame enqueued after the failure.
  ServerStreamRuntime::Subscriber subscriber(
      [&calls](const PublishedEnvelopePtr&) {
        ++calls;
        throw std::runtime_error("boom");
      },
      std::move(options), 8, 0, platform::SystemSteadyClock());
  const auto frame = std::make_shared<const PublishedEnvelope>(PublishedEnvelope{Frame("s", 0)});
  // The first call runs the handler, which throws; both calls return false, and the second must
  // not run the handler again.
  EXPECT_FALSE(subscriber.Enqueue(frame));
  EXPECT_FALSE(subscriber.Enqueue(frame));
  EXPECT_EQ(calls, 1);
}

// The release happens inside the call for frame 1 on the publishing thread; it must not wait for
// that call, and frame 2 must not arrive.
TEST(ServerStreamRuntimePublishingThreadDelivery, HandlerMayReleaseItsOwnSubscription) {
  auto runtime = std::make_unique<ServerStreamRuntime>(ServerRuntimeOptions{});
  Consumer consumer;
  const StreamHandler record = consumer.Handler();
  std::unique_ptr<RuntimeSubscriptionHandle> subscription;
  subscription = runtime->Subscribe(
      "s",
      [&](const PublishedEnvelopePtr& frame) {
        record(frame);
        subscription->Release();
      },
      OnPublishingThread(consumer));
  runtime->Publish(Frame("s", 1));
  runtime->Publish(Frame("s", 2));
  runtime.reset();
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1));
}

// A frame that waited in the queue behind another publisher's is delivered in the same turn, and its handler may
// release its subscription as well: the release does not wait for the turn it runs in, and what was queued before
// it is still delivered.
TEST(ServerStreamRuntimePublishingThreadDelivery, HandlerMayReleaseItsOwnSubscriptionOnAQueuedFrame) {
  ServerStreamRuntime runtime({});
  Consumer consumer;
  consumer.Hold(1);
  const StreamHandler record = consumer.Handler();
  std::unique_ptr<RuntimeSubscriptionHandle> subscription;
  subscription = runtime.Subscribe(
      "s",
      [&](const PublishedEnvelopePtr& frame) {
        record(frame);
        if (NumberOf(frame) == 2) {
          subscription->Release();
        }
      },
      OnPublishingThread(consumer));
  auto delivering = std::async(std::launch::async, [&] { runtime.Publish(Frame("s", 1)); });
  ASSERT_TRUE(consumer.WaitUntilInside(1));
  // Frame 2 queues behind the held frame 1 and is delivered in the async publisher's turn, where
  // its handler releases; 3 was queued before that release.
  runtime.Publish(Frame("s", 2));
  runtime.Publish(Frame("s", 3));
  consumer.LetGo(1);
  ASSERT_EQ(delivering.wait_for(kDeadline), std::future_status::ready)
      << "the handler's release waited for the turn it runs in";
  // Published after the release, so it must not be delivered.
  runtime.Publish(Frame("s", 4));
  EXPECT_THAT(consumer.Numbers(), ElementsAre(1, 2, 3));
}

// Publishers that take turns at delivering: each subscriber sees every publisher's frames in publish order,
// nothing lost with room in the queue, and never two handler calls at once.
TEST(ServerStreamRuntimePublishingThreadDelivery, ConcurrentPublishersDeliverOneAtATimeInOrder) {
  constexpr int kPublishers = 4;
  constexpr int kFramesPerPublisher = 3000;
  // Room for every frame and no drop limit, so nothing may be dropped and each subscriber must
  // receive all 12000 frames.
  ServerStreamRuntime runtime(QueueOptions(kPublishers * kFramesPerPublisher, 0));
  // Plain fields suffice for last, received and outOfOrder only while handler calls never overlap;
  // inside counts calls in progress and overlaps records any second one.
  struct Checker {
    std::array<int, kPublishers> last{-1, -1, -1, -1};
    int received = 0;
    int outOfOrder = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
  };
  std::vector<std::unique_ptr<Checker>> checkers;
  std::vector<std::unique_ptr<RuntimeSubscriptionHandle>> subscriptions;
  for (int index = 0; index < 3; ++index) {
    checkers.push_back(std::make_unique<Checker>());
    Checker& checker = *checkers.back();
    StreamSubscriptionOptions options;
    options.deliverOnPublishingThread = true;
    subscriptions.push_back(runtime.Subscribe(
        "s",
        [&checker](const PublishedEnvelopePtr& frame) {
          if (++checker.inside > 1) {
            ++checker.overlaps;
          }
          const int publisher = frame->envelope.payload["publisher"].asInt();
          const int number = frame->envelope.payload["n"].asInt();
          checker.outOfOrder += checker.last[publisher] >= number ? 1 : 0;
          checker.last[publisher] = number;
          ++checker.received;
          --checker.inside;
        },
        std::move(options)));
  }
  std::vector<std::thread> publishers;
  for (int publisher = 0; publisher < kPublishers; ++publisher) {
    publishers.emplace_back([&, publisher] {
      for (int number = 0; number < kFramesPerPublisher; ++number) {
        Json::Value payload(Json::objectValue);
        payload["publisher"] = publisher;
        payload["n"] = number;
        runtime.Publish(contracts::MakeJsonStreamEnvelope("s", "Counter", payload, "", ""));
      }
    });
  }
  for (std::thread& publisher : publishers) {
    publisher.join();
  }
  // All publishers have joined; releasing the subscriptions then leaves the checkers final for the
  // checks below.
  subscriptions.clear();
  for (const auto& checker : checkers) {
    EXPECT_EQ(checker->overlaps.load(), 0);
    EXPECT_EQ(checker->outOfOrder, 0);
    EXPECT_EQ(checker->received, kPublishers * kFramesPerPublisher);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
