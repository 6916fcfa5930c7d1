#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dtrack_publisher/controller/dtrack_command_channel.h"
#include "dtrack_publisher/controller/dtrack_data_receiver.h"
#include "dtrack_publisher/controller/dtrack_frame_parser.h"

namespace nuvesta::distributed::dtrack_publisher {

// Why the last Receive gave no frame.
enum class DTrackDataError : std::int32_t { None = 0, Timeout = 1, Network = 2, Parse = 3 };

// The longest a Receive waits for a datagram.
inline constexpr std::chrono::milliseconds kDTrackDataTimeout{1000};

// The client kit for a DTrack controller: the UDP socket on which its measurement frames arrive and, for a
// managed controller, the DTrack2 command channel. Used by one thread at a time (InterruptReceive aside). The data
// socket is read on a thread of the kit's own (DTrackDataReceiver): the datagrams wait there, within `limits`, until
// Receive reads them as frames; the senders share by time what happens between one Receive and the next (reading
// and publishing a frame), so the caller calls it again as soon as a frame is done with.
class DTrackSDK {
 public:
  // Passive: frames arrive on the data port (0 lets the system choose), nothing is said to a controller.
  explicit DTrackSDK(std::uint16_t dataPort, DTrackReceiveLimits limits = {});
  // A controller: the data port as above, and the command channel to the host's command port.
  DTrackSDK(const std::string& controllerHost, std::uint16_t dataPort,
            std::uint16_t commandPort = kDTrackCommandPort, DTrackReceiveLimits limits = {});
  ~DTrackSDK();
  DTrackSDK(const DTrackSDK&) = delete;
  DTrackSDK& operator=(const DTrackSDK&) = delete;

  // Whether the data socket could be opened on 0.0.0.0 and the data port.
  bool IsDataInterfaceValid() const;
  // Why it could not: the system's refusal, "bind() failed (error 98: Address already in use)"; else empty.
  const std::string& DataInterfaceFailure() const { return dataInterfaceFailure_; }
  // The port the data socket is bound to; 0 without a valid data socket.
  std::uint16_t DataPort() const { return dataReceiver_ ? dataReceiver_->Port() : 0; }

  // Waits up to `wait` (at most kDTrackDataTimeout) for one datagram and parses it. True with a frame; false with
  // LastDataError saying why (and no frame).
  bool Receive(std::chrono::milliseconds wait = kDTrackDataTimeout);
  DTrackDataError LastDataError() const { return lastDataError_; }
  // From any thread, while another one may be in Receive: that Receive, and every later one, stops waiting at once
  // (a time-out when no datagram waits). The stop calls it before it joins the thread that receives.
  void InterruptReceive();
  // The datagrams left out since the last call, for senders faster than their frames are read (see
  // DTrackDatagramQueue); 0 without a data socket.
  std::int64_t TakeLeftOutDatagramCount();

  // The last frame; each record accessor gives nothing for an index outside its count.
  const DTrackFrame& Frame() const { return frame_; }
  int BodyCount() const;
  const DTrackBody* Body(int index) const;
  int FlystickCount() const;
  const DTrackFlystick* Flystick(int index) const;
  int MeasurementToolCount() const;
  const DTrackMeasurementTool* MeasurementTool(int index) const;
  int MeasurementRefCount() const;
  const DTrackMeasurementRef* MeasurementRef(int index) const;
  int InertialBodyCount() const;
  const DTrackInertialBody* InertialBody(int index) const;

  // The command channel; each operation is false when the channel cannot be used, the controller answers
  // "dtrack2 err ..." or anything unexpected, or no complete answer comes in time.
  bool IsCommandInterfaceValid() const;
  // Why the command channel's last connect gave no connection (DTrackCommandChannel::ConnectFailure); empty
  // without a command channel.
  std::string CommandInterfaceFailure() const;
  // "dtrack2 get system access" answered with "full".
  bool HasFullAccess();
  // "dtrack2 get <category> <name>", answered by "dtrack2 set <category> <name> <value>".
  bool GetParameter(const std::string& category, const std::string& name, std::string& value);
  // "dtrack2 set <parameter>", answered by "dtrack2 ok".
  bool SetParameter(const std::string& parameter);
  bool StartMeasurement();
  bool StopMeasurement();
  // The command texts that SetParameter and StopMeasurement send, and whether a reply confirms such a command.
  static std::string SetParameterCommand(const std::string& parameter);
  static std::string StopMeasurementCommand();
  static bool Confirms(const std::optional<std::string>& reply);
  // Sends the command texts in order as DTrackCommandChannel::ExchangeInOrder does; without a command channel
  // nothing is sent, and no command has a reply.
  std::vector<DTrackOrderedReply> ExchangeInOrder(const std::vector<std::string>& commands);
  // See DTrackCommandChannel::CutShortWhen and UnconfirmedCommands; nothing without a command channel.
  void CutCommandsShortWhen(const std::atomic<bool>* flag,
                            std::chrono::milliseconds budget = kDTrackCutShortBudget);
  std::vector<std::string> UnconfirmedCommands();

 private:
  void OpenDataSocket(std::uint16_t dataPort, DTrackReceiveLimits limits);
  bool SendExpectingOk(const std::string& command);

  std::unique_ptr<DTrackDataReceiver> dataReceiver_;
  std::string dataInterfaceFailure_;
  std::optional<DTrackCommandChannel> commandChannel_;
  DTrackFrame frame_;
  DTrackDataError lastDataError_ = DTrackDataError::None;
};

}  // namespace nuvesta::distributed::dtrack_publisher
