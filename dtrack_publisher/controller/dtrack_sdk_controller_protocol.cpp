/*
 * Adapts DTrackSDK to the IDTrackControllerProtocol interface that the managed session drives.
 * Each single operation forwards to the kit and fails when the pointer is null. SendInOrder turns
 * abstract commands into the kit's command texts, sends them as one ordered exchange, and maps
 * each reply to a ControllerCommandOutcome.
 */
#include "dtrack_publisher/controller/dtrack_sdk_controller_protocol.h"

#include "dtrack_publisher/controller/dtrack_sdk.h"

namespace nuvesta::distributed::dtrack_publisher {

bool DTrackSdkControllerProtocol::IsCommandInterfaceValid() {
  return sdk_ != nullptr && sdk_->IsCommandInterfaceValid();
}

bool DTrackSdkControllerProtocol::HasFullAccess() { return sdk_ != nullptr && sdk_->HasFullAccess(); }

bool DTrackSdkControllerProtocol::GetParameter(const std::string& category, const std::string& name,
                                               std::string& value) {
  return sdk_ != nullptr && sdk_->GetParameter(category, name, value);
}

bool DTrackSdkControllerProtocol::SetParameter(const std::string& text) {
  return sdk_ != nullptr && sdk_->SetParameter(text);
}

bool DTrackSdkControllerProtocol::StartMeasurement() { return sdk_ != nullptr && sdk_->StartMeasurement(); }

bool DTrackSdkControllerProtocol::StopMeasurement() { return sdk_ != nullptr && sdk_->StopMeasurement(); }

std::vector<ControllerCommandOutcome> DTrackSdkControllerProtocol::SendInOrder(
    const std::vector<ControllerCommand>& commands) {
  if (sdk_ == nullptr) {
    // One Failed per command, so the result keeps the same length as the input.
    return std::vector<ControllerCommandOutcome>(commands.size(), ControllerCommandOutcome::Failed);
  }
  std::vector<std::string> texts;
  texts.reserve(commands.size());
  // Any kind other than StopMeasurement is sent as a set command with its parameter text.
  for (const ControllerCommand& command : commands) {
    texts.push_back(command.kind == ControllerCommand::Kind::StopMeasurement
                        ? DTrackSDK::StopMeasurementCommand()
                        : DTrackSDK::SetParameterCommand(command.parameter));
  }
  const std::vector<DTrackOrderedReply> replies = sdk_->ExchangeInOrder(texts);
  std::vector<ControllerCommandOutcome> outcomes;
  outcomes.reserve(replies.size());
  // Checks run in order: a confirming reply wins whatever the flags say. An unanswered command
  // that was never sent is Unsent, an unanswered one that was sent is Unanswered, and any other
  // reply, such as an error answer, is Failed.
  for (const DTrackOrderedReply& reply : replies) {
    outcomes.push_back(DTrackSDK::Confirms(reply.reply)     ? ControllerCommandOutcome::Confirmed
                       : reply.unanswered && !reply.sent ? ControllerCommandOutcome::Unsent
                       : reply.unanswered                ? ControllerCommandOutcome::Unanswered
                                                         : ControllerCommandOutcome::Failed);
  }
  return outcomes;
}

}  // namespace nuvesta::distributed::dtrack_publisher
