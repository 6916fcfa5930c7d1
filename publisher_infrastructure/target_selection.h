#pragma once

#include <iostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "publisher_infrastructure/startup_target.h"

namespace nuvesta::distributed::publisher_infrastructure {

// Every line of the wrapper protocol on standard output begins with this marker.
inline constexpr const char* kStartupMarker = "@@NUVESTA_STARTUP@@";

// Compact JSON with keys in ascending order and UTF-8 written raw; control characters are escaped, so
// the text never holds a line feed.
std::string WriteCompactStartupJson(const Json::Value& value);

// Writes the marker, the value's compact text and a line feed as one write under the console mutex,
// then flushes. The one writer of marker lines.
void WriteStartupMarker(const Json::Value& value, std::ostream& output = std::cout);

// The "selection-resolved" message that the mains report once their target is in use.
Json::Value MakeSelectionResolvedMessage(const SelectedTarget& target);

// The console menu: entry 0 is the local server, entries 1..N the discovered servers. Asks until a
// usable line arrives; fails with std::runtime_error "No startup selection received from stdin" when
// the input ends, a read fails, or a stop signal arrives.
SelectedTarget PromptConsoleTargetSelection(const StartupLabels& labels, const std::vector<LanTarget>& targets,
                                            const std::string& localUrl, std::istream& input = std::cin,
                                            std::ostream& output = std::cout);

// The wrapper dialogue: one "selection-request" line, then a "selection-error" line per unusable answer.
// Fails with std::runtime_error "No startup selection received from wrapper stdin" as the console does.
SelectedTarget RunWrapperTargetSelection(const StartupLabels& labels, const std::vector<LanTarget>& targets,
                                         const std::string& localUrl, std::istream& input = std::cin,
                                         std::ostream& output = std::cout);

}  // namespace nuvesta::distributed::publisher_infrastructure
