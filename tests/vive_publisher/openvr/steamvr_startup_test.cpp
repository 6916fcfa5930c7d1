/*
 * Tests SteamVR start-up helpers against an OpenVR test double whose runtime-path answer is set
 * per case and whose call log is read back. GetOpenVrRuntimePath is checked for buffer sizes and
 * truncation. JoinPath, SteamVrBootstrapCandidates and FindFirstExistingFile are checked for path
 * building and lookup. The fixture runs BootstrapSteamVr end to end: it puts a renamed sleep
 * program and shell start-up scripts in a temporary runtime folder and drives waits with a manual
 * clock, so twenty-second timeouts pass at once while real processes still start.
 */
#include "vive_publisher/openvr/steamvr_startup.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/openvr_double/openvr_double_control.h"
#include "tests/support/stand_in_process.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using test_support::CopySleepAs;
using test_support::ManualClock;
using test_support::PidFileKiller;
using test_support::TemporaryDirectory;
using test_support::WaitUntil;
using test_support::WriteScript;
using testing::HasSubstr;

// Collects, in call order, the text after each "VR_GetRuntimePath " up to its newline in the
// double's call log.
std::vector<std::string> RuntimePathCallSizes() {
  std::vector<std::string> sizes;
  const std::string log = OpenVrDoubleCallLog();
  const std::string prefix = "VR_GetRuntimePath ";
  for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    sizes.push_back(log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size()));
  }
  return sizes;
}

TEST(SteamVrStartupTest, RuntimePathReadsNoFurtherThanTheBuffer) {
  struct Case {
    std::string name;
    std::string text;
    std::uint32_t requiredSize;
    bool succeeds;
    std::optional<std::string> expected;
    std::vector<std::string> callSizes;
  };
  const std::string longPath(5000, 'a');  // fills the second buffer exactly: no terminator from the library
  // Fields: the text the double returns, the required size it reports, whether the call succeeds,
  // the expected path, and each call's buffer size. In every case the first call uses 4096. A
  // larger required size brings a second call sized to it, while 0 and 40000 give no path and no
  // second call. The embedded NUL case shows the path ends at the first NUL.
  const Case cases[] = {
      {"fits", "/opt/steamvr", 13, true, "/opt/steamvr", {"4096"}},
      {"second call", longPath, 5000, true, longPath, {"4096", "5000"}},
      {"required 0", "", 0, false, std::nullopt, {"4096"}},
      {"required 40000", longPath, 40000, true, std::nullopt, {"4096"}},
      {"second call fails", longPath, 5000, false, std::nullopt, {"4096", "5000"}},
      {"embedded NUL", std::string("/opt/a\0junk", 11), 11, true, "/opt/a", {"4096"}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    NuvestaOpenVrDouble_Reset();
    NuvestaOpenVrDouble_SetRuntimePath(testCase.text.data(), static_cast<std::uint32_t>(testCase.text.size()),
                                       testCase.requiredSize, testCase.succeeds);
    EXPECT_EQ(GetOpenVrRuntimePath(), testCase.expected);
    EXPECT_EQ(RuntimePathCallSizes(), testCase.callSizes);
  }
}

TEST(SteamVrStartupTest, JoinPathAndCandidates) {
  const SteamVrPlatformNames names{{"bin/win64/vrmonitor.exe", "bin/win64/vrstartup.exe"}, "vrserver.exe"};
  struct Case {
    std::string base;
    std::string joined;
  };
  const Case cases[] = {
      {"", "bin/win64/vrmonitor.exe"},
      {"/opt/steamvr/", "/opt/steamvr/bin/win64/vrmonitor.exe"},
      {"C:\\SteamVR\\", "C:\\SteamVR\\bin/win64/vrmonitor.exe"},
      {"/opt/steamvr", "/opt/steamvr/bin/win64/vrmonitor.exe"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.base);
    EXPECT_EQ(JoinPath(testCase.base, "bin/win64/vrmonitor.exe"), testCase.joined);
  }
  EXPECT_EQ(SteamVrBootstrapCandidates("/opt/steamvr", names),
            (std::vector<std::string>{"/opt/steamvr/bin/win64/vrmonitor.exe", "/opt/steamvr/bin/win64/vrstartup.exe"}));
  // An empty runtime path gives no candidates; the one-argument overload uses bin/vrmonitor.sh and
  // bin/vrstartup.sh.
  EXPECT_TRUE(SteamVrBootstrapCandidates("", names).empty());
  EXPECT_EQ(SteamVrBootstrapCandidates("/rt"), (std::vector<std::string>{"/rt/bin/vrmonitor.sh", "/rt/bin/vrstartup.sh"}));
}

TEST(SteamVrStartupTest, FindFirstExistingFilePassesOverFoldersAndFollowsLinks) {
  const TemporaryDirectory runtime("nuvesta-steamvr");
  const std::string root = runtime.Path().string();
  std::vector<std::string> candidates;
  // An empty folder gives no file, but candidates is still filled with every path tried, in order.
  EXPECT_EQ(FindFirstExistingFile(root, candidates), std::nullopt);
  EXPECT_EQ(candidates, (std::vector<std::string>{root + "/bin/vrmonitor.sh", root + "/bin/vrstartup.sh"}));

  // A folder named vrmonitor.sh must be passed over, and a symlink to a regular file must count as
  // existing.
  std::filesystem::create_directories(runtime.Path() / "bin" / "vrmonitor.sh");
  WriteScript(runtime.Path() / "real-startup.sh", "exit 0\n");
  std::filesystem::create_symlink(runtime.Path() / "real-startup.sh", runtime.Path() / "bin" / "vrstartup.sh");
  EXPECT_EQ(FindFirstExistingFile(root, candidates), root + "/bin/vrstartup.sh");
}

// A runtime folder whose start-up script starts a stand-in server and notes its pid.
class BootstrapSteamVrTest : public testing::Test {
 protected:
  void SetUp() override {
    NuvestaOpenVrDouble_Reset();
    const std::string root = runtime_.Path().string();
    // The reported required size counts the terminating NUL.
    NuvestaOpenVrDouble_SetRuntimePath(root.c_str(), static_cast<std::uint32_t>(root.size()),
                                       static_cast<std::uint32_t>(root.size() + 1), 1);
    // The server is a copy of sleep named after serverProcessName, so process checks find it by
    // that name.
    serverExecutable_ = CopySleepAs(runtime_.Path(), names_.serverProcessName);
    waits_.clock = &clock_;
    // Sleeping only advances the manual clock, so timeouts pass without real waiting;
    // stopRequested never fires unless a test replaces it.
    waits_.sleep = [this](std::chrono::nanoseconds duration) { clock_.Advance(duration); };
    waits_.stopRequested = [] { return false; };
  }

  void WriteStartupScript() {
    // Starts the server in the background for 30 seconds and writes its pid to pid.tmp, then
    // renames it to pid so a reader never sees a half-written file.
    WriteScript(runtime_.Path() / "bin" / "vrmonitor.sh",
                "'" + serverExecutable_.string() + "' 30 &\necho $! > ../pid.tmp && mv ../pid.tmp ../pid\n");
  }

  // Lets time pass only once the launched server has shown up, as a real wait would.
  void SleepUntilServerRuns() {
    // Blocks a sleep in real time until the server process shows up, so the manual clock cannot
    // reach the deadline before the script's background launch lands.
    waits_.sleep = [this](std::chrono::nanoseconds duration) {
      EXPECT_TRUE(WaitUntil([this] { return platform::IsProcessRunning(names_.serverProcessName); }));
      clock_.Advance(duration);
    };
  }

  bool Bootstrap() {
    // Captures stderr so each test can compare BootstrapSteamVr's log lines; output_ keeps only
    // the latest call's output.
    testing::internal::CaptureStderr();
    const bool result = BootstrapSteamVr(waits_, names_);
    output_ = testing::internal::GetCapturedStderr();
    return result;
  }

  TemporaryDirectory runtime_{"nuvesta-steamvr"};
  // The pid suffix ties the server name to this test process, so a server left by another run is
  // unlikely to match it.
  SteamVrPlatformNames names_{{"bin/vrmonitor.sh", "bin/vrstartup.sh"}, "nvsrv-" + std::to_string(::getpid())};
  std::filesystem::path serverExecutable_;
  // Declared after runtime_, so it is built from runtime_'s path and destroyed before it; it reads
  // the pid file the start-up script writes.
  PidFileKiller launchedServer_{runtime_.Path() / "pid"};
  ManualClock clock_;
  StartupWaits waits_;
  std::string output_;
};

TEST_F(BootstrapSteamVrTest, AServerAlreadyRunningNeedsNoLookupAndNoLaunch) {
  const auto server = test_support::Subprocess::StartProgram(serverExecutable_.string(), {.arguments = {"30"}});
  ASSERT_TRUE(WaitUntil([this] { return platform::IsProcessRunning(names_.serverProcessName); }));
  EXPECT_TRUE(Bootstrap());
  EXPECT_EQ(output_, "[vive/openvr] SteamVR " + names_.serverProcessName +
                         " is already running; waiting for OpenVR background readiness\n");
  // With the server already running, Bootstrap returns before looking up the runtime path.
  EXPECT_THAT(OpenVrDoubleCallLog(), testing::Not(HasSubstr("VR_GetRuntimePath")));
}

TEST_F(BootstrapSteamVrTest, LaunchesTheStartupProgramAndDetectsTheServer) {
  WriteStartupScript();
  SleepUntilServerRuns();
  EXPECT_TRUE(Bootstrap());
  const std::string script = (runtime_.Path() / "bin" / "vrmonitor.sh").string();
  EXPECT_EQ(output_, "[vive/openvr] OpenVR background initialization needs SteamVR; launching " + script +
                         "\n[vive/openvr] SteamVR " + names_.serverProcessName +
                         " detected; waiting for OpenVR background readiness\n");
  // The script notes the server's pid after starting it; waiting for it also lets the fixture end the server.
  EXPECT_TRUE(WaitUntil([this] { return launchedServer_.Pid() > 0; }));
}

TEST_F(BootstrapSteamVrTest, TimesOutAfterTwentySecondsWithoutAServer) {
  // Only the second candidate exists, and it exits without starting a server.
  WriteScript(runtime_.Path() / "bin" / "vrstartup.sh", "exit 0\n");
  const auto start = clock_.Now();
  EXPECT_FALSE(Bootstrap());
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(20));
  // The wait must end less than 250 ms past the twenty seconds.
  EXPECT_LT(clock_.Now() - start, std::chrono::milliseconds(20250));
  EXPECT_THAT(output_, HasSubstr("[vive/openvr] timed out waiting for SteamVR " + names_.serverProcessName +
                                 " after launching " + (runtime_.Path() / "bin" / "vrstartup.sh").string() + "\n"));
}

TEST_F(BootstrapSteamVrTest, TheFinalCheckFindsAServerThatAppearsAtTheDeadline) {
  WriteScript(runtime_.Path() / "bin" / "vrstartup.sh", "exit 0\n");
  std::unique_ptr<test_support::Subprocess> lateServer;
  const auto deadline = clock_.Now() + std::chrono::seconds(20);
  // Starts the server only once a sleep has carried the clock to the deadline, so Bootstrap
  // succeeds only by checking once more after its last sleep.
  waits_.sleep = [&](std::chrono::nanoseconds duration) {
    clock_.Advance(duration);
    if (clock_.Now() >= deadline && !lateServer) {
      lateServer = test_support::Subprocess::StartProgram(serverExecutable_.string(), {.arguments = {"30"}});
      EXPECT_TRUE(WaitUntil([this] { return platform::IsProcessRunning(names_.serverProcessName); }));
    }
  };
  EXPECT_TRUE(Bootstrap());
  EXPECT_THAT(output_, HasSubstr(" detected; waiting for OpenVR background readiness\n"));
  EXPECT_THAT(output_, testing::Not(HasSubstr("timed out")));
}

TEST_F(BootstrapSteamVrTest, AStartupProgramThatCannotRunGivesTheLaunchFailure) {
  std::filesystem::create_directories(runtime_.Path() / "bin");
  // Written without execute permission, so launching it fails with EACCES (13).
  std::ofstream(runtime_.Path() / "bin" / "vrmonitor.sh") << "#!/bin/sh\n";
  EXPECT_FALSE(Bootstrap());
  EXPECT_THAT(output_, HasSubstr("[vive/openvr] failed to launch SteamVR bootstrap: exec failed with error 13 "
                                 "(Permission denied)\n"));
}

TEST_F(BootstrapSteamVrTest, AStopSignalEndsTheWaitAtOnce) {
  WriteScript(runtime_.Path() / "bin" / "vrstartup.sh", "exit 0\n");
  int checks = 0;
  // The fourth check asks to stop; the test expects exactly 750 ms of sleeping before then and
  // none after.
  waits_.stopRequested = [&checks] { return ++checks > 3; };
  const auto start = clock_.Now();
  EXPECT_FALSE(Bootstrap());
  EXPECT_EQ(clock_.Now() - start, std::chrono::milliseconds(750));
  EXPECT_THAT(output_, HasSubstr("[vive/openvr] a stop signal ended the wait for SteamVR " + names_.serverProcessName));
}

TEST_F(BootstrapSteamVrTest, NoRuntimePathOrNoStartupProgramIsReported) {
  // SetUp's runtime folder has no start-up script, so both candidates are reported.
  EXPECT_FALSE(Bootstrap());
  const std::string root = runtime_.Path().string();
  EXPECT_EQ(output_, "[vive/openvr] OpenVR runtime path is " + root +
                         ", but no SteamVR bootstrap executable was found candidate=" + root +
                         "/bin/vrmonitor.sh candidate=" + root + "/bin/vrstartup.sh\n");
  // Required size 0 and a failed call give no runtime path at all.
  NuvestaOpenVrDouble_SetRuntimePath("", 0, 0, 0);
  EXPECT_FALSE(Bootstrap());
  EXPECT_EQ(output_,
            "[vive/openvr] OpenVR background initialization needs SteamVR, but the OpenVR runtime path could not be "
            "resolved\n");
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
