#include "platform/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/network_namespace.h"

namespace nuvesta::distributed::platform {
namespace {

TEST(HostTest, HostNameIsTheKernelsName) {
  std::ifstream kernelName("/proc/sys/kernel/hostname");
  std::string expected;
  std::getline(kernelName, expected);

  EXPECT_EQ(GetLocalHostName(), expected);
}

// Host names live in their own (UTS) namespace; the namespace runner's child may make one of its own.
TEST(HostTest, AMissingHostNameReadsAsUnknownHost) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
    const std::string longest(64, 'h');
    ASSERT_EQ(::sethostname(longest.data(), longest.size()), 0);
    EXPECT_EQ(GetLocalHostName(), longest);
    ASSERT_EQ(::sethostname("", 0), 0);
    EXPECT_EQ(GetLocalHostName(), "unknown-host");
  });
}

// Puts descriptors in place of standard input and output for its lifetime.
class StandardStreamsSwap {
 public:
  StandardStreamsSwap(int input, int output) : savedInput_(::dup(STDIN_FILENO)), savedOutput_(::dup(STDOUT_FILENO)) {
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
  }
  ~StandardStreamsSwap() {
    ::dup2(savedInput_, STDIN_FILENO);
    ::dup2(savedOutput_, STDOUT_FILENO);
    ::close(savedInput_);
    ::close(savedOutput_);
  }
  StandardStreamsSwap(const StandardStreamsSwap&) = delete;
  StandardStreamsSwap& operator=(const StandardStreamsSwap&) = delete;

 private:
  int savedInput_;
  int savedOutput_;
};

TEST(HostTest, TerminalsOnlyWhenBothStandardStreamsAreTerminals) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);

  bool bothTerminals = false;
  bool outputPiped = false;
  bool inputPiped = false;
  {
    const StandardStreamsSwap swap(terminal, terminal);
    bothTerminals = StandardInputAndOutputAreTerminals();
  }
  {
    const StandardStreamsSwap swap(terminal, pipeEnds[1]);
    outputPiped = StandardInputAndOutputAreTerminals();
  }
  {
    const StandardStreamsSwap swap(pipeEnds[0], terminal);
    inputPiped = StandardInputAndOutputAreTerminals();
  }
  for (const int descriptor : {master, terminal, pipeEnds[0], pipeEnds[1]}) {
    ::close(descriptor);
  }

  EXPECT_TRUE(bothTerminals);
  EXPECT_FALSE(outputPiped);
  EXPECT_FALSE(inputPiped);
}

}  // namespace
}  // namespace nuvesta::distributed::platform
