#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvesta::distributed::test_support {

// A stand-in for an ART DTrack controller on loopback: frames in the published ASCII output format, sent by
// UDP, and a DTrack2 command server on TCP that answers from a parameter table.

using FakeDTrackLocation = std::array<double, 3>;
using FakeDTrackRotation = std::array<double, 9>;  // column by column
inline constexpr FakeDTrackRotation kFakeDTrackIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

struct FakeDTrackBody {
  std::int64_t id = 0;
  double quality = 1.0;
  FakeDTrackLocation location{};
  FakeDTrackRotation rotation = kFakeDTrackIdentity;
};

struct FakeDTrackFlystick {
  std::int64_t id = 0;
  double quality = 1.0;
  int buttonCount = 0;
  std::uint32_t buttonBits = 0;  // button n is bit n
  std::vector<double> joysticks;
  FakeDTrackLocation location{};
  FakeDTrackRotation rotation = kFakeDTrackIdentity;
};

struct FakeDTrackMeasurementTool {
  std::int64_t id = 0;
  double quality = 1.0;
  int buttonCount = 0;
  std::uint32_t buttonBits = 0;
  double tipRadius = 2.0;
  FakeDTrackLocation location{};
  FakeDTrackRotation rotation = kFakeDTrackIdentity;
};

struct FakeDTrackMeasurementRef {
  std::int64_t id = 0;
  double quality = 1.0;
  FakeDTrackLocation location{};
  FakeDTrackRotation rotation = kFakeDTrackIdentity;
};

struct FakeDTrackInertialBody {
  std::int64_t id = 0;
  int state = 2;
  double driftError = 0.0;
  FakeDTrackLocation location{};
  FakeDTrackRotation rotation = kFakeDTrackIdentity;
};

// One frame; a family's line is written only when the frame has records of it (or, for bodies, a calibrated
// count), and "fr" always comes first.
struct FakeDTrackFrame {
  std::uint32_t frameCounter = 1;
  std::optional<double> timestamp;
  std::optional<int> calibratedBodies;  // the "6dcal" line
  std::vector<FakeDTrackBody> bodies;
  std::vector<FakeDTrackFlystick> flysticks;
  std::vector<FakeDTrackMeasurementTool> measurementTools;
  std::vector<FakeDTrackMeasurementRef> measurementRefs;
  std::vector<FakeDTrackInertialBody> inertialBodies;
};

// The datagram text of a frame: "fr", "ts", "6dcal", "6d", "6df2", "6dmt2", "6dmtr", "6di", each ended by CR LF.
// With `identifiers`, only the lines whose identifier it lists ("fr" is always written).
std::string BuildDTrackDatagram(const FakeDTrackFrame& frame);
std::string BuildDTrackDatagram(const FakeDTrackFrame& frame, const std::vector<std::string>& identifiers);

// Sends datagrams to a UDP port on 127.0.0.1: one on demand, or a bounded run at a rate on its own thread. They come
// from sourceAddress, a loopback address (127.0.0.2 to stand for another host than the controller's).
class FakeDTrackFrameSender {
 public:
  explicit FakeDTrackFrameSender(std::uint16_t port, std::uint32_t sourceAddress = 0x7F000001);
  ~FakeDTrackFrameSender();  // stops a run
  FakeDTrackFrameSender(const FakeDTrackFrameSender&) = delete;
  FakeDTrackFrameSender& operator=(const FakeDTrackFrameSender&) = delete;

  bool SendText(const std::string& datagram);
  bool Send(const FakeDTrackFrame& frame) { return SendText(BuildDTrackDatagram(frame)); }
  // Sends `count` frames at `rateHz`, the frame counter counting up from the frame's own.
  void StartSending(const FakeDTrackFrame& frame, double rateHz, int count);
  void StopSending();
  int SentCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class FakeDTrackFaultKind {
  Refuse,              // answers "dtrack2 err 9 ..." instead
  NeverAnswer,         // reads the command and stays silent
  CloseWithoutAnswer,  // closes the connection
  AnswerSlowly,        // answers correctly after `delay`
  SplitReply,          // answers correctly in several writes, `delay` apart
  AnswerWithoutNul,    // the right text without its NUL
  AnswerBeyondCap,     // 8 KiB of text before the NUL
  FallSilent,          // answers correctly, then reads every later command and answers none (frames go on)
};

// Applies once, to the next command that begins with `commandPrefix` (any command when it is empty).
struct FakeDTrackFault {
  FakeDTrackFaultKind kind = FakeDTrackFaultKind::Refuse;
  std::string commandPrefix;
  std::chrono::milliseconds delay{0};
};

struct FakeDTrackControllerOptions {
  std::uint16_t commandPort = 0;  // 0: the system chooses
  std::string bindAddress = "127.0.0.1";
  double frameRateHz = 100.0;  // while measuring
};

// The command server: like the controller, it answers every command, one at a time and in order on each
// connection, commands sent together included. Its table starts with "system access" full, "status active" none, "output net ch01" to
// "ch08" none and "output active chNN <id>" no for the identifiers fr, 6d, 6dcal, 6df2, 6di, 6dmt2, 6dmtr.
// "dtrack2 get <parameter>" answers "dtrack2 set <parameter> <value>"; "dtrack2 set <parameter> <value>"
// changes a writable entry and answers "dtrack2 ok"; "dtrack2 tracking start" and "stop" switch the measurement
// ("status active" mea or none). While measuring it sends the frame to every channel whose "output net" is
// "udp <host> <port>" with a loopback host, with the lines that the channel's "output active" entries enable.
class FakeDTrackController {
 public:
  explicit FakeDTrackController(FakeDTrackControllerOptions options = {});
  ~FakeDTrackController();
  FakeDTrackController(const FakeDTrackController&) = delete;
  FakeDTrackController& operator=(const FakeDTrackController&) = delete;

  std::uint16_t CommandPort() const;

  std::map<std::string, std::string> Parameters() const;
  std::optional<std::string> Parameter(const std::string& name) const;
  // Sets or adds an entry ("output net ch03", "udp 127.0.0.1 5000", say).
  void SetParameter(const std::string& name, const std::string& value);

  // Every command received, without its NUL, in order.
  std::vector<std::string> Commands() const;
  bool IsMeasuring() const;
  int FramesSent() const;

  void SetFrame(const FakeDTrackFrame& frame);
  void ScriptFault(FakeDTrackFault fault);
  // From now on, as a controller that has gone (switched off, or its cable pulled) while its connections stay open:
  // every command is read and none answered, and no frame is sent.
  void Vanish();
  // From now on, every command without a scripted fault is answered this much later (what it asks for is done at
  // once). As with any answer, the connection's next command is read only once it went out.
  void SetAnswerDelay(std::chrono::milliseconds delay);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::test_support
