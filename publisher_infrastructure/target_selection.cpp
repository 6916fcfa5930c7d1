#include "publisher_infrastructure/target_selection.h"

#include <functional>
#include <optional>
#include <stdexcept>

#include "contracts/json_helpers.h"
#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "publisher_infrastructure/stop_signal.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

std::int32_t HighestIndex(const std::vector<LanTarget>& targets) { return static_cast<std::int32_t>(targets.size()); }

std::string InvalidSelectionText(std::int32_t highest) {
  return "Invalid selection. Enter a number between 0 and " + std::to_string(highest) + ".";
}

// Reads lines until one holds an index in 0..highest, answering each unusable one with reportInvalid.
std::int32_t ReadSelection(std::istream& input, std::int32_t highest, const char* noSelectionMessage,
                           const std::function<void()>& reportInvalid) {
  while (true) {
    const std::optional<std::string> line = ReadAnswerLine(input);
    if (!line) {
      if (IsStopRequested()) {
        throw StartupStopped();
      }
      throw std::runtime_error(noSelectionMessage);
    }
    if (const std::optional<std::int32_t> index = ParseSelectionIndex(*line, highest)) {
      return *index;
    }
    reportInvalid();
  }
}

std::string ConsoleMenuText(const StartupLabels& labels, const std::vector<LanTarget>& targets,
                            const std::string& localUrl) {
  std::string text = "Available server targets for " + labels.applicationLabel + ":\n";
  text += "  0. " + labels.localChoiceLabel + " at " + localUrl + "\n";
  if (targets.empty()) {
    text += "  (no healthy LAN servers discovered during startup scan)\n";
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Names and URLs come from other machines' heartbeats: they must not forge menu lines.
    text += "  " + std::to_string(i + 1) + ". " + EscapeControlCharacters(targets[i].displayName) +
            " | target=" + EscapeControlCharacters(targets[i].targetUrl) + "\n";
  }
  return text;
}

std::string PromptText(std::int32_t highest) { return "Select target [0-" + std::to_string(highest) + "]: "; }

Json::Value SelectionRequest(const StartupLabels& labels, const std::vector<LanTarget>& targets,
                             const std::string& localUrl) {
  Json::Value choices(Json::arrayValue);
  Json::Value local(Json::objectValue);
  local["index"] = 0;
  local["mode"] = TargetModeText(TargetMode::SelfHost);
  local["label"] = labels.localChoiceLabel;
  local["targetUrl"] = localUrl;
  choices.append(local);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Json::Value choice(Json::objectValue);
    choice["index"] = static_cast<Json::Int>(i + 1);
    choice["mode"] = TargetModeText(TargetMode::Remote);
    choice["label"] = targets[i].displayName + " | target=" + targets[i].targetUrl;
    choice["targetUrl"] = targets[i].targetUrl;
    choices.append(choice);
  }
  Json::Value request(Json::objectValue);
  request["kind"] = "selection-request";
  request["applicationLabel"] = labels.applicationLabel;
  request["localTargetUrl"] = localUrl;
  request["maxSelection"] = static_cast<Json::Int>(HighestIndex(targets));
  request["choices"] = choices;
  return request;
}

Json::Value SelectionError(std::int32_t highest) {
  Json::Value error(Json::objectValue);
  error["kind"] = "selection-error";
  error["message"] = InvalidSelectionText(highest);
  return error;
}

}  // namespace

std::string WriteCompactStartupJson(const Json::Value& value) { return contracts::WriteJson(value); }

void WriteStartupMarker(const Json::Value& value, std::ostream& output) {
  WriteConsoleText(output, kStartupMarker + WriteCompactStartupJson(value) + "\n");
}

Json::Value MakeSelectionResolvedMessage(const SelectedTarget& target) {
  Json::Value message(Json::objectValue);
  message["kind"] = "selection-resolved";
  message["mode"] = TargetModeText(target.mode);
  message["targetUrl"] = target.targetUrl;
  message["selectionIndex"] = static_cast<Json::Int>(target.selectionIndex);
  return message;
}

SelectedTarget PromptConsoleTargetSelection(const StartupLabels& labels, const std::vector<LanTarget>& targets,
                                            const std::string& localUrl, std::istream& input,
                                            std::ostream& output) {
  const std::int32_t highest = HighestIndex(targets);
  WriteConsoleText(output, ConsoleMenuText(labels, targets, localUrl) + PromptText(highest));
  const std::int32_t index = ReadSelection(input, highest, "No startup selection received from stdin", [&] {
    WriteConsoleText(output, InvalidSelectionText(highest) + "\n" + PromptText(highest));
  });
  return MakeSelectedTarget(index, targets, localUrl);
}

SelectedTarget RunWrapperTargetSelection(const StartupLabels& labels, const std::vector<LanTarget>& targets,
                                         const std::string& localUrl, std::istream& input,
                                         std::ostream& output) {
  const std::int32_t highest = HighestIndex(targets);
  WriteStartupMarker(SelectionRequest(labels, targets, localUrl), output);
  const std::int32_t index = ReadSelection(input, highest, "No startup selection received from wrapper stdin",
                                           [&] { WriteStartupMarker(SelectionError(highest), output); });
  return MakeSelectedTarget(index, targets, localUrl);
}

}  // namespace nuvesta::distributed::publisher_infrastructure
