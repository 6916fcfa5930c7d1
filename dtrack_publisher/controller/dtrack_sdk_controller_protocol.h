#pragma once

#include <string>
#include <vector>

#include "dtrack_publisher/controller/managed_controller_session.h"

namespace nuvesta::distributed::dtrack_publisher {

class DTrackSDK;

// The managed session's commands, sent through the kit's command channel. Does not own the kit; without one,
// every operation fails. Each command waits at most the kit's reply time-out.
class DTrackSdkControllerProtocol final : public IDTrackControllerProtocol {
 public:
  explicit DTrackSdkControllerProtocol(DTrackSDK* sdk) : sdk_(sdk) {}

  bool IsCommandInterfaceValid() override;
  // "system access" reads exactly "full".
  bool HasFullAccess() override;
  bool GetParameter(const std::string& category, const std::string& name, std::string& value) override;
  bool SetParameter(const std::string& text) override;
  bool StartMeasurement() override;
  bool StopMeasurement() override;
  // Through the kit's DTrackSDK::ExchangeInOrder: once an answer is late, the rest go out without waiting.
  std::vector<ControllerCommandOutcome> SendInOrder(const std::vector<ControllerCommand>& commands) override;

 private:
  DTrackSDK* sdk_;
};

}  // namespace nuvesta::distributed::dtrack_publisher
