/*
 * Writes log lines to standard error, each tagged with a UTC time and a level, and drops any line
 * below a process-wide minimum level held in an atomic. Log builds the whole line before taking
 * the mutex, so lines from different threads never interleave.
 */
#include "web/logger.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace nuvesta::distributed::web {
namespace {

std::atomic<LogLevel> minimumLevel{LogLevel::Info};
std::mutex writeMutex;

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Fatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

// Seconds and milliseconds come from the same time point. A moment 57 ms past a whole second ends
// in ".057Z". gmtime_r fills a caller-owned tm, so concurrent callers do not share a static
// result.
std::string UtcTimeWithMilliseconds() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::array<char, 8> fraction{};
  std::snprintf(fraction.data(), fraction.size(), ".%03dZ", static_cast<int>(milliseconds));
  return std::string(text.data(), length) + fraction.data();
}

}  // namespace

void SetLogLevel(LogLevel level) { minimumLevel.store(level); }

LogLevel GetLogLevel() { return minimumLevel.load(); }

// Compares the underlying numbers. With the minimum at Info (2), Warn (3) passes and Debug (1) is
// dropped.
bool IsLogEnabled(LogLevel level) { return static_cast<int>(level) >= static_cast<int>(minimumLevel.load()); }

void Log(LogLevel level, std::string_view message) {
  if (!IsLogEnabled(level)) {
    return;
  }
  std::string line = UtcTimeWithMilliseconds();
  line += ' ';
  line += LevelName(level);
  line += ' ';
  for (const char character : message) {
    line += (character == '\n' || character == '\r') ? ' ' : character;
  }
  line += '\n';
  // The lock covers only the write and the flush. The flush pushes each line out at once, even
  // when standard error is buffered.
  const std::lock_guard lock(writeMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nuvesta::distributed::web
