#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "dtrack_publisher/dtrack_console.h"
#include "dtrack_publisher/dtrack_line_pacer.h"
#include "tests/support/subprocess_runner.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;

TEST(DTrackLinePacerTest, OneLinePerIntervalTheFirstAtOnceTheLatestAfterwardsWithTheCountLeftOut) {
  std::vector<std::string> written;
  const DTrackLinePacer::Sink sink = [&](const std::string& text) { written.push_back(text); };
  const DTrackLinePacer::TimePoint start;
  DTrackLinePacer pacer;

  pacer.Offer("A", start, sink);
  pacer.Offer("B", start + 100ms, sink);
  pacer.Offer("C", start + 200ms, sink);
  pacer.Flush(start + 999ms, sink);
  EXPECT_EQ(written, (std::vector<std::string>{"A"}));

  pacer.Flush(start + 1000ms, sink);
  EXPECT_EQ(written, (std::vector<std::string>{"A", "C (1 earlier line(s) left out)"}));
  pacer.Flush(start + 5000ms, sink);  // nothing held
  EXPECT_EQ(written.size(), 2u);

  // After a quiet interval a new line goes out at once, and replaces one still held.
  pacer.Offer("D", start + 1500ms, sink);
  pacer.Offer("E", start + 2000ms, sink);
  EXPECT_EQ(written, (std::vector<std::string>{"A", "C (1 earlier line(s) left out)", "E (1 earlier line(s) left out)"}));
  pacer.Offer("F", start + 4000ms, sink);
  EXPECT_EQ(written.back(), "F");

  // The stop writes a held line at once.
  pacer.Offer("G", start + 4001ms, sink);
  pacer.FlushNow(sink);
  EXPECT_EQ(written.back(), "G");
}

// Standard output becomes a pipe that nobody reads, in a child process of its own.
TEST(DTrackConsoleStreamTest, ANeverReadStandardOutputNeitherBlocksNorGrowsAndGetsTheCountOnceRead) {
  const test_support::SubprocessResult result = test_support::RunFunction(
      [] {
        std::array<int, 2> ends{};
        if (pipe2(ends.data(), O_CLOEXEC) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
          return 2;
        }
        DTrackConsoleStream& output = DTrackStandardOutput();
        const std::string line(100, 'x');
        for (int i = 0; i < 5000; ++i) {  // 500 KB against a 64 KiB pipe and the backlog
          output.WriteLine(line);
        }
        if (output.BacklogBytes() > kDTrackConsoleBacklogBytes || output.LeftOutLines() == 0) {
          return 3;
        }
        // Once the reader reads again, the backlog and then the count of lines left out go out.
        std::string read;
        std::array<char, 65536> buffer{};
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read.find("left out") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
          const ssize_t count = ::read(ends[0], buffer.data(), buffer.size());
          if (count <= 0) {
            return 4;
          }
          read.append(buffer.data(), static_cast<std::size_t>(count));
          output.Drain();
        }
        const std::string notice =
            "DTrack console: " + std::to_string(output.LeftOutLines()) + " line(s) left out while the stream was not read\n";
        return read.ends_with(notice) && read.starts_with(line + "\n") ? 0 : 5;
      },
      {}, 30s);
  EXPECT_EQ(result.exitCode, 0) << "2: no pipe; 3: not bounded; 4: read failed; 5: wrong output\n"
                                << result.standardError;
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
