#pragma once

#include <string_view>

namespace nuvesta::distributed::web {

// Severity of a log line; the numbers are the levels that the programs pass on start-up (3: warnings).
enum class LogLevel : int {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
  Fatal = 5,
};

// Lines below this level are dropped; Info until a program sets it. Safe from any thread.
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
bool IsLogEnabled(LogLevel level);

// Writes one line to standard error: UTC time, level and message. Line breaks inside the message
// become spaces, so that every call stays one line. Safe from any thread.
void Log(LogLevel level, std::string_view message);

}  // namespace nuvesta::distributed::web
