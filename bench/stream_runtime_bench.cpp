// Publish cost of the stream runtime against growing fan-outs, and the time from Publish to a handler: for
// subscribers with a delivery thread each, and for subscribers delivered on the publishing thread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <json/writer.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "server/streams/stream_runtime.h"

namespace {

using nuvesta::distributed::contracts::BinaryStreamPayload;
using nuvesta::distributed::contracts::MakeBinaryStreamEnvelope;
using nuvesta::distributed::contracts::MakeJsonStreamEnvelope;
using nuvesta::distributed::contracts::StreamEnvelope;
using nuvesta::distributed::contracts::StreamEnvelopeToJson;
using nuvesta::distributed::contracts::WriteJson;
using nuvesta::distributed::runtime::server::PublishedEnvelopePtr;
using nuvesta::distributed::runtime::server::RuntimeSubscriptionHandle;
using nuvesta::distributed::runtime::server::ServerRuntimeOptions;
using nuvesta::distributed::runtime::server::ServerStreamRuntime;
using nuvesta::distributed::runtime::server::StreamSubscriptionOptions;

// Every envelope and every subscription in this file use this one stream name, so each subscriber
// receives every publish.
constexpr char kStream[] = "bench-stream";

// Builds an {x, y, z} object, which the pose reuses for position and both velocities; orientation
// gets a fourth key "w" added afterwards.
Json::Value Vector(double x, double y, double z) {
  Json::Value vector(Json::objectValue);
  vector["x"] = x;
  vector["y"] = y;
  vector["z"] = z;
  return vector;
}

// About the size of a head pose sample.
StreamEnvelope PoseEnvelope() {
  Json::Value payload(Json::objectValue);
  payload["position"] = Vector(0.1234, 1.6543, -0.4321);
  Json::Value orientation = Vector(0.0123, 0.7071, -0.0042);
  orientation["w"] = 0.7069;
  payload["orientation"] = orientation;
  payload["linearVelocity"] = Vector(0.01, -0.002, 0.003);
  payload["angularVelocity"] = Vector(0.1, 0.02, -0.03);
  payload["isValid"] = true;
  payload["isConnected"] = true;
  payload["positionValid"] = true;
  payload["orientationValid"] = true;
  payload["referenceSpace"] = "standing";
  // Publisher and timestamp are fixed, so every call yields the same envelope and runs stay
  // comparable.
  return MakeJsonStreamEnvelope(kStream, "TrackedPoseFrame", payload, "vive-publisher", "2026-01-01T00:00:00Z");
}

// A head-camera image.
StreamEnvelope CameraEnvelope() {
  Json::Value metadata(Json::objectValue);
  metadata["width"] = 612;
  metadata["height"] = 460;
  // 300 * 1024 = 307200 bytes, all one repeated value: only the payload's size matters here, not
  // its content.
  return MakeBinaryStreamEnvelope(kStream, "ViveCameraFrame",
                                  BinaryStreamPayload(std::vector<std::uint8_t>(300 * 1024, 0x5A), "image/png", metadata),
                                  "vive-publisher", "2026-01-01T00:00:00Z");
}

// Subscribers that fall behind drop frames but are never closed, so every run keeps its fan-out.
ServerRuntimeOptions NeverCloseOptions() {
  ServerRuntimeOptions options;
  options.streamMaxDroppedFrames = 0;
  return options;
}

enum class Delivery { OwnThread, PublishingThread };

// Maps the benchmark's delivery mode onto the per-subscription flag; every subscriber in a run
// gets the same mode.
StreamSubscriptionOptions OptionsFor(Delivery delivery) {
  StreamSubscriptionOptions options;
  options.deliverOnPublishingThread = delivery == Delivery::PublishingThread;
  return options;
}

// Context switches of the whole process, voluntary or not: each wake of a sleeping delivery thread costs one.
std::int64_t ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Times Publish alone against state.range(0) subscribers, then reports how many context switches
// each publish caused and what share of the expected handler calls actually happened.
void PublishFanOut(benchmark::State& state, const StreamEnvelope& envelope, Delivery delivery) {
  // A fresh runtime per run keeps queues and threads from one fan-out out of the next.
  ServerStreamRuntime runtime(NeverCloseOptions());
  std::atomic<std::int64_t> delivered{0};
  std::vector<std::unique_ptr<RuntimeSubscriptionHandle>> subscriptions;
  // All handlers share one counter; relaxed ordering is enough because the total is read only
  // after the subscriptions are destroyed.
  for (std::int64_t index = 0; index < state.range(0); ++index) {
    subscriptions.push_back(runtime.Subscribe(
        kStream, [&](const PublishedEnvelopePtr&) { delivered.fetch_add(1, std::memory_order_relaxed); },
        OptionsFor(delivery)));
  }
  // Sampled after subscribing, so switches caused by setting up the subscriptions are not counted
  // against Publish.
  const std::int64_t switchesBefore = ContextSwitches();
  for (auto _ : state) {
    runtime.Publish(envelope);
  }
  // Must come before the counters are read, or deliveredShare would miss frames still waiting in
  // subscriber queues.
  subscriptions.clear();  // delivers what is still queued
  state.SetItemsProcessed(state.iterations());
  state.counters["switchesPerPublish"] =
      static_cast<double>(ContextSwitches() - switchesBefore) / static_cast<double>(state.iterations());
  if (state.range(0) > 0) {
    // Example: 1000 iterations with 4 subscribers expect 4000 calls; 3000 delivered gives 0.75,
    // the rest being dropped frames. With zero subscribers there is nothing to expect, hence the
    // guard against dividing by zero.
    state.counters["deliveredShare"] =
        static_cast<double>(delivered.load()) / static_cast<double>(state.iterations() * state.range(0));
  }
}

void BM_PublishPose(benchmark::State& state) { PublishFanOut(state, PoseEnvelope(), Delivery::OwnThread); }
void BM_PublishPoseOnPublishingThread(benchmark::State& state) {
  PublishFanOut(state, PoseEnvelope(), Delivery::PublishingThread);
}
void BM_PublishCamera300KB(benchmark::State& state) { PublishFanOut(state, CameraEnvelope(), Delivery::OwnThread); }
void BM_PublishCamera300KBOnPublishingThread(benchmark::State& state) {
  PublishFanOut(state, CameraEnvelope(), Delivery::PublishingThread);
}

// Wall time is reported because delivery threads do work outside the benchmark thread's CPU time.
// The publishing-thread variants skip Arg(0): with no subscribers OptionsFor is never called, so
// they would repeat the Arg(0) run.
BENCHMARK(BM_PublishPose)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishPoseOnPublishingThread)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishCamera300KB)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishCamera300KBOnPublishingThread)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();

// A fixed number of publishes, for counting events per envelope from outside (perf stat with probes on the lock and
// allocation calls): the difference to the same run without subscribers is what the subscribers cost.
constexpr std::int64_t kCountedPublishes = 20000;
// The same functions registered again as separate runs; fixed iterations make the outside counts
// divisible by a known number of publishes.
BENCHMARK(BM_PublishPose)->Arg(0)->Arg(16)->Iterations(kCountedPublishes)->UseRealTime();
BENCHMARK(BM_PublishPoseOnPublishingThread)->Arg(16)->Iterations(kCountedPublishes)->UseRealTime();

// Writing a pose envelope as its readers receive it: ours beside jsoncpp's own compact writer, whose text it matches.
void BM_WritePoseJson(benchmark::State& state) {
  // Built once outside the loop, so only the writing is timed.
  const Json::Value json = StreamEnvelopeToJson(PoseEnvelope(), "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteJson(json));
  }
}

void BM_WritePoseJsonThroughJsoncpp(benchmark::State& state) {
  const Json::Value json = StreamEnvelopeToJson(PoseEnvelope(), "");
  Json::StreamWriterBuilder builder;
  // An empty indentation gives the compact one-line form, and emitUTF8 writes non-ASCII characters
  // as UTF-8 instead of escape sequences.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  for (auto _ : state) {
    // A new stream each iteration, so every timed write also pays for the stream's setup.
    std::ostringstream out;
    writer->write(json, &out);
    // Moving out of the stream hands over its buffer instead of copying the text.
    benchmark::DoNotOptimize(std::move(out).str());
  }
}

BENCHMARK(BM_WritePoseJson);
BENCHMARK(BM_WritePoseJsonThroughJsoncpp);

// The steady clock never jumps with wall-clock changes, so differences taken across threads stay
// meaningful.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) {
    return 0.0;
  }
  // Rounds down: with 101 samples, 0.99 gives index 99 and 0.50 gives index 50. Calling it twice
  // on the same vector is fine because nth_element works whatever order the first call left
  // behind.
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// One frame at a time: Publish, then wait until every subscriber's handler has it.
void PublishToHandlerLatency(benchmark::State& state, Delivery delivery) {
  const auto subscribers = static_cast<int>(state.range(0));
  ServerStreamRuntime runtime(NeverCloseOptions());
  std::mutex mutex;
  std::condition_variable allDelivered;
  int pending = 0;
  // Atomic because handlers on delivery threads read it while the benchmark thread writes it.
  std::atomic<std::int64_t> publishedAtNs{0};
  std::vector<double> latenciesUs;
  // Reserving 1 << 20 = 1048576 samples keeps reallocation out of the handler while it holds the
  // lock; each frame adds one sample per subscriber.
  latenciesUs.reserve(1 << 20);

  std::vector<std::unique_ptr<RuntimeSubscriptionHandle>> subscriptions;
  for (int index = 0; index < subscribers; ++index) {
    subscriptions.push_back(runtime.Subscribe(
        kStream,
        [&](const PublishedEnvelopePtr&) {
          // Measured before taking the lock, so time spent waiting behind other handlers is not
          // counted as latency.
          const double latencyUs = static_cast<double>(SteadyNowNs() - publishedAtNs.load()) / 1000.0;
          std::lock_guard lock(mutex);
          latenciesUs.push_back(latencyUs);
          // Only the last handler of a frame wakes the single waiting benchmark thread.
          if (--pending == 0) {
            allDelivered.notify_one();
          }
        },
        OptionsFor(delivery)));
  }
  const StreamEnvelope envelope = PoseEnvelope();
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      // Reset under the lock before Publish, and the lock is released before Publish, because
      // publishing-thread handlers take this same mutex from inside Publish.
      pending = subscribers;
    }
    publishedAtNs = SteadyNowNs();
    runtime.Publish(envelope);
    std::unique_lock lock(mutex);
    // The predicate covers a frame already fully delivered before the wait begins, as on the
    // publishing thread, and spurious wakeups. The timeout turns a frame that never arrives into a
    // reported error instead of a hang.
    if (!allDelivered.wait_for(lock, std::chrono::seconds(10), [&] { return pending == 0; })) {
      state.SkipWithError("a frame was not delivered within 10 s");
      break;
    }
  }
  // Destroying the handles first means no handler is still appending while Percentile reorders the
  // samples.
  subscriptions.clear();
  // Percentiles pool the samples of all subscribers, so with 16 subscribers each frame contributes
  // 16 values.
  state.counters["p50_us"] = Percentile(latenciesUs, 0.50);
  state.counters["p99_us"] = Percentile(latenciesUs, 0.99);
}

void BM_PublishToHandlerLatency(benchmark::State& state) { PublishToHandlerLatency(state, Delivery::OwnThread); }
void BM_PublishToHandlerLatencyOnPublishingThread(benchmark::State& state) {
  PublishToHandlerLatency(state, Delivery::PublishingThread);
}

BENCHMARK(BM_PublishToHandlerLatency)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_PublishToHandlerLatencyOnPublishingThread)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
