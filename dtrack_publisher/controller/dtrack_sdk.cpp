/*
 * Joins a UDP frame receiver and an optional DTrack2 command channel into one client. The
 * constructors open the receiver, keeping the failure text if that throws, and the controller form
 * also builds the command channel. Receive empties the held frame, waits on the receiver for a
 * time clamped to 0..kDTrackDataTimeout, and parses the datagram into that frame. It leaves a
 * DTrackDataError that says why no frame came. The record accessors index that held frame, which a
 * failed Receive leaves empty. Command operations build command texts, exchange them, judge
 * replies by exact text, and return false without a channel.
 */
#include "dtrack_publisher/controller/dtrack_sdk.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

// A bounds-checked address instead of operator[]: with 3 bodies, indexes 0..2 give records and -1
// or 3 give nullptr.
template <typename Record>
const Record* RecordAt(const std::vector<Record>& records, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= records.size()) {
    return nullptr;
  }
  return &records[static_cast<std::size_t>(index)];
}

template <typename Record>
int CountOf(const std::vector<Record>& records) {
  return static_cast<int>(records.size());
}

}  // namespace

// No command channel is made here, so every command operation of this object returns false.
DTrackSDK::DTrackSDK(std::uint16_t dataPort, DTrackReceiveLimits limits) { OpenDataSocket(dataPort, limits); }

DTrackSDK::DTrackSDK(const std::string& controllerHost, std::uint16_t dataPort, std::uint16_t commandPort,
                     DTrackReceiveLimits limits) {
  OpenDataSocket(dataPort, limits);
  // Built even when the data socket failed; IsDataInterfaceValid and IsCommandInterfaceValid judge
  // the two interfaces separately.
  commandChannel_.emplace(controllerHost, commandPort);
}

DTrackSDK::~DTrackSDK() = default;

void DTrackSDK::OpenDataSocket(std::uint16_t dataPort, DTrackReceiveLimits limits) {
  // Only std::runtime_error is caught: the receiver then stays null, so IsDataInterfaceValid is
  // false and Receive reports Network. Other exceptions leave the constructor.
  try {
    dataReceiver_ = std::make_unique<DTrackDataReceiver>(dataPort, limits);
  } catch (const std::runtime_error& failure) {
    dataInterfaceFailure_ = failure.what();
  }
}

bool DTrackSDK::IsDataInterfaceValid() const { return dataReceiver_ != nullptr; }

bool DTrackSDK::Receive(std::chrono::milliseconds wait) {
  // Emptied first, so after any failed Receive the accessors show no records from an earlier
  // frame.
  frame_.Clear();
  if (!dataReceiver_) {
    lastDataError_ = DTrackDataError::Network;
    return false;
  }
  DTrackWaitingDatagram datagram;
  // Negative waits become zero and long ones are cut: 5000 ms waits at most 1000 ms.
  switch (dataReceiver_->Receive(std::clamp(wait, std::chrono::milliseconds::zero(), kDTrackDataTimeout), datagram)) {
    case DTrackDataReceiver::Outcome::TimedOut:
      lastDataError_ = DTrackDataError::Timeout;
      return false;
    case DTrackDataReceiver::Outcome::Failed:
      lastDataError_ = DTrackDataError::Network;
      return false;
    case DTrackDataReceiver::Outcome::Datagram:
      break;
  }
  // An oversized datagram is reported as Parse without being parsed.
  if (datagram.oversized || !ParseDTrackDatagram(datagram.payload, frame_)) {
    lastDataError_ = DTrackDataError::Parse;
    return false;
  }
  lastDataError_ = DTrackDataError::None;
  return true;
}

void DTrackSDK::InterruptReceive() {
  if (dataReceiver_) {
    dataReceiver_->Interrupt();
  }
}

std::int64_t DTrackSDK::TakeLeftOutDatagramCount() {
  return dataReceiver_ ? dataReceiver_->TakeLeftOutCount() : 0;
}

int DTrackSDK::BodyCount() const { return CountOf(frame_.bodies); }
const DTrackBody* DTrackSDK::Body(int index) const { return RecordAt(frame_.bodies, index); }
int DTrackSDK::FlystickCount() const { return CountOf(frame_.flysticks); }
const DTrackFlystick* DTrackSDK::Flystick(int index) const { return RecordAt(frame_.flysticks, index); }
int DTrackSDK::MeasurementToolCount() const { return CountOf(frame_.measurementTools); }
const DTrackMeasurementTool* DTrackSDK::MeasurementTool(int index) const {
  return RecordAt(frame_.measurementTools, index);
}
int DTrackSDK::MeasurementRefCount() const { return CountOf(frame_.measurementRefs); }
const DTrackMeasurementRef* DTrackSDK::MeasurementRef(int index) const {
  return RecordAt(frame_.measurementRefs, index);
}
int DTrackSDK::InertialBodyCount() const { return CountOf(frame_.inertialBodies); }
const DTrackInertialBody* DTrackSDK::InertialBody(int index) const { return RecordAt(frame_.inertialBodies, index); }

// False both when no channel was made and when it is not open.
bool DTrackSDK::IsCommandInterfaceValid() const { return commandChannel_ && commandChannel_->IsOpen(); }

std::string DTrackSDK::CommandInterfaceFailure() const {
  return commandChannel_ ? commandChannel_->ConnectFailure() : std::string();
}

// The comparison is exact and case-sensitive, so "FULL" or "full " fails.
bool DTrackSDK::HasFullAccess() {
  std::string access;
  return GetParameter("system", "access", access) && access == "full";
}

bool DTrackSDK::GetParameter(const std::string& category, const std::string& name, std::string& value) {
  if (!commandChannel_) {
    return false;
  }
  // For ("system", "access") this sends "dtrack2 get system access" and accepts "dtrack2 set
  // system access full", giving value "full". A reply that is exactly the prefix gives an empty
  // value.
  const std::string parameter = category + " " + name;
  const std::optional<std::string> reply = commandChannel_->Exchange("dtrack2 get " + parameter);
  const std::string expected = "dtrack2 set " + parameter;
  if (!reply || !reply->starts_with(expected)) {
    return false;
  }
  if (reply->size() == expected.size()) {
    value.clear();
    return true;
  }
  if ((*reply)[expected.size()] != ' ') {
    return false;  // the answer names another parameter that merely begins like this one
  }
  value = reply->substr(expected.size() + 1);
  return true;
}

bool DTrackSDK::SetParameter(const std::string& parameter) { return SendExpectingOk(SetParameterCommand(parameter)); }

bool DTrackSDK::StartMeasurement() { return SendExpectingOk("dtrack2 tracking start"); }

bool DTrackSDK::StopMeasurement() { return SendExpectingOk(StopMeasurementCommand()); }

std::string DTrackSDK::SetParameterCommand(const std::string& parameter) { return "dtrack2 set " + parameter; }

std::string DTrackSDK::StopMeasurementCommand() { return "dtrack2 tracking stop"; }

// Exact equality: a missing reply (nullopt), an error reply or extra text all give false.
bool DTrackSDK::Confirms(const std::optional<std::string>& reply) { return reply == "dtrack2 ok"; }

std::vector<DTrackOrderedReply> DTrackSDK::ExchangeInOrder(const std::vector<std::string>& commands) {
  // One entry per command even without a channel, so callers can pair replies with commands by
  // position.
  return commandChannel_ ? commandChannel_->ExchangeInOrder(commands) : std::vector<DTrackOrderedReply>(commands.size());
}

void DTrackSDK::CutCommandsShortWhen(const std::atomic<bool>* flag, std::chrono::milliseconds budget) {
  if (commandChannel_) {
    commandChannel_->CutShortWhen(flag, budget);
  }
}

std::vector<std::string> DTrackSDK::UnconfirmedCommands() {
  return commandChannel_ ? commandChannel_->UnconfirmedCommands() : std::vector<std::string>();
}

// Shared by SetParameter, StartMeasurement and StopMeasurement, which succeed only on the exact
// "dtrack2 ok" reply.
bool DTrackSDK::SendExpectingOk(const std::string& command) {
  if (!commandChannel_) {
    return false;
  }
  return Confirms(commandChannel_->Exchange(command));
}

}  // namespace nuvesta::distributed::dtrack_publisher
