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

bool DTrackSdkControllerProtocol::LastCommandTimedOut() { return sdk_ != nullptr && sdk_->LastCommandTimedOut(); }

}  // namespace nuvesta::distributed::dtrack_publisher
