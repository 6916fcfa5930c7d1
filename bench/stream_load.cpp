// Drives a stream server the same way whichever it is (ours, the Beast floor, or the message broker on its WebSocket
// port) and prints one result line.
//
// Usage: stream_load [--host IP] --port N [--mode M] [--subscribers N] [--stalled N] [--window N | --rate-hz R]
//                    [--count N] [--seconds S] [--payload-bytes N] [--server-pid P] [--stream NAME] [--client-threads N]
//                    [--protocol nuvesta|nats] [--label TEXT]
// Modes (the publisher; every reader is a WebSocket on /ws/<stream>):
//   post-json  envelope JSON, HTTP POST to /stream/<stream>, one keep-alive connection, one request at a time
//   post-nvsf  the same with an NVSF frame carrying a binary pose (--payload-bytes pads it to an image's size)
//   ws-json    envelope JSON as WebSocket text on /ws/<stream>; that socket receives the stream too and drops it
//   observe    no publisher: frames come from elsewhere on a fixed schedule of --rate-hz (vive-publisher), and
//              latency is read against that schedule from each frame's "frameId"
// Pacing: --window W keeps the publisher at most W envelopes ahead of the slowest reader (the saturated rate,
// without drops); --window 0 with --rate-hz R publishes R envelopes per second.
// Each envelope carries its sequence number and its steady-clock send time; readers take the latency on arrival.
// --stalled N opens N more WebSockets that never read. --server-pid samples that process's RSS and CPU time.
// --client-threads N spreads the readers over N event loops of their own (4); the publisher has one more.
// closed_readers in the result counts the readers that the server closed (or that lost their connection) during the
// run; each says why on standard error.
// --protocol nats speaks the broker's protocol over its WebSocket: every socket subscribes to the subject named by
// --stream, and the publisher (ws-json only) PUBlishes the same envelope text to it.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iomanip>
#include <iterator>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/bench_arguments.h"
#include "bench/load_measures.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "vive_publisher/tracking/poll_pacer.h"

namespace nuvesta::distributed::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kStepDeadline = std::chrono::seconds(10);
constexpr auto kWindowDeadline = std::chrono::seconds(2);
constexpr auto kPrimeInterval = std::chrono::milliseconds(20);
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr char kFrameMediaType[] = "application/vnd.nuvesta.stream";
constexpr std::string_view kFrameIdKey = "\"frameId\":";

struct Options {
  std::string mode;
  std::int64_t subscribers = 0;
  std::int64_t stalled = 0;
  std::int64_t window = 0;
  double rateHz = 0.0;
  std::int64_t count = 0;
  double seconds = 0.0;
  std::size_t payloadBytes = 0;
  int serverPid = 0;
  int clientThreads = 0;
  // "nuvesta" (ours and the floor: /ws/<stream>) or "nats" (the broker's WebSocket port: its text protocol,
  // one subject).
  std::string protocol;
  std::string label;
};

Options ReadOptions(const Arguments& arguments) {
  Options options;
  options.mode = arguments.Text("--mode", "ws-json");
  options.subscribers = arguments.Number("--subscribers", 8);
  options.stalled = arguments.Number("--stalled", 0);
  options.window = arguments.Number("--window", 8);
  options.rateHz = arguments.Real("--rate-hz", 1000.0);
  options.count = arguments.Number("--count", 20000);
  options.seconds = arguments.Real("--seconds", 10.0);
  options.payloadBytes = static_cast<std::size_t>(arguments.Number("--payload-bytes", 0));
  options.serverPid = static_cast<int>(arguments.Number("--server-pid", 0));
  options.clientThreads = static_cast<int>(arguments.Number("--client-threads", 4));
  options.protocol = arguments.Text("--protocol", "nuvesta");
  options.label = arguments.Text("--label", options.mode);
  return options;
}

struct Target {
  tcp::endpoint endpoint;
  std::string host;
  std::string stream;
  bool nats = false;
};

// The broker's client protocol, as far as a publisher and a subscriber of one subject need it. Its bytes travel
// in WebSocket binary messages that need not match its own message boundaries.
namespace nats {

std::string Publish(const std::string& subject, const std::string& payload) {
  return "PUB " + subject + " " + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
}

// Subscribes and asks for a PONG, which comes once the subscription is in place.
std::string Subscribe(const std::string& subject) {
  return "CONNECT {\"verbose\":false,\"pedantic\":false,\"protocol\":1}\r\nSUB " + subject + " 1\r\nPING\r\n";
}

// Splits the received bytes into the payloads of MSG lines, and notes the server's PINGs.
class Reader {
 public:
  // Appends bytes; calls onPayload for every complete MSG and returns how many PINGs arrived.
  int Feed(std::string_view bytes, const std::function<void(std::string_view)>& onPayload) {
    pending_.append(bytes);
    int pings = 0;
    std::size_t at = 0;
    while (true) {
      const std::size_t lineEnd = pending_.find("\r\n", at);
      if (lineEnd == std::string::npos) {
        break;
      }
      const std::string_view line(pending_.data() + at, lineEnd - at);
      if (line.rfind("MSG ", 0) == 0) {
        const std::size_t size = std::stoul(std::string(line.substr(line.rfind(' ') + 1)));
        if (pending_.size() < lineEnd + 2 + size + 2) {
          break;  // the payload is not all here yet
        }
        onPayload(std::string_view(pending_.data() + lineEnd + 2, size));
        at = lineEnd + 2 + size + 2;
        continue;
      }
      if (line == "PING") {
        ++pings;
      } else if (line.rfind("-ERR", 0) == 0) {
        std::cerr << "stream_load: broker says " << line << '\n';
      }
      at = lineEnd + 2;
    }
    pending_.erase(0, at);
    return pings;
  }

 private:
  std::string pending_;
};

}  // namespace nats

template <typename Value>
Value Await(std::future<Value> future, const std::string& what) {
  if (future.wait_for(kStepDeadline) != std::future_status::ready) {
    throw std::runtime_error(what + " timed out");
  }
  return future.get();
}

Json::Value Vector(double x, double y, double z) {
  Json::Value vector(Json::objectValue);
  vector["x"] = x;
  vector["y"] = y;
  vector["z"] = z;
  return vector;
}

// About the size of a head pose sample, with blank stamps.
Json::Value PosePayload() {
  Json::Value payload(Json::objectValue);
  payload["position"] = Vector(0.1234, 1.6543, -0.4321);
  Json::Value orientation = Vector(0.0123, 0.7071, -0.0042);
  orientation["w"] = 0.7069;
  payload["orientation"] = orientation;
  payload["linearVelocity"] = Vector(0.01, -0.002, 0.003);
  payload["angularVelocity"] = Vector(0.1, 0.02, -0.03);
  payload["isValid"] = true;
  payload["positionValid"] = true;
  payload["orientationValid"] = true;
  payload["referenceSpace"] = "standing";
  payload["benchSeq"] = std::string(kBlankStamp);
  payload["benchSendNs"] = std::string(kBlankStamp);
  return payload;
}

// The same pose as 13 doubles, padded with zeros to payloadBytes when that is more (an image-sized payload), with
// the stamps in the metadata.
contracts::BinaryStreamPayload BinaryPosePayload(std::size_t payloadBytes) {
  const double pose[13] = {0.1234, 1.6543, -0.4321, 0.0123, 0.7071, -0.0042, 0.7069,
                           0.01,   -0.002, 0.003,   0.1,    0.02,   -0.03};
  std::vector<std::uint8_t> bytes(std::max(payloadBytes, sizeof(pose)));
  std::memcpy(bytes.data(), pose, sizeof(pose));
  Json::Value metadata(Json::objectValue);
  metadata["benchSeq"] = std::string(kBlankStamp);
  metadata["benchSendNs"] = std::string(kBlankStamp);
  return contracts::BinaryStreamPayload(std::move(bytes), "application/octet-stream", metadata);
}

StampedEnvelope EnvelopeFor(const Options& options, const std::string& stream) {
  const std::string source = "stream-load";
  const std::string timestamp = "2026-01-01T00:00:00Z";
  if (options.mode == "post-nvsf") {
    return StampedEnvelope(contracts::EncodeStreamFrame(
        contracts::MakeBinaryStreamEnvelope(stream, "BinaryPose", BinaryPosePayload(options.payloadBytes), source,
                                            timestamp),
        source));
  }
  return StampedEnvelope(contracts::WriteJson(contracts::StreamEnvelopeToJson(
      contracts::MakeJsonStreamEnvelope(stream, "TrackedPoseFrame", PosePayload(), source, timestamp), source)));
}

// The load's event loops: I/O contexts that each run on a thread of their own, one for the publisher and the rest
// for the readers in turn. No two threads contend for one scheduler, a socket's handlers need no strand, and the
// publisher's writes never wait behind the readers' work: what the load adds to a latency is small and its own.
class ClientLoops {
 public:
  explicit ClientLoops(int readerLoops) : contexts_(static_cast<std::size_t>(std::max(readerLoops, 1)) + 1) {}

  net::io_context& ForPublisher() { return contexts_.back(); }
  net::io_context& ForNextReader() { return contexts_[nextReader_++ % (contexts_.size() - 1)]; }
  std::deque<net::io_context>& Contexts() { return contexts_; }

 private:
  std::deque<net::io_context> contexts_;  // a deque: an I/O context cannot move
  std::size_t nextReader_ = 0;
};

// Runs every loop on a thread of its own, which it stops and joins.
class LoopThreads {
 public:
  explicit LoopThreads(ClientLoops& loops) {
    for (net::io_context& io : loops.Contexts()) {
      guards_.push_back(net::make_work_guard(io));
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~LoopThreads() { Stop(); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void Stop() {
    for (auto& guard : guards_) {
      guard.get_executor().context().stop();
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

 private:
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// What the readers share with the publisher.
struct Measurement {
  // Arrivals by "frameId" against a schedule, instead of stamped envelopes.
  bool observe = false;
  // Envelopes before it only prime the connections.
  std::atomic<std::int64_t> firstMeasuredSequence{INT64_MAX};
  Progress progress;
};

// One client WebSocket on /ws/<stream>: a reader that measures, the publisher's own socket (which the server also
// sends the stream to: it follows the sequence without measuring), or one that never reads.
class StreamSocket : public std::enable_shared_from_this<StreamSocket> {
 public:
  enum class Role { Reader, Publisher, Stalled };

  // The socket's loop is its only thread: its handlers need no strand.
  StreamSocket(net::io_context& io, Role role, Measurement& measurement)
      : stream_(io.get_executor()), role_(role), measurement_(measurement) {}

  void Open(const Target& target) {
    beast::get_lowest_layer(stream_).expires_after(kStepDeadline);
    Await(beast::get_lowest_layer(stream_).async_connect(target.endpoint, net::use_future), "connect");
    beast::get_lowest_layer(stream_).expires_never();
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true));
    stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    stream_.read_message_max(kMaxMessageBytes);
    nats_ = target.nats;
    Await(stream_.async_handshake(target.host, nats_ ? "/" : "/ws/" + target.stream, net::use_future),
          "WebSocket handshake");
    if (nats_) {
      subject_ = target.stream;
      Send(std::make_shared<const std::string>(nats::Subscribe(subject_)));
    }
    if (role_ != Role::Stalled) {
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
    }
  }

  // Any thread: an envelope to publish.
  void Publish(std::string envelope) {
    Send(std::make_shared<const std::string>(nats_ ? nats::Publish(subject_, envelope) : std::move(envelope)));
  }

  // Any thread: bytes as they go on the wire.
  void Send(std::shared_ptr<const std::string> text) {
    net::post(stream_.get_executor(), [self = shared_from_this(), text = std::move(text)] {
      self->outgoing_.push_back(text);
      if (self->outgoing_.size() == 1) {
        self->WriteFront();
      }
    });
  }

  std::int64_t LastSequence() const { return lastSequence_.load(); }
  // The server closed the socket, or its connection failed, while the run went on.
  bool Closed() const { return closed_.load(); }

  // Read once the I/O threads have stopped.
  const std::vector<std::int64_t>& LatenciesNs() const { return latenciesNs_; }
  const std::vector<Arrival>& Arrivals() const { return arrivals_; }

 private:
  void Read() {
    stream_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->ReadEnded(error);
        return;
      }
      self->Received(SteadyNowNs());
      self->buffer_.clear();
      self->Read();
    });
  }

  void ReadEnded(const beast::error_code& error) {
    closed_.store(true);
    if (role_ != Role::Reader) {
      return;
    }
    // One write per line: readers end on several threads at once.
    const std::string line =
        error == websocket::error::closed
            ? "stream_load: a reader was closed: " + std::to_string(stream_.reason().code) + " " +
                  std::string(stream_.reason().reason.data(), stream_.reason().reason.size()) + "\n"
            : "stream_load: a reader lost its connection: " + error.message() + "\n";
    std::cerr << line << std::flush;
  }

  void Received(std::int64_t receivedNs) {
    const std::string_view message(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (!nats_) {
      Record(message, receivedNs);
      return;
    }
    const int pings = natsReader_.Feed(message, [&](std::string_view payload) { Record(payload, receivedNs); });
    for (int ping = 0; ping < pings; ++ping) {
      Send(std::make_shared<const std::string>("PONG\r\n"));
    }
  }

  void Record(std::string_view message, std::int64_t receivedNs) {
    if (measurement_.observe) {
      if (const auto frameId = NumberAfter(message, kFrameIdKey)) {
        arrivals_.push_back({*frameId, receivedNs});
      }
      return;
    }
    const auto sequence = NumberAfter(message, kSequenceKey);
    const auto sentNs = NumberAfter(message, kSendTimeKey);
    if (!sequence || !sentNs) {
      return;
    }
    if (role_ == Role::Reader && *sequence >= measurement_.firstMeasuredSequence.load()) {
      latenciesNs_.push_back(receivedNs - *sentNs);
    }
    lastSequence_.store(*sequence);
    measurement_.progress.Advanced();
  }

  void WriteFront() {
    stream_.binary(nats_);
    stream_.async_write(net::buffer(*outgoing_.front()), [self = shared_from_this()](beast::error_code error,
                                                                                     std::size_t) {
      if (error) {
        return;
      }
      self->outgoing_.pop_front();
      if (!self->outgoing_.empty()) {
        self->WriteFront();
      }
    });
  }

  websocket::stream<beast::tcp_stream> stream_;
  const Role role_;
  Measurement& measurement_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> outgoing_;
  std::atomic<std::int64_t> lastSequence_{-1};
  std::atomic<bool> closed_{false};
  std::vector<std::int64_t> latenciesNs_;
  std::vector<Arrival> arrivals_;
  bool nats_ = false;
  std::string subject_;
  nats::Reader natsReader_;
};

using Sockets = std::vector<std::shared_ptr<StreamSocket>>;

Sockets OpenSockets(ClientLoops& loops, const Target& target, StreamSocket::Role role, std::int64_t count,
                    Measurement& measurement) {
  Sockets sockets;
  for (std::int64_t index = 0; index < count; ++index) {
    net::io_context& io = role == StreamSocket::Role::Publisher ? loops.ForPublisher() : loops.ForNextReader();
    sockets.push_back(std::make_shared<StreamSocket>(io, role, measurement));
    sockets.back()->Open(target);
  }
  return sockets;
}

std::int64_t ClosedCount(const Sockets& sockets) {
  return std::count_if(sockets.begin(), sockets.end(), [](const auto& socket) { return socket->Closed(); });
}

std::int64_t SlowestSequence(const Sockets& readers) {
  std::int64_t slowest = INT64_MAX;
  for (const auto& reader : readers) {
    slowest = std::min(slowest, reader->LastSequence());
  }
  return slowest;
}

// POSTs envelopes one at a time on one keep-alive connection.
class HttpPoster {
 public:
  HttpPoster(net::io_context& io, const Target& target, const std::string& contentType)
      : stream_(io.get_executor()), request_(http::verb::post, "/stream/" + target.stream, 11) {
    request_.set(http::field::host, target.host);
    request_.set(http::field::content_type, contentType);
    request_.keep_alive(true);
    stream_.expires_after(kStepDeadline);
    Await(stream_.async_connect(target.endpoint, net::use_future), "connect");
    stream_.socket().set_option(tcp::no_delay(true));
  }

  // Throws on a failure or an answer other than 2xx.
  void Post(std::string body) {
    request_.body() = std::move(body);
    request_.prepare_payload();
    response_ = {};
    answered_ = {};
    stream_.expires_after(kStepDeadline);
    http::async_write(stream_, request_, [this](beast::error_code error, std::size_t) {
      if (error) {
        answered_.set_exception(std::make_exception_ptr(beast::system_error(error)));
        return;
      }
      http::async_read(stream_, buffer_, response_, [this](beast::error_code readError, std::size_t) {
        if (readError) {
          answered_.set_exception(std::make_exception_ptr(beast::system_error(readError)));
        } else {
          answered_.set_value();
        }
      });
    });
    Await(answered_.get_future(), "POST");
    if (response_.result_int() / 100 != 2) {
      throw std::runtime_error("POST answered " + std::to_string(response_.result_int()) + ": " + response_.body());
    }
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::promise<void> answered_;
};

using Publish = std::function<void(std::string bytes)>;

// The publisher of a mode; the objects it needs are kept in the holders.
Publish MakePublisher(ClientLoops& loops, const Options& options, const Target& target, Measurement& measurement,
                      std::unique_ptr<HttpPoster>& poster, Sockets& publisherSocket) {
  if (options.mode == "ws-json") {
    publisherSocket = OpenSockets(loops, target, StreamSocket::Role::Publisher, 1, measurement);
    return [socket = publisherSocket.front()](std::string bytes) { socket->Publish(std::move(bytes)); };
  }
  if (options.mode != "post-json" && options.mode != "post-nvsf") {
    throw std::invalid_argument("unknown --mode " + options.mode);
  }
  if (target.nats) {
    throw std::invalid_argument("the broker takes no HTTP publisher");
  }
  poster = std::make_unique<HttpPoster>(loops.ForPublisher(), target,
                                        options.mode == "post-nvsf" ? kFrameMediaType : "application/json");
  return [&poster](std::string bytes) { poster->Post(std::move(bytes)); };
}

struct RunFigures {
  std::int64_t sent = 0;
  std::int64_t expected = 0;
  double seconds = 0.0;
  bool stalled = false;
  std::int64_t skippedPoints = 0;
  std::int64_t closedReaders = 0;
  ProcessSampler::Figures server;
};

// Publishes until every socket has had something, so that every subscription is in place before measuring.
std::int64_t Prime(const Publish& publish, const StampedEnvelope& envelope, const Sockets& followers) {
  const auto deadline = Clock::now() + kStepDeadline;
  std::int64_t sequence = 0;
  while (SlowestSequence(followers) < 0) {
    if (Clock::now() > deadline) {
      throw std::runtime_error("some readers received nothing");
    }
    publish(envelope.Stamp(sequence++, SteadyNowNs()));
    std::this_thread::sleep_for(kPrimeInterval);
  }
  return sequence;
}

// The window keeps the publisher close to the slowest follower: every reader, and the publisher's own socket, which
// the server would otherwise close for falling behind.
RunFigures Drive(const Options& options, const Publish& publish, const StampedEnvelope& envelope,
                 const Sockets& followers, Measurement& measurement) {
  std::int64_t sequence = Prime(publish, envelope, followers);
  measurement.firstMeasuredSequence = sequence;
  const auto caughtUp = [&](std::int64_t wanted) {
    return measurement.progress.WaitUntil([&] { return SlowestSequence(followers) >= wanted; },
                                          Clock::now() + kWindowDeadline);
  };
  RunFigures figures;
  ProcessSampler sampler(options.serverPid);
  sampler.Start();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  const auto interval = std::chrono::nanoseconds(vive_publisher::PeriodNanosecondsForRate(options.rateHz));
  for (std::int64_t index = 0; index < options.count && Clock::now() < end; ++index, ++sequence) {
    if (options.window > 0 && !caughtUp(sequence - options.window)) {
      figures.stalled = true;
      break;
    }
    if (options.window <= 0) {
      std::this_thread::sleep_until(start + index * interval);
    }
    publish(envelope.Stamp(sequence, SteadyNowNs()));
    ++figures.sent;
  }
  figures.stalled = !caughtUp(sequence - 1) || figures.stalled;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.server = sampler.Stop();
  return figures;
}

RunFigures Observe(const Options& options) {
  ProcessSampler sampler(options.serverPid);
  sampler.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  RunFigures figures;
  figures.server = sampler.Stop();
  figures.seconds = options.seconds;
  return figures;
}

// Each reader's arrivals of the frames published while every reader was subscribed, and how many frames that was:
// the readers subscribe and stop one after the other, so a frame at either end of the run that only some of them
// saw is not a lost frame.
struct CommonArrivals {
  std::vector<std::vector<Arrival>> perReader;
  std::int64_t frames = 0;
};

CommonArrivals ArrivalsWhileAllRead(const Sockets& readers) {
  if (readers.empty()) {
    return {};
  }
  std::int64_t firstFrame = INT64_MIN;
  std::int64_t lastFrame = INT64_MAX;
  for (const auto& reader : readers) {
    const std::vector<Arrival>& arrivals = reader->Arrivals();
    if (arrivals.empty()) {
      return {std::vector<std::vector<Arrival>>(readers.size()), 0};
    }
    firstFrame = std::max(firstFrame, arrivals.front().frameId);
    lastFrame = std::min(lastFrame, arrivals.back().frameId);
  }
  CommonArrivals common;
  common.frames = std::max<std::int64_t>(lastFrame - firstFrame + 1, 0);
  for (const auto& reader : readers) {
    std::vector<Arrival>& kept = common.perReader.emplace_back();
    std::copy_if(reader->Arrivals().begin(), reader->Arrivals().end(), std::back_inserter(kept),
                 [&](const Arrival& arrival) { return arrival.frameId >= firstFrame && arrival.frameId <= lastFrame; });
  }
  return common;
}

std::vector<std::int64_t> SortedLatencies(const Sockets& readers, const Options& options, RunFigures& figures) {
  std::vector<std::int64_t> latencies;
  if (options.mode == "observe") {
    const CommonArrivals arrivals = ArrivalsWhileAllRead(readers);
    ScheduleLatencies schedule =
        LatenciesAgainstSchedule(arrivals.perReader, vive_publisher::PeriodNanosecondsForRate(options.rateHz));
    latencies = std::move(schedule.latenciesNs);
    figures.skippedPoints = schedule.skippedPoints;
    figures.sent = arrivals.frames;
  } else {
    for (const auto& reader : readers) {
      latencies.insert(latencies.end(), reader->LatenciesNs().begin(), reader->LatenciesNs().end());
    }
  }
  figures.expected = figures.sent * static_cast<std::int64_t>(readers.size());
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

void PrintResult(const Options& options, const RunFigures& figures, const std::vector<std::int64_t>& latencies,
                 std::size_t envelopeBytes) {
  const auto delivered = static_cast<std::int64_t>(latencies.size());
  std::cout << std::fixed << std::setprecision(1) << "result label=" << options.label << " mode=" << options.mode
            << " subscribers=" << options.subscribers << " stalled=" << options.stalled
            << " envelope_bytes=" << envelopeBytes << " sent=" << figures.sent << " delivered=" << delivered
            << " expected=" << figures.expected << " seconds=" << figures.seconds
            << " delivered_per_s=" << static_cast<double>(delivered) / figures.seconds
            << " p50_us=" << PercentileUs(latencies, 0.50) << " p99_us=" << PercentileUs(latencies, 0.99)
            << " p999_us=" << PercentileUs(latencies, 0.999) << " max_us=" << PercentileUs(latencies, 1.0)
            << " window_stalled=" << figures.stalled << " skipped_points=" << figures.skippedPoints
            << " closed_readers=" << figures.closedReaders
            << " rss_start_kb=" << figures.server.rssStartKb << " rss_peak_kb=" << figures.server.rssPeakKb
            << " rss_end_kb=" << figures.server.rssEndKb << " cpu_ms_per_s=" << figures.server.cpuMsPerSecond
            << std::endl;
}

int Run(const Arguments& arguments) {
  const Options options = ReadOptions(arguments);
  const auto port = static_cast<std::uint16_t>(arguments.Number("--port", 0));
  const std::string host = arguments.Text("--host", "127.0.0.1");
  const Target target{{net::ip::make_address(host), port},
                      host + ":" + std::to_string(port),
                      arguments.Text("--stream", "bench-pose"), options.protocol == "nats"};
  Measurement measurement;
  ClientLoops loops(options.clientThreads);
  measurement.observe = options.mode == "observe";
  // Declared before the threads, which are stopped first: their handlers may still use them.
  std::unique_ptr<HttpPoster> poster;
  Sockets publisherSocket;
  LoopThreads threads(loops);
  const Sockets readers = OpenSockets(loops, target, StreamSocket::Role::Reader, options.subscribers, measurement);
  const Sockets stalled = OpenSockets(loops, target, StreamSocket::Role::Stalled, options.stalled, measurement);

  RunFigures figures;
  std::size_t envelopeBytes = 0;
  if (measurement.observe) {
    figures = Observe(options);
  } else {
    const StampedEnvelope envelope = EnvelopeFor(options, target.stream);
    envelopeBytes = envelope.Size();
    const Publish publish = MakePublisher(loops, options, target, measurement, poster, publisherSocket);
    Sockets followers = readers;
    followers.insert(followers.end(), publisherSocket.begin(), publisherSocket.end());
    figures = Drive(options, publish, envelope, followers, measurement);
  }
  figures.closedReaders = ClosedCount(readers);
  threads.Stop();
  PrintResult(options, figures, SortedLatencies(readers, options, figures), envelopeBytes);
  return 0;
}

}  // namespace
}  // namespace nuvesta::distributed::bench

int main(int argc, char** argv) {
  return nuvesta::distributed::bench::RunBenchProgram("stream_load", argc, argv, nuvesta::distributed::bench::Run);
}
