/*
 * Provides two loopback test doubles for a DTrack-style tracker: a UDP sender that emits text
 * frames at a fixed rate, and a controller that answers NUL-terminated commands over TCP and
 * streams frames to the UDP channels configured in its parameter table. Both build datagrams with
 * BuildDTrackDatagram, one CRLF-terminated line per data kind. The controller runs an accept
 * thread, one thread per connection and an output thread, all sharing one mutex, a condition
 * variable and a stopping flag that the destructor raises before joining everything. Tests steer
 * it by editing parameters, scripting one-shot faults, setting an answer delay or making it
 * vanish.
 */
#include "tests/support/fake_dtrack_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/ipv4_address.h"
#include "platform/socket_handle.h"
#include "platform/udp_socket.h"

namespace nuvesta::distributed::test_support {
namespace {

using namespace std::chrono_literals;

// How long the accept and connection loops block on readiness before rechecking the stopping flag,
// which bounds how long shutdown waits for them.
constexpr auto kPollInterval = 20ms;
// Connections accepted beyond this many open ones are closed at once.
constexpr std::size_t kMaxConnections = 16;
// Filler bytes appended to an AnswerBeyondCap reply before its terminating NUL.
constexpr std::size_t kBeyondCapBytes = 8192;
const std::vector<std::string> kChannels{"ch01", "ch02", "ch03", "ch04", "ch05", "ch06", "ch07", "ch08"};
const std::vector<std::string> kOutputIdentifiers{"fr", "ts", "6dcal", "6d", "6df2", "6di", "6dmt2", "6dmtr"};
const std::vector<std::string> kAllIdentifiers = kOutputIdentifiers;

std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string Location(const FakeDTrackLocation& location) {
  return Format("%.3f", location[0]) + " " + Format("%.3f", location[1]) + " " + Format("%.3f", location[2]);
}

std::string Rotation(const FakeDTrackRotation& rotation) {
  std::string text;
  for (std::size_t i = 0; i < rotation.size(); ++i) {
    text += (i == 0 ? "" : " ") + Format("%.6f", rotation[i]);
  }
  return "[" + text + "]";
}

// One decimal word per 32 buttons, rounded up, with the bits only in the first word and zeros
// after it; for example 40 buttons give (40+31)/32 = 2 words, "bits 0". With no buttons the result
// is empty unless atLeastOne forces a single word.
std::string ButtonWords(int buttonCount, std::uint32_t bits, bool atLeastOne) {
  const int words = std::max((buttonCount + 31) / 32, atLeastOne ? 1 : 0);
  std::string text;
  for (int word = 0; word < words; ++word) {
    text += (word == 0 ? "" : " ") + std::to_string(word == 0 ? bits : 0U);
  }
  return text;
}

void AppendLine(std::string& datagram, const std::string& line) { datagram += line + "\r\n"; }

// The count is followed by one "[id quality][x y z 0.0000 0.0000 0.0000][9 rotation values]" block
// per body; an empty list still yields "6d 0".
std::string BodiesLine(const std::vector<FakeDTrackBody>& bodies) {
  std::string line = "6d " + std::to_string(bodies.size());
  for (const FakeDTrackBody& body : bodies) {
    line += " [" + std::to_string(body.id) + " " + Format("%.3f", body.quality) + "][" + Location(body.location) +
            " 0.0000 0.0000 0.0000]" + Rotation(body.rotation);
  }
  return line;
}

// The count appears twice. Each block carries id, quality, button count and joystick count, then
// location, rotation, and the button words followed by the joystick values.
std::string FlysticksLine(const std::vector<FakeDTrackFlystick>& flysticks) {
  const std::string count = std::to_string(flysticks.size());
  std::string line = "6df2 " + count + " " + count;
  for (const FakeDTrackFlystick& flystick : flysticks) {
    std::string controls = ButtonWords(flystick.buttonCount, flystick.buttonBits, false);
    for (const double value : flystick.joysticks) {
      controls += (controls.empty() ? "" : " ") + Format("%.6f", value);
    }
    line += " [" + std::to_string(flystick.id) + " " + Format("%.3f", flystick.quality) + " " +
            std::to_string(flystick.buttonCount) + " " + std::to_string(flystick.joysticks.size()) + "][" +
            Location(flystick.location) + "]" + Rotation(flystick.rotation) + "[" + controls + "]";
  }
  return line;
}

// Tools always carry at least one button word, unlike flysticks, and end in a fixed block of six
// zeros.
std::string MeasurementToolsLine(const std::vector<FakeDTrackMeasurementTool>& tools) {
  const std::string count = std::to_string(tools.size());
  std::string line = "6dmt2 " + count + " " + count;
  for (const FakeDTrackMeasurementTool& tool : tools) {
    line += " [" + std::to_string(tool.id) + " " + Format("%.3f", tool.quality) + " " +
            std::to_string(tool.buttonCount) + " " + Format("%.3f", tool.tipRadius) + "][" +
            Location(tool.location) + "]" + Rotation(tool.rotation) + "[" +
            ButtonWords(tool.buttonCount, tool.buttonBits, true) + "][0.0 0.0 0.0 0.0 0.0 0.0]";
  }
  return line;
}

std::string MeasurementRefsLine(const std::vector<FakeDTrackMeasurementRef>& refs) {
  const std::string count = std::to_string(refs.size());
  std::string line = "6dmtr " + count + " " + count;
  for (const FakeDTrackMeasurementRef& ref : refs) {
    line += " [" + std::to_string(ref.id) + " " + Format("%.3f", ref.quality) + "][" + Location(ref.location) +
            "]" + Rotation(ref.rotation);
  }
  return line;
}

std::string InertialLine(const std::vector<FakeDTrackInertialBody>& bodies) {
  std::string line = "6di " + std::to_string(bodies.size());
  for (const FakeDTrackInertialBody& body : bodies) {
    line += " [" + std::to_string(body.id) + " " + std::to_string(body.state) + " " +
            Format("%.3f", body.driftError) + "][" + Location(body.location) + "]" + Rotation(body.rotation);
  }
  return line;
}

// Plain linear search; the identifier lists hold at most eight entries.
bool Lists(const std::vector<std::string>& identifiers, const std::string& identifier) {
  return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
}

// The loopback destination of an "output net" value "udp <host> <port>"; nothing for any other value.
std::optional<platform::Ipv4Endpoint> LoopbackUdpDestination(const std::string& value) {
  std::istringstream words(value);
  std::string kind;
  std::string host;
  unsigned port = 0;
  if (!(words >> kind >> host >> port) || kind != "udp" || port == 0 || port > 65535) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> address = platform::ParseIpv4Address(host);
  // The parsed address is in host order, as Listen's htonl shows, so the top byte is the first
  // octet and must be 127.
  if (!address || (*address >> 24) != 127) {
    return std::nullopt;  // tests never send anywhere but loopback
  }
  return platform::Ipv4Endpoint{*address, static_cast<std::uint16_t>(port)};
}

// Waits for the duration unless the flag is raised first; false when it was.
bool WaitUnlessStopped(std::mutex& mutex, std::condition_variable& wake, const bool& stopping,
                       std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex);
  // wait_for with a predicate returns the predicate's last value, so this is true only when the
  // full duration passed without stopping being set. The mutex must not already be held by the
  // caller.
  return !wake.wait_for(lock, duration, [&] { return stopping; });
}

}  // namespace

// Uses every known output identifier, so each line for which the frame has data is written.
std::string BuildDTrackDatagram(const FakeDTrackFrame& frame) { return BuildDTrackDatagram(frame, kAllIdentifiers); }

// The "fr" line is always written. Every other line appears only when the frame has data for it
// and its identifier is listed, in a fixed order whatever the order of identifiers. A
// calibrated-body count alone is enough to force a "6d" line, even with no bodies.
std::string BuildDTrackDatagram(const FakeDTrackFrame& frame, const std::vector<std::string>& identifiers) {
  std::string datagram;
  AppendLine(datagram, "fr " + std::to_string(frame.frameCounter));
  if (frame.timestamp && Lists(identifiers, "ts")) {
    AppendLine(datagram, "ts " + Format("%.6f", *frame.timestamp));
  }
  if (frame.calibratedBodies && Lists(identifiers, "6dcal")) {
    AppendLine(datagram, "6dcal " + std::to_string(*frame.calibratedBodies));
  }
  if ((!frame.bodies.empty() || frame.calibratedBodies) && Lists(identifiers, "6d")) {
    AppendLine(datagram, BodiesLine(frame.bodies));
  }
  if (!frame.flysticks.empty() && Lists(identifiers, "6df2")) {
    AppendLine(datagram, FlysticksLine(frame.flysticks));
  }
  if (!frame.measurementTools.empty() && Lists(identifiers, "6dmt2")) {
    AppendLine(datagram, MeasurementToolsLine(frame.measurementTools));
  }
  if (!frame.measurementRefs.empty() && Lists(identifiers, "6dmtr")) {
    AppendLine(datagram, MeasurementRefsLine(frame.measurementRefs));
  }
  if (!frame.inertialBodies.empty() && Lists(identifiers, "6di")) {
    AppendLine(datagram, InertialLine(frame.inertialBodies));
  }
  return datagram;
}

// ---- FakeDTrackFrameSender ----

struct FakeDTrackFrameSender::Impl {
  platform::Ipv4Endpoint destination;
  platform::UdpSocket socket;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  // Atomic so SentCount can read it while the sending thread increments it without taking the
  // mutex.
  std::atomic<int> sent{0};
  std::thread run;

  // Counts only datagrams the socket accepted; a failed send is reported but not counted.
  bool Send(const std::string& datagram) {
    const bool ok = socket.SendTo(datagram, destination);
    if (ok) {
      ++sent;
    }
    return ok;
  }

  // The frame is taken by value, so the counter advances on this copy and the caller's frame is
  // untouched. Deadlines are absolute (next += period), so time spent sending does not accumulate
  // as drift. Stopping is checked after each send, so a stop ends the loop at the next wait; a
  // count of zero sends nothing.
  void Run(FakeDTrackFrame frame, std::chrono::nanoseconds period, int count) {
    auto next = std::chrono::steady_clock::now();
    for (int index = 0; index < count; ++index) {
      Send(BuildDTrackDatagram(frame));
      ++frame.frameCounter;
      next += period;
      std::unique_lock lock(mutex);
      if (wake.wait_until(lock, next, [&] { return stopping; })) {
        return;
      }
    }
  }
};

FakeDTrackFrameSender::FakeDTrackFrameSender(std::uint16_t port, std::uint32_t sourceAddress)
    : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose the source port; only the source address is fixed.
  impl_->socket.Bind({sourceAddress, 0});
  impl_->destination = platform::Ipv4Endpoint{platform::kIpv4LoopbackAddress, port};
}

FakeDTrackFrameSender::~FakeDTrackFrameSender() { StopSending(); }

bool FakeDTrackFrameSender::SendText(const std::string& datagram) { return impl_->Send(datagram); }

void FakeDTrackFrameSender::StartSending(const FakeDTrackFrame& frame, double rateHz, int count) {
  // Joins any previous run first, so at most one sending thread exists. That makes resetting the
  // flag without the lock harmless, since no other thread reads it at that moment.
  StopSending();
  impl_->stopping = false;
  // For example, 60 Hz gives a period of about 16,666,666 ns.
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / rateHz));
  impl_->run = std::thread([this, frame, period, count] { impl_->Run(frame, period, count); });
}

// Setting the flag under the mutex before notifying ensures the sending thread cannot miss it
// between its predicate check and its wait. Calling this with no running thread only sets the
// flag.
void FakeDTrackFrameSender::StopSending() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->run.joinable()) {
    impl_->run.join();
  }
}

int FakeDTrackFrameSender::SentCount() const { return impl_->sent.load(); }

// ---- FakeDTrackController ----

struct FakeDTrackController::Impl {
  FakeDTrackControllerOptions options;
  platform::SocketHandle listener;
  std::uint16_t port = 0;
  platform::UdpSocket output;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> commands;
  std::deque<FakeDTrackFault> faults;
  FakeDTrackFrame frame;
  bool measuring = false;
  // Once set, commands are still recorded but no longer answered.
  bool silent = false;    // a FallSilent fault has applied, or the controller vanished
  bool vanished = false;  // no frames either
  // When positive, every command without a scripted fault is answered as if an AnswerSlowly fault
  // with this delay applied.
  std::chrono::milliseconds answerDelay{0};
  // Counts datagrams, one per configured channel per tick, not frames.
  int framesSent = 0;
  std::size_t openConnections = 0;

  std::thread acceptThread;
  std::thread outputThread;
  std::vector<std::thread> connectionThreads;

  // Starts with 74 entries: two status values, plus for each of the 8 channels an output net and 8
  // output switches (8 + 64).
  void FillTable() {
    parameters["system access"] = "full";
    parameters["status active"] = "none";
    for (const std::string& channel : kChannels) {
      parameters["output net " + channel] = "none";
      for (const std::string& identifier : kOutputIdentifiers) {
        parameters["output active " + channel + " " + identifier] = "no";
      }
    }
  }

  void Listen() {
    // Any failure throws here, inside the constructor, before any thread has started.
    listener = platform::SocketHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    const std::optional<std::uint32_t> address = platform::ParseIpv4Address(options.bindAddress);
    if (!listener.IsValid() || !address) {
      throw std::runtime_error("fake DTrack controller: no listening socket");
    }
    // SO_REUSEADDR lets a test rebind a recently used fixed port.
    platform::SetIntegerSocketOption(listener, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.commandPort);
    local.sin_addr.s_addr = htonl(*address);
    socklen_t length = sizeof local;
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener.Get(), 64) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      throw std::runtime_error("fake DTrack controller: cannot listen on port " +
                               std::to_string(options.commandPort));
    }
    port = ntohs(local.sin_port);
  }

  bool Stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void AcceptLoop() {
    while (!Stopping()) {
      if (platform::WaitReadable(listener, kPollInterval) != platform::ReadinessResult::Ready) {
        continue;
      }
      // A failed accept is skipped and the loop polls again rather than ending.
      platform::SocketHandle connection(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.IsValid()) {
        continue;
      }
      std::lock_guard lock(mutex);
      // Checked under the mutex together with the increment, so the count and the thread list
      // change together.
      if (openConnections >= kMaxConnections) {
        continue;  // closed as it goes out of scope
      }
      ++openConnections;
      // The handle is moved into the thread so the connection lives exactly as long as its Serve
      // call.
      connectionThreads.emplace_back([this, socket = std::move(connection)]() mutable { Serve(std::move(socket)); });
    }
  }

  void Serve(platform::SocketHandle socket) {
    std::string pending;
    bool open = true;
    // Commands are NUL-terminated and may arrive split across reads or several to one read, so
    // bytes accumulate in pending until a NUL appears.
    while (open && !Stopping()) {
      if (platform::WaitReadable(socket, kPollInterval) != platform::ReadinessResult::Ready) {
        continue;
      }
      char buffer[4096];
      const ssize_t received = ::recv(socket.Get(), buffer, sizeof buffer, 0);
      // Zero means the peer closed; a negative value is a receive error. Both end the connection.
      if (received <= 0) {
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(received));
      std::size_t end = 0;
      // Stops handling buffered commands as soon as one asks to close the connection.
      while (open && (end = pending.find('\0')) != std::string::npos) {
        const std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        open = HandleCommand(socket, command);
      }
    }
    // Decremented on every exit path, so the accept loop can admit a new connection in its place.
    std::lock_guard lock(mutex);
    --openConnections;
  }

  // False when the connection is to be closed.
  bool HandleCommand(const platform::SocketHandle& socket, const std::string& command) {
    std::optional<FakeDTrackFault> fault;
    std::string reply;
    {
      std::lock_guard lock(mutex);
      commands.push_back(command);
      if (silent) {
        return true;
      }
      // A scripted fault takes precedence over the standing answer delay.
      fault = TakeFault(command);
      if (!fault && answerDelay > std::chrono::milliseconds::zero()) {
        fault = FakeDTrackFault{FakeDTrackFaultKind::AnswerSlowly, "", answerDelay};
      }
      // A refused command is never applied, so a refused "set" or "tracking start" leaves the
      // state unchanged.
      if (!fault || fault->kind != FakeDTrackFaultKind::Refuse) {
        reply = Answer(command);
      }
    }
    if (!fault) {
      return Write(socket, reply + '\0');
    }
    switch (fault->kind) {
      case FakeDTrackFaultKind::Refuse:
        return Write(socket, std::string("dtrack2 err 9 \"refused by the test\"") + '\0');
      case FakeDTrackFaultKind::NeverAnswer:
        // The command has already been applied; only the reply is withheld, and the connection
        // stays open.
        return true;
      case FakeDTrackFaultKind::CloseWithoutAnswer:
        return false;
      case FakeDTrackFaultKind::AnswerSlowly:
        // A stop during the delay drops the reply and closes the connection.
        return WaitUnlessStopped(mutex, wake, stopping, fault->delay) && Write(socket, reply + '\0');
      case FakeDTrackFaultKind::SplitReply:
        return WriteInPieces(socket, reply + '\0', fault->delay);
      case FakeDTrackFaultKind::AnswerWithoutNul:
        return Write(socket, reply);
      case FakeDTrackFaultKind::AnswerBeyondCap:
        return Write(socket, reply + std::string(kBeyondCapBytes, 'x') + '\0');
      // This reply is still sent; only later commands go unanswered.
      case FakeDTrackFaultKind::FallSilent: {
        std::lock_guard lock(mutex);
        silent = true;
        return Write(socket, reply + '\0');
      }
    }
    // Reached only for a kind value outside the listed cases; the connection is closed.
    return false;
  }

  // The earliest scripted fault whose prefix matches is removed, so each fault applies to exactly
  // one command. An empty prefix matches any command. Must be called with the mutex held.
  std::optional<FakeDTrackFault> TakeFault(const std::string& command) {
    const auto match = std::find_if(faults.begin(), faults.end(), [&](const FakeDTrackFault& fault) {
      return command.starts_with(fault.commandPrefix);
    });
    if (match == faults.end()) {
      return std::nullopt;
    }
    FakeDTrackFault fault = *match;
    faults.erase(match);
    return fault;
  }

  // Called with the mutex held.
  std::string Answer(const std::string& command) {
    if (command.starts_with("dtrack2 get ")) {
      // 12 is the length of "dtrack2 get ". For example, "dtrack2 get output net ch01" answers
      // "dtrack2 set output net ch01 none" on a fresh table.
      const std::string name = command.substr(12);
      const auto entry = parameters.find(name);
      return entry == parameters.end() ? "dtrack2 err 5 \"unknown parameter\""
                                       : "dtrack2 set " + name + " " + entry->second;
    }
    if (command.starts_with("dtrack2 set ")) {
      return ApplySet(command.substr(12));
    }
    // Tracking also rewrites "status active" and wakes the output thread, which starts or pauses
    // streaming.
    if (command == "dtrack2 tracking start" || command == "dtrack2 tracking stop") {
      measuring = command == "dtrack2 tracking start";
      parameters["status active"] = measuring ? "mea" : "none";
      wake.notify_all();
      return "dtrack2 ok";
    }
    return "dtrack2 err 1 \"unknown command\"";
  }

  // Only names already in the table can be set. When several names followed by a space prefix the
  // text, the longest wins, so a name that extends another is not cut short. The value is
  // everything after the name and one space.
  std::string ApplySet(const std::string& text) {
    const std::string* best = nullptr;
    for (const auto& [name, value] : parameters) {
      if (text.starts_with(name + " ") && (best == nullptr || name.size() > best->size())) {
        best = &name;
      }
    }
    if (best == nullptr) {
      return "dtrack2 err 5 \"unknown parameter\"";
    }
    const std::string value = text.substr(best->size() + 1);
    // Both status entries refuse commands; tests can still change them through SetParameter.
    const bool readOnly = *best == "system access" || *best == "status active";
    const bool badSwitch = best->starts_with("output active ") && value != "yes" && value != "no";
    if (readOnly || badSwitch || value.empty()) {
      return "dtrack2 err 7 \"value refused\"";
    }
    parameters[*best] = value;
    return "dtrack2 ok";
  }

  // send may write only part of the buffer, so it loops until all bytes are out. MSG_NOSIGNAL
  // makes a closed peer return an error instead of raising SIGPIPE.
  static bool Write(const platform::SocketHandle& socket, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t sent = ::send(socket.Get(), bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      offset += static_cast<std::size_t>(sent);
    }
    return true;
  }

  bool WriteInPieces(const platform::SocketHandle& socket, const std::string& bytes, std::chrono::milliseconds gap) {
    // For example, a 10-byte reply gives pieces of 3, 3, 3 and 1 bytes with a gap before each
    // piece after the first; replies under 3 bytes go out one byte at a time.
    const std::size_t pieceSize = std::max<std::size_t>(1, bytes.size() / 3);
    for (std::size_t offset = 0; offset < bytes.size(); offset += pieceSize) {
      if ((offset > 0 && !WaitUnlessStopped(mutex, wake, stopping, gap)) ||
          !Write(socket, bytes.substr(offset, pieceSize))) {
        return false;
      }
    }
    return true;
  }

  // Holds the mutex except while waiting, which keeps frame, parameters and counters consistent
  // with the command threads.
  void OutputLoop() {
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(1.0 / options.frameRateHz));
    // For example, 100 Hz gives a 10 ms period.
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!measuring) {
        wake.wait(lock, [&] { return stopping || measuring; });
        // Resets the schedule after an idle spell, so no burst of catch-up frames follows a start.
        next = std::chrono::steady_clock::now();
        continue;
      }
      if (!vanished) {
        SendFrameToChannels();
      }
      // The counter advances even while vanished, so frames resume with the count that time would
      // have reached.
      ++frame.frameCounter;
      next += period;
      // Wakes early when tracking stops or shutdown begins, so neither waits out a full period.
      wake.wait_until(lock, next, [&] { return stopping || !measuring; });
    }
  }

  // Called with the mutex held.
  void SendFrameToChannels() {
    // Each channel whose output net is a loopback "udp" address gets its own datagram containing
    // only its active identifiers. Every datagram still carries the "fr" line, even with none
    // active.
    for (const std::string& channel : kChannels) {
      const std::optional<platform::Ipv4Endpoint> destination =
          LoopbackUdpDestination(parameters["output net " + channel]);
      if (!destination) {
        continue;
      }
      std::vector<std::string> active;
      for (const std::string& identifier : kOutputIdentifiers) {
        if (parameters["output active " + channel + " " + identifier] == "yes") {
          active.push_back(identifier);
        }
      }
      if (output.SendTo(BuildDTrackDatagram(frame, active), *destination)) {
        ++framesSent;
      }
    }
  }
};

// Order matters: the table and listener must be ready before the threads start, and a failing
// Listen throws before any thread exists.
FakeDTrackController::FakeDTrackController(FakeDTrackControllerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->FillTable();
  impl_->Listen();
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
  impl_->outputThread = std::thread([this] { impl_->OutputLoop(); });
}

FakeDTrackController::~FakeDTrackController() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // The accept and connection loops see the flag within one poll interval. Waits for slow answers
  // and the output thread wake through the notify above.
  impl_->acceptThread.join();
  impl_->outputThread.join();
  // The accept thread has ended, so nothing adds to the list any more.
  for (std::thread& connection : impl_->connectionThreads) {
    connection.join();
  }
}

std::uint16_t FakeDTrackController::CommandPort() const { return impl_->port; }

std::map<std::string, std::string> FakeDTrackController::Parameters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->parameters;
}

std::optional<std::string> FakeDTrackController::Parameter(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  const auto entry = impl_->parameters.find(name);
  return entry == impl_->parameters.end() ? std::nullopt : std::optional<std::string>(entry->second);
}

// Unlike the command path, any name can be written or added here, including "status active", which
// also starts or stops streaming.
void FakeDTrackController::SetParameter(const std::string& name, const std::string& value) {
  std::lock_guard lock(impl_->mutex);
  impl_->parameters[name] = value;
  if (name == "status active") {
    impl_->measuring = value == "mea";
    impl_->wake.notify_all();
  }
}

std::vector<std::string> FakeDTrackController::Commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

bool FakeDTrackController::IsMeasuring() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->measuring;
}

int FakeDTrackController::FramesSent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->framesSent;
}

// The output thread's counter lives in this frame, so replacing it restarts numbering from the new
// frame's counter.
void FakeDTrackController::SetFrame(const FakeDTrackFrame& frame) {
  std::lock_guard lock(impl_->mutex);
  impl_->frame = frame;
}

// Stops both replies and frames; commands are still recorded, and nothing here undoes it.
void FakeDTrackController::Vanish() {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = true;
  impl_->vanished = true;
}

void FakeDTrackController::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->answerDelay = delay;
}

// Faults queue in order and each is consumed by the first later command that matches its prefix.
void FakeDTrackController::ScriptFault(FakeDTrackFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

}  // namespace nuvesta::distributed::test_support
