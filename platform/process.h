#pragma once

#include <string>
#include <string_view>

namespace nuvesta::distributed::platform {

// Whether a process whose executable file name equals name, ignoring ASCII case, runs on this machine. The name
// is the base name of the process's executable, or its command name when that cannot be read (the kernel cuts
// command names to 15 characters). Processes that end or deny access while they are looked at are passed over.
bool IsProcessRunning(std::string_view name);

// Starts the program at path detached from this process: in a session of its own, not our child, in the path's
// parent folder, with no arguments, standard input, output and error on /dev/null and no other descriptor of
// ours. True once the program runs; otherwise false with the failing step's text in error, for example
// "exec failed with error 13 (Permission denied)". Nothing is waited for but the start.
bool LaunchDetachedProcess(const std::string& path, std::string& error);

}  // namespace nuvesta::distributed::platform
