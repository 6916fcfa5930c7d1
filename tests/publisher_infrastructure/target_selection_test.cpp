/*
 * These tests cover the startup dialogue in which a publisher chooses between spawning a local
 * server, which is always choice 0, and one of the discovered LAN servers, numbered from 1.
 * Console mode prints a menu and re-prompts after each bad answer. Wrapper mode writes one JSON
 * line per message, each after a fixed marker, and reads plain numbers back. Both dialogue
 * functions share one signature, so RunDialogue can drive either over string streams and reduce
 * the result, or a runtime_error, to text. Further tests check that marker lines stay whole under
 * concurrent writers, how indexes map to targets, and how control characters are escaped.
 */
#include "publisher_infrastructure/target_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contracts/json_helpers.h"
#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/startup_target.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

const StartupLabels kLabels{"Vive publisher", "Spawn local server"};
const std::string kLocalUrl = "http://127.0.0.1:8080";
const std::vector<LanTarget> kNoTargets;
const std::vector<LanTarget> kTwoTargets{{"id-a", "Lab A", "http://10.0.0.5:8080"},
                                        {"id-b", "Lab B", "http://10.0.0.6:9000"}};

// What a dialogue wrote, and what it returned or the message it failed with.
struct Outcome {
  std::string output;
  // Holds either Describe's text or "runtime_error: " followed by the exception message.
  std::string result;
};

std::string Describe(const SelectedTarget& target) {
  return TargetModeText(target.mode) + " " + target.targetUrl + " #" + std::to_string(target.selectionIndex);
}

template <typename Dialogue>
Outcome RunDialogue(Dialogue dialogue, const std::vector<LanTarget>& targets, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  Outcome outcome;
  try {
    outcome.result = Describe(dialogue(kLabels, targets, kLocalUrl, in, out));
  } catch (const std::runtime_error& error) {
    outcome.result = std::string("runtime_error: ") + error.what();
  }
  outcome.output = out.str();
  return outcome;
}

// The upper bound of the prompt's range equals the number of discovered targets, so with none it
// reads [0-0] and an explanatory line replaces the list.
const std::string kConsoleMenuWithoutTargets =
    "Available server targets for Vive publisher:\n"
    "  0. Spawn local server at http://127.0.0.1:8080\n"
    "  (no healthy LAN servers discovered during startup scan)\n"
    "Select target [0-0]: ";
const std::string kConsoleMenuWithTwoTargets =
    "Available server targets for Vive publisher:\n"
    "  0. Spawn local server at http://127.0.0.1:8080\n"
    "  1. Lab A | target=http://10.0.0.5:8080\n"
    "  2. Lab B | target=http://10.0.0.6:9000\n"
    "Select target [0-2]: ";
// A bad answer prints the error and then repeats only the prompt, not the menu.
const std::string kInvalidTwo = "Invalid selection. Enter a number between 0 and 2.\nSelect target [0-2]: ";

// The expected keys are in alphabetical order and are compared as exact text, so the writer must
// emit them in that order on one line.
const std::string kRequestWithoutTargets =
    R"(@@NUVESTA_STARTUP@@{"applicationLabel":"Vive publisher","choices":[{"index":0,"label":"Spawn local server",)"
    R"("mode":"self-host","targetUrl":"http://127.0.0.1:8080"}],"kind":"selection-request",)"
    R"("localTargetUrl":"http://127.0.0.1:8080","maxSelection":0})"
    "\n";
const std::string kRequestWithTwoTargets =
    R"(@@NUVESTA_STARTUP@@{"applicationLabel":"Vive publisher","choices":[{"index":0,"label":"Spawn local server",)"
    R"("mode":"self-host","targetUrl":"http://127.0.0.1:8080"},)"
    R"({"index":1,"label":"Lab A | target=http://10.0.0.5:8080","mode":"remote","targetUrl":"http://10.0.0.5:8080"},)"
    R"({"index":2,"label":"Lab B | target=http://10.0.0.6:9000","mode":"remote","targetUrl":"http://10.0.0.6:9000"}],)"
    R"("kind":"selection-request","localTargetUrl":"http://127.0.0.1:8080","maxSelection":2})"
    "\n";
// In wrapper mode, each refused answer produces one selection-error line and the request is not
// sent again.
const std::string kErrorTwo =
    R"(@@NUVESTA_STARTUP@@{"kind":"selection-error","message":"Invalid selection. Enter a number between 0 and 2."})"
    "\n";
const std::string kErrorZero =
    R"(@@NUVESTA_STARTUP@@{"kind":"selection-error","message":"Invalid selection. Enter a number between 0 and 0."})"
    "\n";

TEST(TargetSelection, ConsoleAndWrapperDialoguesOverInjectedStreams) {
  struct Case {
    const char* name;
    bool wrapper;
    const std::vector<LanTarget>* targets;
    std::string input;
    std::string output;
    std::string result;
  };
  // Leading and trailing spaces and a trailing carriage return are trimmed, and a last line
  // without a line feed still counts. An empty line, "x", "-1" and "0.0" are all refused. End of
  // input throws, with a message that differs between console and wrapper mode.
  const Case cases[] = {
      {"console, no servers, local chosen", false, &kNoTargets, "0\n", kConsoleMenuWithoutTargets,
       "self-host http://127.0.0.1:8080 #0"},
      {"console, carriage return trimmed", false, &kTwoTargets, "0\r\n", kConsoleMenuWithTwoTargets,
       "self-host http://127.0.0.1:8080 #0"},
      {"console, second server", false, &kTwoTargets, " 2 \n", kConsoleMenuWithTwoTargets,
       "remote http://10.0.0.6:9000 #2"},
      {"console, last line without line feed", false, &kTwoTargets, "1", kConsoleMenuWithTwoTargets,
       "remote http://10.0.0.5:8080 #1"},
      {"console, out of range then empty then valid", false, &kTwoTargets, "5\n\n1\n",
       kConsoleMenuWithTwoTargets + kInvalidTwo + kInvalidTwo, "remote http://10.0.0.5:8080 #1"},
      {"console, input ends", false, &kTwoTargets, "", kConsoleMenuWithTwoTargets,
       "runtime_error: No startup selection received from stdin"},
      {"console, input ends after a bad answer", false, &kTwoTargets, "x\n", kConsoleMenuWithTwoTargets + kInvalidTwo,
       "runtime_error: No startup selection received from stdin"},
      {"wrapper, no servers, local chosen", true, &kNoTargets, "0\n", kRequestWithoutTargets,
       "self-host http://127.0.0.1:8080 #0"},
      {"wrapper, second server", true, &kTwoTargets, "2\r\n", kRequestWithTwoTargets,
       "remote http://10.0.0.6:9000 #2"},
      {"wrapper, out of range answered with one error", true, &kTwoTargets, "5\n1\n",
       kRequestWithTwoTargets + kErrorTwo, "remote http://10.0.0.5:8080 #1"},
      {"wrapper, negative and decimal answers", true, &kNoTargets, "-1\n0.0\n0\n",
       kRequestWithoutTargets + kErrorZero + kErrorZero, "self-host http://127.0.0.1:8080 #0"},
      {"wrapper closes its output", true, &kTwoTargets, "", kRequestWithTwoTargets,
       "runtime_error: No startup selection received from wrapper stdin"},
  };
  for (const Case& c : cases) {
    // The flag picks which dialogue function runs against the same case data.
    const Outcome outcome = c.wrapper ? RunDialogue(RunWrapperTargetSelection, *c.targets, c.input)
                                      : RunDialogue(PromptConsoleTargetSelection, *c.targets, c.input);
    EXPECT_EQ(outcome.output, c.output) << c.name;
    EXPECT_EQ(outcome.result, c.result) << c.name;
  }
}

TEST(TargetSelection, ConsoleEscapesControlCharactersThatAPeerChose) {
  // The label carries a line feed and an escape character. Printed raw, the line feed would show
  // its text as a separate menu entry.
  const std::vector<LanTarget> forged{{"id", "Lab\n  2. Fake | target=http://evil:1\x1b[2J", "http://10.0.0.5:8080"}};
  const Outcome outcome = RunDialogue(PromptConsoleTargetSelection, forged, "1\n");
  // Control characters are written as \x0a and \x1b, so the label stays on entry 1's line,
  // followed by the real target URL.
  EXPECT_THAT(outcome.output, ::testing::HasSubstr("  1. Lab\\x0a  2. Fake | target=http://evil:1\\x1b[2J"
                                                   " | target=http://10.0.0.5:8080\n"));
  // Choosing 1 still selects the real URL, not the one written inside the label.
  EXPECT_EQ(outcome.result, "remote http://10.0.0.5:8080 #1");
}

TEST(TargetSelection, WrapperLinesCarryTheTrueTextAsOneLineOfJson) {
  const std::vector<LanTarget> named{{"id", "Caf\xC3\xA9\nLab", "http://10.0.0.5:8080"}};
  const Outcome outcome = RunDialogue(RunWrapperTargetSelection, named, "1\n");
  // The only line feed is the final one, because the label's line feed is escaped inside the JSON
  // string.
  ASSERT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << outcome.output;
  EXPECT_THAT(outcome.output, ::testing::HasSubstr(R"("label":"Caf)" "\xC3\xA9" R"(\nLab | target=)"));
  // 19 is the length of "@@NUVESTA_STARTUP@@", so the substring is the JSON object alone.
  const Json::Value request = contracts::ParseJsonObject(outcome.output.substr(19));
  // After parsing, the label has its real line feed back, which shows wrapper mode does not apply
  // the console's escaping.
  EXPECT_EQ(request["choices"][1]["label"].asString(), "Caf\xC3\xA9\nLab | target=http://10.0.0.5:8080");
}

TEST(TargetSelection, SelectionResolvedMessage) {
  std::ostringstream out;
  WriteStartupMarker(MakeSelectionResolvedMessage({TargetMode::Remote, "http://10.0.0.5:8080", 2}), out);
  // An index of -1 is written as given; building the message does no range check.
  WriteStartupMarker(MakeSelectionResolvedMessage({TargetMode::SelfHost, "http://127.0.0.1:8080", -1}), out);
  EXPECT_EQ(out.str(),
            R"(@@NUVESTA_STARTUP@@{"kind":"selection-resolved","mode":"remote","selectionIndex":2,)"
            R"("targetUrl":"http://10.0.0.5:8080"})"
            "\n"
            R"(@@NUVESTA_STARTUP@@{"kind":"selection-resolved","mode":"self-host","selectionIndex":-1,)"
            R"("targetUrl":"http://127.0.0.1:8080"})"
            "\n");
}

// Records each write that reaches the stream buffer.
class WriteRecorder : public std::streambuf {
 public:
  std::vector<std::string> writes;

 protected:
  // Each bulk write is recorded as one entry, so a marker line handed over in one call appears as
  // one whole string.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    writes.emplace_back(text, static_cast<std::size_t>(count));
    return count;
  }
  // Single characters that reach the buffer become their own entries, which would break the
  // whole-line checks below.
  int_type overflow(int_type character) override {
    writes.emplace_back(1, traits_type::to_char_type(character));
    return character;
  }
};

TEST(WriteStartupMarker, WritesEachLineWholeEvenFromManyThreads) {
  WriteRecorder recorder;
  std::ostream out(&recorder);
  std::vector<std::thread> writers;
  for (int thread = 0; thread < 8; ++thread) {
    writers.emplace_back([&out, thread] {
      for (int i = 0; i < 100; ++i) {
        WriteStartupMarker(MakeSelectionResolvedMessage({TargetMode::Remote, "http://10.0.0.5:8080", thread}), out);
      }
    });
  }
  // Another console writer shares the mutex.
  for (int i = 0; i < 100; ++i) {
    WriteConsoleText(out, "progress\n");
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // 8 threads times 100 markers, plus 100 console writes, makes 900. Any line split across several
  // buffer calls would raise the count.
  ASSERT_EQ(recorder.writes.size(), 900U);
  for (const std::string& write : recorder.writes) {
    if (write == "progress\n") {
      continue;
    }
    ASSERT_THAT(write, ::testing::StartsWith("@@NUVESTA_STARTUP@@{\"kind\":\"selection-resolved\""));
    // A line feed only at the end shows that no two lines were merged into one write.
    ASSERT_EQ(write.find('\n'), write.size() - 1) << write;
  }
}

TEST(MakeSelectedTarget, CountsDiscoveredEntriesFromOne) {
  // Index 0 is the local URL, and index k from 1 upward maps to targets[k-1], so 2 gives Lab B.
  // Both 3 (past two targets) and -1 throw out_of_range.
  EXPECT_EQ(MakeSelectedTarget(0, kTwoTargets, kLocalUrl), (SelectedTarget{TargetMode::SelfHost, kLocalUrl, 0}));
  EXPECT_EQ(MakeSelectedTarget(2, kTwoTargets, kLocalUrl),
            (SelectedTarget{TargetMode::Remote, "http://10.0.0.6:9000", 2}));
  EXPECT_THROW(MakeSelectedTarget(3, kTwoTargets, kLocalUrl), std::out_of_range);
  EXPECT_THROW(MakeSelectedTarget(-1, kTwoTargets, kLocalUrl), std::out_of_range);
}

TEST(EscapeControlCharacters, EscapesC0AndDeleteAndKeepsUtf8) {
  // The explicit length of 10 keeps the embedded NUL. The literal is split after \x7f so the hex
  // escape cannot swallow the following bytes. C0 bytes and 0x7f become lower-case \xNN, while the
  // backslash and bytes above 0x7f are left as they are.
  EXPECT_EQ(EscapeControlCharacters(std::string("a\0b\r\n\t\x7f" "\xC3\xA9\\", 10)),
            "a\\x00b\\x0d\\x0a\\x09\\x7f\xC3\xA9\\");
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
