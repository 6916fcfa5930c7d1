#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nuvesta::distributed::test_support {

// A copy of /bin/sleep under a name of the test's choosing: a process that other code finds by its executable
// name. Started with an argument such as "30" it ends by itself should the test fail to end it.
inline std::filesystem::path CopySleepAs(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path copy = folder / name;
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  return copy;
}

// Writes an executable shell script.
inline void WriteScript(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Ends a process that is not our child by its pid, read from a file that the process's starter wrote.
class PidFileKiller {
 public:
  explicit PidFileKiller(std::filesystem::path pidFile) : pidFile_(std::move(pidFile)) {}
  ~PidFileKiller() {
    if (const pid_t pid = Pid(); pid > 0) {
      ::kill(pid, SIGKILL);
    }
  }
  PidFileKiller(const PidFileKiller&) = delete;
  PidFileKiller& operator=(const PidFileKiller&) = delete;

  // The pid once the file holds one; 0 before.
  pid_t Pid() const {
    std::ifstream file(pidFile_);
    pid_t pid = 0;
    return (file >> pid) ? pid : 0;
  }

 private:
  std::filesystem::path pidFile_;
};

}  // namespace nuvesta::distributed::test_support
