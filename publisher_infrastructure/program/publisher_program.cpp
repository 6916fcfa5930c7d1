#include "publisher_infrastructure/program/publisher_program.h"

#include "web/logger.h"

namespace nuvesta::distributed::publisher_infrastructure {

void WriteSelectionResolvedMarker(bool enabled, const SelectedTarget& target) {
  if (enabled) {
    WriteStartupMarker(MakeSelectionResolvedMessage(target));
  }
}

void SetProgramLogLevel() { web::SetLogLevel(web::LogLevel::Warn); }

}  // namespace nuvesta::distributed::publisher_infrastructure
