#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dtrack_publisher/controller/managed_controller_session.h"

namespace nuvesta::distributed::test_support {

// A controller protocol that answers from a table and records every call, for the managed session's logic.
// Calls are logged as "valid", "access", "get <category> <name>", "set <text>", "start" and "stop".
class ScriptedControllerProtocol : public dtrack_publisher::IDTrackControllerProtocol {
 public:
  bool commandInterfaceValid = true;
  bool fullAccess = true;
  // Answers by "category name"; a parameter missing here fails its get.
  std::map<std::string, std::string> parameters;
  // Set texts that fail; every other set succeeds.
  std::set<std::string> failingSets;
  bool startFails = false;
  bool stopFails = false;
  // Calls, logged as below, that the controller does not answer in time.
  std::set<std::string> timingOut;
  // Calls ("stop", "set <text>") that SendInOrder cannot send: Unsent, and not logged.
  std::set<std::string> unsendable;
  std::vector<std::string> calls;

  bool IsCommandInterfaceValid() override { return Answer("valid", commandInterfaceValid); }
  bool HasFullAccess() override { return Answer("access", fullAccess); }
  bool GetParameter(const std::string& category, const std::string& name, std::string& value) override {
    const std::string key = category + " " + name;
    const auto found = parameters.find(key);
    if (!Answer("get " + key, found != parameters.end())) {
      return false;
    }
    value = found->second;
    return true;
  }
  bool SetParameter(const std::string& text) override { return Answer("set " + text, !failingSets.contains(text)); }
  bool StartMeasurement() override { return Answer("start", !startFails); }
  bool StopMeasurement() override { return Answer("stop", !stopFails); }
  // Each command through the calls above, logged alike; one in timingOut is Unanswered, one in unsendable Unsent.
  std::vector<dtrack_publisher::ControllerCommandOutcome> SendInOrder(
      const std::vector<dtrack_publisher::ControllerCommand>& commands) override {
    using dtrack_publisher::ControllerCommand;
    using dtrack_publisher::ControllerCommandOutcome;
    std::vector<ControllerCommandOutcome> outcomes;
    for (const ControllerCommand& command : commands) {
      const bool stop = command.kind == ControllerCommand::Kind::StopMeasurement;
      if (unsendable.contains(stop ? "stop" : "set " + command.parameter)) {
        outcomes.push_back(ControllerCommandOutcome::Unsent);
        continue;
      }
      const bool confirmed = stop ? StopMeasurement() : SetParameter(command.parameter);
      outcomes.push_back(confirmed      ? ControllerCommandOutcome::Confirmed
                         : lastTimedOut_ ? ControllerCommandOutcome::Unanswered
                                         : ControllerCommandOutcome::Failed);
    }
    return outcomes;
  }

  // The calls that change the controller: sets, starts and stops.
  std::vector<std::string> Changes() const {
    std::vector<std::string> changes;
    for (const std::string& call : calls) {
      if (call.starts_with("set ") || call == "start" || call == "stop") {
        changes.push_back(call);
      }
    }
    return changes;
  }

 private:
  bool Answer(const std::string& call, bool succeeds) {
    calls.push_back(call);
    lastTimedOut_ = timingOut.contains(call);
    return succeeds && !lastTimedOut_;
  }

  bool lastTimedOut_ = false;
};

// Expected call or command lists written as pieces, one after the other.
inline std::vector<std::string> JoinCalls(const std::vector<std::vector<std::string>>& parts) {
  std::vector<std::string> joined;
  for (const auto& part : parts) {
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

}  // namespace nuvesta::distributed::test_support
