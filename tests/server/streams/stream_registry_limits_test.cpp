#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contracts/stream_envelope.h"
#include "server/runtime/server_limits.h"
#include "server/streams/stream_runtime.h"
#include "tests/server/limit_test_support.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::StreamEnvelope;
using ::testing::ElementsAre;

StreamEnvelope Frame(const std::string& streamName, const std::string& payloadType = "Counter") {
  Json::Value payload(Json::objectValue);
  payload["n"] = 1;
  return contracts::MakeJsonStreamEnvelope(streamName, payloadType, payload, "test", "2026-01-01T00:00:00Z");
}

// Counts the frames of one subscription, delivered before Publish returns.
struct Counted {
  int frames = 0;
  std::unique_ptr<RuntimeSubscriptionHandle> handle;
};

void SubscribeCounting(ServerStreamRuntime& runtime, const std::string& streamName, Counted& counted) {
  StreamSubscriptionOptions options;
  options.deliverOnPublishingThread = true;
  counted.handle = runtime.Subscribe(
      streamName, [&counted](const PublishedEnvelopePtr&) { ++counted.frames; }, std::move(options));
}

TEST(StreamRegistryLimits, NamesAndPayloadTypesUpToTheirLimitsAreTakenLongerOnesRefused) {
  ServerRuntimeOptions options;
  options.maxStreamNameBytes = 8;
  options.maxStreamPayloadTypeBytes = 6;
  ServerStreamRuntime runtime(options);

  struct Row {
    std::string streamName;
    std::string payloadType;
    std::optional<std::string> refusal;  // the message, when refused
  };
  const std::vector<Row> rows = {
      {"name-07", "Type5", std::nullopt},
      {"name-008", "Type-6", std::nullopt},
      {"name-0009", "Type5", "streamName is 9 bytes; maxStreamNameBytes allows 8"},
      {"name-07", "Type--7", "payloadType is 7 bytes; maxStreamPayloadTypeBytes allows 6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.streamName + " " + row.payloadType);
    const std::optional<LimitExceeded> refusal = RefusalOf([&] { runtime.Publish(Frame(row.streamName, row.payloadType)); });
    ASSERT_EQ(refusal.has_value(), row.refusal.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->what(), *row.refusal);
      EXPECT_EQ(refusal->HttpStatus(), 413);
    }
  }
  EXPECT_THAT(runtime.ListStreams(),
              ElementsAre(StreamListEntry{"name-008", "Type-6"}, StreamListEntry{"name-07", "Type5"}));

  // A subscription names a stream as a publish does.
  EXPECT_NO_THROW(runtime.Subscribe("name-008", [](const PublishedEnvelopePtr&) {}, {}));
  const std::optional<LimitExceeded> longName =
      RefusalOf([&] { runtime.Subscribe("name-0009", [](const PublishedEnvelopePtr&) {}, {}); });
  ASSERT_TRUE(longName.has_value());
  EXPECT_EQ(longName->setting, "maxStreamNameBytes");
}

TEST(StreamRegistryLimits, ANewPairPastTheCountOfReadStreamsIsRefusedWhileRememberedStreamsPublishOn) {
  ServerRuntimeOptions options;
  options.maxPublishedStreams = 3;
  ServerStreamRuntime runtime(options);
  Counted reader;
  Counted readerOfB;
  Counted readerOfC;
  SubscribeCounting(runtime, "a", reader);
  SubscribeCounting(runtime, "b", readerOfB);
  SubscribeCounting(runtime, "c", readerOfC);

  runtime.Publish(Frame("a"));
  runtime.Publish(Frame("b"));
  runtime.Publish(Frame("c"));  // the third: at the limit
  const std::optional<LimitExceeded> newName = RefusalOf([&] { runtime.Publish(Frame("d")); });
  ASSERT_TRUE(newName.has_value());
  EXPECT_EQ(newName->HttpStatus(), 429);
  EXPECT_EQ(newName->setting, "maxPublishedStreams");
  EXPECT_STREQ(newName->what(), "No room for stream 'd': maxPublishedStreams (3) is reached");
  // A remembered stream with another payload type is a new pair too.
  EXPECT_TRUE(RefusalOf([&] { runtime.Publish(Frame("a", "Other")); }).has_value());

  for (int i = 0; i < 5; ++i) {
    runtime.Publish(Frame("a"));
  }
  EXPECT_EQ(reader.frames, 6);
  EXPECT_THAT(runtime.ListStreams(),
              ElementsAre(StreamListEntry{"a", "Counter"}, StreamListEntry{"b", "Counter"},
                          StreamListEntry{"c", "Counter"}));
}

// Past the count with every remembered stream read, so that none can make room.
TEST(StreamRegistryLimits, StreamsOfTheServersOwnSourcesAreTakenPastTheCount) {
  ServerRuntimeOptions options;
  options.maxPublishedStreams = 1;
  std::vector<std::string> asked;
  ServerStreamRuntime runtime(options, platform::SystemSteadyClock(), [&asked](const std::string& streamName) {
    asked.push_back(streamName);
    return streamName.starts_with("vive-");
  });
  std::vector<Counted> readers(3);
  SubscribeCounting(runtime, "flood-1", readers[0]);
  SubscribeCounting(runtime, "vive-head-pose", readers[1]);
  SubscribeCounting(runtime, "vive-left-pose", readers[2]);

  runtime.Publish(Frame("flood-1"));
  runtime.Publish(Frame("vive-head-pose"));
  runtime.Publish(Frame("vive-left-pose"));
  EXPECT_TRUE(RefusalOf([&] { runtime.Publish(Frame("flood-2")); }).has_value());
  runtime.Publish(Frame("vive-head-pose"));  // remembered: not asked again

  EXPECT_THAT(asked, ElementsAre("vive-head-pose", "vive-left-pose", "flood-2"));
  EXPECT_THAT(runtime.ListStreams(),
              ElementsAre(StreamListEntry{"flood-1", "Counter"}, StreamListEntry{"vive-head-pose", "Counter"},
                          StreamListEntry{"vive-left-pose", "Counter"}));
}

// The inventory keeps listing a stream however long it stays quiet; only a full registry forgets the pair
// without readers that has been idle longest, to make room for a new one.
TEST(StreamRegistryLimits, QuietPairsStayListedUntilAFullRegistryForgetsTheLongestIdle) {
  ServerRuntimeOptions options;
  options.maxPublishedStreams = 3;
  ServerStreamRuntime runtime(options);
  Counted reader;
  SubscribeCounting(runtime, "read", reader);

  runtime.Publish(Frame("quiet"));
  runtime.Publish(Frame("read"));
  runtime.Publish(Frame("later"));
  EXPECT_THAT(runtime.ListStreams(), ElementsAre(StreamListEntry{"later", "Counter"}, StreamListEntry{"quiet", "Counter"},
                                                 StreamListEntry{"read", "Counter"}));

  // Full: "quiet", used least recently, goes.
  runtime.Publish(Frame("new"));
  EXPECT_THAT(runtime.ListStreams(), ElementsAre(StreamListEntry{"later", "Counter"}, StreamListEntry{"new", "Counter"},
                                                 StreamListEntry{"read", "Counter"}));

  // A publish is a use: "later", published again, outlasts "new"; "read", used before both, keeps its room while
  // it has a reader.
  runtime.Publish(Frame("later"));
  runtime.Publish(Frame("newer"));
  EXPECT_THAT(runtime.ListStreams(), ElementsAre(StreamListEntry{"later", "Counter"}, StreamListEntry{"newer", "Counter"},
                                                 StreamListEntry{"read", "Counter"}));

  // Its last reader leaving is the read stream's last use: it now outlasts the pairs published before that.
  reader.handle.reset();
  runtime.Publish(Frame("fourth"));
  runtime.Publish(Frame("fifth"));
  EXPECT_THAT(runtime.ListStreams(), ElementsAre(StreamListEntry{"fifth", "Counter"}, StreamListEntry{"fourth", "Counter"},
                                                 StreamListEntry{"read", "Counter"}));
  EXPECT_EQ(reader.frames, 1);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
