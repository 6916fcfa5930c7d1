/*
 * Tests Log and the log level: which levels pass the filter, one timestamped line per call even
 * when the message has line breaks, and no interleaving when many threads write at once. Output is
 * read by capturing stderr and splitting it into lines. A 24-character UTC timestamp is expected
 * at the start of every line. The fixture resets the level to Info after each test, because the
 * level is global.
 */
#include "web/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace web = nuvesta::distributed::web;

namespace {

// getline drops each '\n', so a trailing newline yields no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// "2024-05-01T12:34:56.789Z": the UTC time that opens every line.
bool IsUtcTimestamp(std::string_view text) {
  // Each 'd' must be a digit and every other character must match exactly; the 24 characters are
  // why the tests take substr(0, 24).
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) {
    return false;
  }
  for (std::size_t index = 0; index < kShape.size(); ++index) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[index])) != 0;
    if (kShape[index] == 'd' ? !digit : text[index] != kShape[index]) {
      return false;
    }
  }
  return true;
}

class LoggerTest : public testing::Test {
 protected:
  ~LoggerTest() override { web::SetLogLevel(web::LogLevel::Info); }
};

TEST_F(LoggerTest, TheLevelThatProgramsSetOnStartUpKeepsWarningsAndAbove) {
  // The test expects 3 to mean Warn, so Trace, Debug and Info are dropped.
  web::SetLogLevel(static_cast<web::LogLevel>(3));
  testing::internal::CaptureStderr();

  web::Log(web::LogLevel::Trace, "trace line");
  web::Log(web::LogLevel::Debug, "debug line");
  web::Log(web::LogLevel::Info, "info line");
  web::Log(web::LogLevel::Warn, "warn line");
  web::Log(web::LogLevel::Error, "error line");
  web::Log(web::LogLevel::Fatal, "fatal line");

  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(web::GetLogLevel(), web::LogLevel::Warn);
  EXPECT_FALSE(web::IsLogEnabled(web::LogLevel::Info));
  EXPECT_THAT(Lines(written), testing::ElementsAre(testing::EndsWith(" WARN warn line"),
                                                   testing::EndsWith(" ERROR error line"),
                                                   testing::EndsWith(" FATAL fatal line")));
}

TEST_F(LoggerTest, WritesOneTimestampedLinePerCallEvenWhenTheMessageHoldsLineBreaks) {
  testing::internal::CaptureStderr();

  web::Log(web::LogLevel::Info, "first\nsecond\r\nthird");

  const std::string written = testing::internal::GetCapturedStderr();
  ASSERT_EQ(Lines(written).size(), 1U) << written;
  EXPECT_TRUE(IsUtcTimestamp(written.substr(0, 24))) << written;
  // Each "\n" in the message becomes a space and "\r\n" becomes two, giving "first second  third"
  // after the level.
  EXPECT_EQ(written.substr(24), " INFO first second  third\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  testing::internal::CaptureStderr();

  std::vector<std::thread> writers;
  for (int writer = 0; writer < kThreads; ++writer) {
    writers.emplace_back([writer] {
      for (int line = 0; line < kLinesPerThread; ++line) {
        // Each message is unique and ends in 100 'x's, so a line torn by another writer shows up.
        web::Log(web::LogLevel::Warn, "writer " + std::to_string(writer) + " line " + std::to_string(line) +
                                          std::string(100, 'x'));
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }

  const auto lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (const auto& line : lines) {
    EXPECT_TRUE(IsUtcTimestamp(line.substr(0, 24))) << line;
    EXPECT_EQ(line.substr(24, 13), " WARN writer ") << line;
    // " WARN writer " takes offsets 24 to 36 and the writer index 0 to 7 is one digit at 37, so "
    // line " starts at 38.
    EXPECT_EQ(line.find(" line "), 38U) << line;
    EXPECT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
    // The first 'x' sitting exactly 100 from the end means no other message was spliced into this
    // line.
    EXPECT_EQ(line.find('x'), line.size() - 100) << line;
  }
}

}  // namespace
