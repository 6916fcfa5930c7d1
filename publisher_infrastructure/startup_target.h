#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuvesta::distributed::publisher_infrastructure {

enum class TargetMode : std::int32_t {
  SelfHost = 0,
  Remote = 1,
};

// The server that start-up chose.
struct SelectedTarget {
  TargetMode mode = TargetMode::SelfHost;
  std::string targetUrl;
  // 0: the local server; i >= 1: the i-th discovered server; -1: the server-URL option.
  std::int32_t selectionIndex = 0;

  bool operator==(const SelectedTarget&) const = default;
};

// What a program hands to start-up target resolution.
struct StartupTargetOptions {
  std::string bindHost;
  std::uint16_t port = 0;
  std::string serverUrl;
  bool selfHost = false;
  // A wrapper process drives the selection over standard input and output.
  bool startupHandshake = false;
  // Never ask.
  bool nonInteractive = false;
};

struct StartupLabels {
  std::string applicationLabel;
  std::string localChoiceLabel;
};

// One healthy server found on the network.
struct LanTarget {
  std::string key;  // the server's heartbeat instance id
  std::string displayName;
  std::string targetUrl;

  bool operator==(const LanTarget&) const = default;
};

// "self-host" or "remote".
std::string TargetModeText(TargetMode mode);

// Index 0 is the local server, index i the i-th entry of the discovered list (counted from 1).
// An index outside 0..targets.size() fails with std::out_of_range.
SelectedTarget MakeSelectedTarget(std::int32_t index, const std::vector<LanTarget>& targets,
                                  const std::string& localUrl);

}  // namespace nuvesta::distributed::publisher_infrastructure
