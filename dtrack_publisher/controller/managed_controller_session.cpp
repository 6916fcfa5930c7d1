/*
 * Points a DTrack controller's output at this machine and later undoes that through an
 * IDTrackControllerProtocol. Setup checks the command interface and full access, reads the
 * measurement state and picks an output channel. It then snapshots that channel's net setting and
 * identifier flags, aims the channel at the data host, enables identifiers and starts measurement
 * when none runs. The snapshot is the state the two halves share: a failure during setup restores
 * it at once, and RestoreControllerState replays it later. The restore runs as one ordered batch
 * in reverse order of the changes: stop, identifiers, net. Most failed queries only add warnings.
 */
#include "dtrack_publisher/controller/managed_controller_session.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "contracts/url_helpers.h"
#include "publisher_infrastructure/startup_utilities.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using publisher_infrastructure::TrimWhitespace;

// Splits on runs of whitespace; blank text gives no words, and "udp host 5000" gives three.
std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) {
    words.push_back(word);
  }
  return words;
}

// Decimal digits only, 0..65535.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  // from_chars into uint16_t rejects signs and out-of-range values: "70000" fails, and "50a" fails
  // because parsing stops before the end.
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return port;
}

// Only these two words are accepted, in any case; anything else makes ParseOutputNet return Other.
std::optional<ControllerOutputNetKind> DestinationKindOf(const std::string& word) {
  if (EqualsIgnoreCase(word, "udp")) {
    return ControllerOutputNetKind::Udp;
  }
  if (EqualsIgnoreCase(word, "multicast")) {
    return ControllerOutputNetKind::Multicast;
  }
  return std::nullopt;
}

// The channel to take: one that already sends to this machine on the data port wins over the first free one.
struct ChannelChoice {
  // The channel's prior output net text, which the restore writes back.
  std::string channel;
  std::string priorSetting;
  // True when the channel already sends here, so setup leaves its net setting as it is.
  bool reused = false;
};

// Channels are queried in kControllerOutputChannels order. The first one with a UDP destination on
// dataPort and a host found in localAddresses is returned at once. Otherwise the first channel
// reading None is chosen, or nothing. Example: ch01 "udp otherhost 5000", ch02 "none", ch03
// pointing here on 5000 gives ch03, reused. A channel whose query fails is never chosen.
std::optional<ChannelChoice> ChooseOutputChannel(IDTrackControllerProtocol& protocol,
                                                 const std::vector<std::string>& localAddresses, std::uint16_t dataPort,
                                                 std::vector<std::string>& warnings) {
  std::optional<ChannelChoice> free;
  for (const std::string_view channelName : kControllerOutputChannels) {
    const std::string channel(channelName);
    std::string value;
    if (!protocol.GetParameter("output net", channel, value)) {
      warnings.push_back("Failed to query controller output channel " + channel);
      continue;
    }
    const ControllerOutputNet net = ParseOutputNet(value);
    if (net.kind == ControllerOutputNetKind::Udp && net.port == dataPort && ContainsIgnoreCase(localAddresses, net.host)) {
      return ChannelChoice{channel, net.raw, true};
    }
    if (!free && net.kind == ControllerOutputNetKind::None) {
      free = ChannelChoice{channel, net.raw, false};
    }
  }
  return free;
}

// Only a trimmed, case-insensitive "yes" counts as active. An identifier whose query fails is left
// out, so setup never enables it and the restore never touches it.
std::vector<ControllerOutputIdentifier> QueryOutputIdentifiers(IDTrackControllerProtocol& protocol,
                                                               const std::string& channel,
                                                               std::vector<std::string>& warnings) {
  std::vector<ControllerOutputIdentifier> identifiers;
  for (const std::string_view idName : kManagedOutputIdentifiers) {
    const std::string id(idName);
    std::string value;
    if (protocol.GetParameter("output active " + channel, id, value)) {
      identifiers.push_back({id, EqualsIgnoreCase(TrimWhitespace(value), "yes")});
    } else {
      warnings.push_back("Failed to query controller output identifier " + id + " on " + channel);
    }
  }
  return identifiers;
}

// False when a required identifier could not be switched on; the result's message then says which.
bool EnableOutputIdentifiers(IDTrackControllerProtocol& protocol, const ControllerStateSnapshot& snapshot,
                             ManagedControllerSetupResult& result) {
  // Already active identifiers are skipped. A failed optional one only adds a warning; a failed
  // required one ends the loop and leaves later ones unchanged.
  for (const ControllerOutputIdentifier& identifier : snapshot.identifiers) {
    if (identifier.wasActive ||
        protocol.SetParameter(BuildOutputActiveParameter(snapshot.channel, identifier.id, true))) {
      continue;
    }
    result.warnings.push_back("Failed to enable controller output identifier " + identifier.id + " on " +
                              snapshot.channel);
    if (std::find(kOptionalOutputIdentifiers.begin(), kOptionalOutputIdentifiers.end(), identifier.id) ==
        kOptionalOutputIdentifiers.end()) {
      result.message = "failed to enable required controller output identifier " + identifier.id;
      return false;
    }
  }
  return true;
}

// False when the measurement should have been started and was not; the result's message then says so.
bool EnsureMeasurementRuns(IDTrackControllerProtocol& protocol, ControllerMeasurementState state,
                           ControllerStateSnapshot& snapshot, ManagedControllerSetupResult& result) {
  // Only None starts measurement. Marking the snapshot makes the restore stop it; every other
  // state runs on as it is.
  switch (state) {
    case ControllerMeasurementState::None:
      if (!protocol.StartMeasurement()) {
        result.message = "failed to start controller measurement";
        return false;
      }
      snapshot.startedMeasurement = true;
      result.startedMeasurement = true;
      return true;
    case ControllerMeasurementState::Mea:
      return true;
    case ControllerMeasurementState::Unknown:
      result.warnings.push_back("Controller measurement state is unknown; continuing without forced start/stop");
      return true;
    case ControllerMeasurementState::Cal:
    case ControllerMeasurementState::Wait:
    case ControllerMeasurementState::Err:
      result.warnings.push_back("Controller measurement state is not 'mea'; continuing with current state");
      return true;
  }
  // Reached only for a value outside the listed enumerators.
  return true;
}

// A failed query yields Unknown, which EnsureMeasurementRuns treats as "do not start".
ControllerMeasurementState QueryMeasurementState(IDTrackControllerProtocol& protocol,
                                                 std::vector<std::string>& warnings) {
  std::string value;
  if (!protocol.GetParameter("status", "active", value)) {
    warnings.push_back("Failed to query controller measurement state");
    return ControllerMeasurementState::Unknown;
  }
  return ParseMeasurementState(value);
}

// The restore's commands in order, and for each the setting it makes and the text of its failure.
struct RestorePlan {
  std::vector<ControllerCommand> commands;
  std::vector<std::string> settings;
  std::vector<std::string> failures;

  void Add(ControllerCommand::Kind kind, const std::string& parameter, std::string setting, std::string failure) {
    commands.push_back(ControllerCommand{kind, parameter});
    settings.push_back(std::move(setting));
    failures.push_back(std::move(failure));
  }
};

// Every snapshot identifier is written back, including those already active ("yes"). The net comes
// last: a channel that read "none" gets "output net ch02 none".
RestorePlan PlanRestore(const ControllerStateSnapshot& snapshot) {
  RestorePlan plan;
  if (snapshot.startedMeasurement) {
    plan.Add(ControllerCommand::Kind::StopMeasurement, "", "tracking stop",
             "Failed to stop controller measurement during restore");
  }
  for (const ControllerOutputIdentifier& identifier : snapshot.identifiers) {
    const std::string parameter = BuildOutputActiveParameter(snapshot.channel, identifier.id, identifier.wasActive);
    plan.Add(ControllerCommand::Kind::SetParameter, parameter, parameter,
             "Failed to restore controller output identifier " + identifier.id + " on " + snapshot.channel);
  }
  const std::string outputNet = BuildOutputNetParameter(snapshot);
  plan.Add(ControllerCommand::Kind::SetParameter, outputNet, outputNet,
           "Failed to restore controller output channel " + snapshot.channel);
  return plan;
}

}  // namespace

ManagedControllerSetupResult SetUpManagedControllerSession(IDTrackControllerProtocol& protocol,
                                                           const std::string& dataHostAddress,
                                                           const std::vector<std::string>& localAddresses,
                                                           std::uint16_t dataPort) {
  ManagedControllerSetupResult result;
  // Port 0 is only a request for the system's choice; the controller must be told the port actually bound.
  if (dataPort == 0) {
    result.message = "controller data port is not bound";
    return result;
  }
  if (!protocol.IsCommandInterfaceValid()) {
    result.message = "controller command interface unavailable";
    return result;
  }
  if (!protocol.HasFullAccess()) {
    result.message = "controller command interface has no full access";
    return result;
  }
  // Read before the channel is chosen, but acted on only after the channel is configured.
  const ControllerMeasurementState state = QueryMeasurementState(protocol, result.warnings);
  const std::optional<ChannelChoice> choice = ChooseOutputChannel(protocol, localAddresses, dataPort, result.warnings);
  if (!choice) {
    result.message = "no free DTrack output channel is available";
    return result;
  }

  // startedMeasurement begins false, so a restore sends no stop until EnsureMeasurementRuns sets
  // it.
  ControllerStateSnapshot snapshot{choice->channel, choice->priorSetting, {}, false};
  snapshot.identifiers = QueryOutputIdentifiers(protocol, snapshot.channel, result.warnings);
  // For example, "output net ch02 udp datahost 5000". A reused channel already points here and is
  // left untouched.
  if (!choice->reused && !protocol.SetParameter("output net " + snapshot.channel + " udp " + dataHostAddress + " " +
                                                std::to_string(dataPort))) {
    result.message = "failed to configure controller output channel " + snapshot.channel;
    // Restores even though only queries preceded, writing the prior identifier flags and net text
    // back.
    RestoreAfterSetupFailure(protocol, snapshot, result);
    return result;
  }
  // The || short-circuits: measurement is not started once an identifier step has failed.
  if (!EnableOutputIdentifiers(protocol, snapshot, result) ||
      !EnsureMeasurementRuns(protocol, state, snapshot, result)) {
    RestoreAfterSetupFailure(protocol, snapshot, result);
    return result;
  }

  result.ok = true;
  result.message = "managed controller session active";
  // The channel is copied before the snapshot is moved into the result, which the caller keeps for
  // the later restore.
  result.channel = snapshot.channel;
  result.reusedOutput = choice->reused;
  result.snapshot = std::move(snapshot);
  return result;
}

bool RestoreControllerState(IDTrackControllerProtocol& protocol, const ControllerStateSnapshot& snapshot,
                            std::vector<std::string>* errors) {
  const RestorePlan plan = PlanRestore(snapshot);
  // The whole plan goes out in one call, so a late answer affects how the remaining commands are
  // sent.
  const std::vector<ControllerCommandOutcome> outcomes = protocol.SendInOrder(plan.commands);

  bool restored = true;
  // Marks the restore as failed and records the text only when the caller asked for errors.
  const auto fail = [&](std::string error) {
    restored = false;
    if (errors != nullptr) {
      errors->push_back(std::move(error));
    }
  };
  // After the first unanswered command gets its own failure, later unanswered ones are gathered
  // into one summary. Example: Confirmed, Unanswered, Unanswered, Unsent gives command 2's failure
  // text, then "Controller stopped answering; not confirmed: <3's setting>; not sent: <4's
  // setting>".
  bool answersStopped = false;
  std::string notConfirmed;
  std::string notSent;
  const auto list = [](std::string& settings, const std::string& setting) {
    settings += (settings.empty() ? "" : ", ") + setting;
  };
  for (std::size_t i = 0; i < plan.commands.size(); ++i) {
    // Missing outcomes count as Failed, so a short result cannot hide commands.
    const ControllerCommandOutcome outcome = i < outcomes.size() ? outcomes[i] : ControllerCommandOutcome::Failed;
    const bool unanswered =
        outcome == ControllerCommandOutcome::Unanswered || outcome == ControllerCommandOutcome::Unsent;
    if (outcome == ControllerCommandOutcome::Confirmed) {
      continue;
    }
    if (unanswered && answersStopped) {
      list(outcome == ControllerCommandOutcome::Unsent ? notSent : notConfirmed, plan.settings[i]);
      continue;
    }
    // A Failed outcome still gets its own failure text even after answers stopped.
    answersStopped = answersStopped || unanswered;
    fail(plan.failures[i]);
  }
  if (!notConfirmed.empty() || !notSent.empty()) {
    fail("Controller stopped answering" + (notConfirmed.empty() ? "" : "; not confirmed: " + notConfirmed) +
         (notSent.empty() ? "" : "; not sent: " + notSent));
  }
  return restored;
}

// Restore errors go only into warnings; result.message keeps the text of the setup failure.
void RestoreAfterSetupFailure(IDTrackControllerProtocol& protocol, const ControllerStateSnapshot& snapshot,
                              ManagedControllerSetupResult& result) {
  std::vector<std::string> errors;
  if (!RestoreControllerState(protocol, snapshot, &errors)) {
    result.warnings.push_back("Failed to restore controller state after setup failure");
  }
  result.warnings.insert(result.warnings.end(), errors.begin(), errors.end());
}

ControllerMeasurementState ParseMeasurementState(std::string_view answer) {
  // Trimmed and lowercased first, so " MEA " parses as Mea; any unlisted word gives Unknown.
  const std::string state = contracts::ToLowerAscii(TrimWhitespace(answer));
  if (state == "none") {
    return ControllerMeasurementState::None;
  }
  if (state == "mea") {
    return ControllerMeasurementState::Mea;
  }
  if (state == "cal") {
    return ControllerMeasurementState::Cal;
  }
  if (state == "wait") {
    return ControllerMeasurementState::Wait;
  }
  if (state == "err") {
    return ControllerMeasurementState::Err;
  }
  return ControllerMeasurementState::Unknown;
}

// Blank or "none" gives None with raw set to "none". A three-word "kind host port" text gives its
// parts, so "UDP host 5000" becomes Udp, host, 5000. Anything else, such as "udp host", is Other
// and keeps its raw text so the restore writes it back unchanged.
ControllerOutputNet ParseOutputNet(std::string_view answer) {
  const std::string raw = TrimWhitespace(answer);
  if (raw.empty() || EqualsIgnoreCase(raw, "none")) {
    return ControllerOutputNet{ControllerOutputNetKind::None, "", 0, "none"};
  }
  const std::vector<std::string> words = SplitWords(raw);
  if (words.size() == 3) {
    const std::optional<ControllerOutputNetKind> kind = DestinationKindOf(words[0]);
    const std::optional<std::uint16_t> port = ParsePort(words[2]);
    if (kind && port) {
      return ControllerOutputNet{*kind, words[1], *port, raw};
    }
  }
  return ControllerOutputNet{ControllerOutputNetKind::Other, "", 0, raw};
}

// ("ch02", "6d", true) gives "output active ch02 6d yes".
std::string BuildOutputActiveParameter(const std::string& channel, const std::string& identifier, bool active) {
  return "output active " + channel + " " + identifier + " " + (active ? "yes" : "no");
}

// Appends the raw prior setting, for example "output net ch02 none".
std::string BuildOutputNetParameter(const ControllerStateSnapshot& snapshot) {
  return "output net " + snapshot.channel + " " + snapshot.originalOutputNet;
}

// Both sides are lowercased as ASCII copies, so only ASCII letters compare without case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return contracts::ToLowerAscii(std::string(a)) == contracts::ToLowerAscii(std::string(b));
}

bool ContainsIgnoreCase(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return EqualsIgnoreCase(entry, text); });
}

}  // namespace nuvesta::distributed::dtrack_publisher
