#include "publisher_infrastructure/startup_target.h"

#include <stdexcept>

namespace nuvesta::distributed::publisher_infrastructure {

std::string TargetModeText(TargetMode mode) { return mode == TargetMode::Remote ? "remote" : "self-host"; }

SelectedTarget MakeSelectedTarget(std::int32_t index, const std::vector<LanTarget>& targets,
                                  const std::string& localUrl) {
  if (index == 0) {
    return {TargetMode::SelfHost, localUrl, 0};
  }
  if (index < 0 || static_cast<std::size_t>(index) > targets.size()) {
    throw std::out_of_range("selection index " + std::to_string(index) + " is outside 0.." +
                            std::to_string(targets.size()));
  }
  return {TargetMode::Remote, targets[static_cast<std::size_t>(index) - 1].targetUrl, index};
}

}  // namespace nuvesta::distributed::publisher_infrastructure
