#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/openxr_test_runtime/openxr_test_runtime.h"

namespace nuvesta::distributed::test_support {

// Points the loader at the test runtime and resets its script. Call before the process's first loader call.
inline void UseOpenXrTestRuntime() {
  setenv("XR_RUNTIME_JSON", NUVESTA_OPENXR_TEST_RUNTIME_MANIFEST, 1);
  nxrt_Reset();
}

inline std::string OpenXrTestRuntimeLog() {
  std::string log(nxrt_CopyLog(nullptr, 0) + 1, '\0');
  log.resize(nxrt_CopyLog(log.data(), log.size()));
  return log;
}

// The log lines that begin with prefix, in order.
inline std::vector<std::string> OpenXrTestRuntimeLogLines(const std::string& prefix, const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace nuvesta::distributed::test_support
