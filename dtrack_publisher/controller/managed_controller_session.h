#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {

// One command of a restore: the measurement's stop, or a parameter to set ("output net ch01 none").
struct ControllerCommand {
  enum class Kind { StopMeasurement, SetParameter };
  Kind kind = Kind::SetParameter;
  std::string parameter;  // for SetParameter

  friend bool operator==(const ControllerCommand&, const ControllerCommand&) = default;
};

enum class ControllerCommandOutcome {
  Confirmed,   // the controller answered that it did it
  Failed,      // the controller refused it, or it could not be sent
  Unanswered,  // the controller did not answer in time: it may have it, but did not confirm it
  Unsent,      // as Unanswered, but it never went out: its connect timed out, or the connection could not take it
};

// The commands a managed session sends to a DTrack2 controller. Every operation reports failure in its result.
class IDTrackControllerProtocol {
 public:
  virtual ~IDTrackControllerProtocol() = default;

  // The command channel to the controller is open.
  virtual bool IsCommandInterfaceValid() = 0;
  // This client holds full access to the controller.
  virtual bool HasFullAccess() = 0;
  // Reads the parameter "category name" into value.
  virtual bool GetParameter(const std::string& category, const std::string& name, std::string& value) = 0;
  // Sets a parameter given as "category name value".
  virtual bool SetParameter(const std::string& text) = 0;
  virtual bool StartMeasurement() = 0;
  virtual bool StopMeasurement() = 0;
  // Sends every command, in this order, whatever became of the ones before it, and tells how each ended. A
  // controller whose answer is late does not hold back the commands after it: they still reach it.
  virtual std::vector<ControllerCommandOutcome> SendInOrder(const std::vector<ControllerCommand>& commands) = 0;
};

enum class ControllerMeasurementState : std::int32_t { None = 0, Mea = 1, Cal = 2, Wait = 3, Err = 4, Unknown = 5 };

enum class ControllerOutputNetKind : std::int32_t { None = 0, Udp = 1, Multicast = 2, Other = 3 };

// A channel's "output net" setting as the controller reported it.
struct ControllerOutputNet {
  ControllerOutputNetKind kind = ControllerOutputNetKind::None;
  std::string host;
  std::uint16_t port = 0;
  std::string raw;  // the trimmed answer ("none" for an empty one), written back on restore

  friend bool operator==(const ControllerOutputNet&, const ControllerOutputNet&) = default;
};

struct ControllerOutputIdentifier {
  std::string id;
  bool wasActive = false;

  friend bool operator==(const ControllerOutputIdentifier&, const ControllerOutputIdentifier&) = default;
};

// What a managed session changed on the controller, and so must undo.
struct ControllerStateSnapshot {
  std::string channel;            // "ch01" … "ch08"
  std::string originalOutputNet;  // the channel's output setting before the set-up
  std::vector<ControllerOutputIdentifier> identifiers;  // in the order queried
  bool startedMeasurement = false;

  friend bool operator==(const ControllerStateSnapshot&, const ControllerStateSnapshot&) = default;
};

struct ManagedControllerSetupResult {
  bool ok = false;
  std::string message;
  std::string channel;
  bool reusedOutput = false;
  bool startedMeasurement = false;
  std::optional<ControllerStateSnapshot> snapshot;  // present exactly when ok
  std::vector<std::string> warnings;                // in the order raised
};

// Scanned in this order for a channel to use.
inline constexpr std::array<std::string_view, 8> kControllerOutputChannels = {"ch01", "ch02", "ch03", "ch04",
                                                                              "ch05", "ch06", "ch07", "ch08"};
// Queried and switched on in this order. The inertial bodies, measurement tools and references ("6di", "6dmt2",
// "6dmtr") may fail to switch on: a controller without them still serves the other families.
inline constexpr std::array<std::string_view, 7> kManagedOutputIdentifiers = {"fr",   "6d",  "6dcal", "6df2",
                                                                              "6di", "6dmt2", "6dmtr"};
inline constexpr std::array<std::string_view, 3> kOptionalOutputIdentifiers = {"6di", "6dmt2", "6dmtr"};

// Takes an output channel of the controller so that it sends its measurement frames by UDP to
// dataHostAddress:dataPort, switches the needed output identifiers on and starts the measurement if none runs.
// An output that already sends to one of localAddresses (compared ignoring case) on dataPort is reused.
// dataPort is the data socket's bound port; 0 fails before anything is changed. A failure after a change
// undoes what was changed and reports restore problems as warnings.
ManagedControllerSetupResult SetUpManagedControllerSession(IDTrackControllerProtocol& protocol,
                                                           const std::string& dataHostAddress,
                                                           const std::vector<std::string>& localAddresses,
                                                           std::uint16_t dataPort);

// Puts back everything the snapshot records, going on after each failure: stops a measurement the set-up
// started, writes every identifier's earlier state and the channel's earlier output setting, in this order, all
// through one SendInOrder. True when the controller confirmed all of it; each failure's text is appended to errors
// when given. Past the first command the controller did not answer, the ones it did not answer either are named
// in one last error instead: "Controller stopped answering", then "; not confirmed: " and the settings (such as
// "output net ch01 none", separated by ", ") of those that went out but may not have been made, then "; not sent: "
// and the settings of those that never went out.
bool RestoreControllerState(IDTrackControllerProtocol& protocol, const ControllerStateSnapshot& snapshot,
                            std::vector<std::string>* errors);

// The set-up's undo after a failure half-way: restores what the snapshot holds so far and adds the restore
// problems to the result's warnings.
void RestoreAfterSetupFailure(IDTrackControllerProtocol& protocol, const ControllerStateSnapshot& snapshot,
                              ManagedControllerSetupResult& result);

ControllerMeasurementState ParseMeasurementState(std::string_view answer);
ControllerOutputNet ParseOutputNet(std::string_view answer);

// "output active <channel> <id> yes|no".
std::string BuildOutputActiveParameter(const std::string& channel, const std::string& identifier, bool active);
// "output net <channel> <the original setting>".
std::string BuildOutputNetParameter(const ControllerStateSnapshot& snapshot);

// ASCII letters compared without case; every other byte exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool ContainsIgnoreCase(const std::vector<std::string>& list, std::string_view text);

}  // namespace nuvesta::distributed::dtrack_publisher
