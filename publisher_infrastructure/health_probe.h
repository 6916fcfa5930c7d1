#pragma once

#include <cstdint>
#include <string>

namespace nuvesta::distributed::publisher_infrastructure {

// Asks the server at the base URL for "/health" until it answers 200 or the budget is spent: true as
// soon as it does, false otherwise (a refused or unusable URL included). Each try waits at most 400 ms,
// and a failed try is followed by a 50 ms pause; a budget under 1 ms sends nothing. A stop signal ends the
// probe after the try under way, unhealthy.
bool ProbeServerHealth(const std::string& baseUrl, std::int64_t budgetMs);

}  // namespace nuvesta::distributed::publisher_infrastructure
