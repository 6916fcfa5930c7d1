// Snapshot files as the server reads them from its snapshot directory at start-up: the state name that a
// file's name encodes, and the file's content. A state that loads must persist and load again unchanged.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "contracts/exceptions.h"
#include "fuzz/fuzz_support.h"
#include "server/state/durable_state_store.h"

using namespace nuvesta::distributed;
using runtime::server::DurableStateStore;
using runtime::server::StoredState;

namespace {

// A directory of its own, in memory where the system offers it; removed when the run ends.
class SnapshotDirectory {
 public:
  SnapshotDirectory() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "nuvesta-snapshot-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~SnapshotDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool SameState(const StoredState& a, const StoredState& b) {
  return a.payloadType == b.payloadType && a.payload == b.payload && a.stateVersion == b.stateVersion &&
         a.source == b.source && a.timestamp == b.timestamp;
}

void CheckFileNames(std::string_view text) {
  const std::string name(text);
  fuzz::Require(runtime::server::DecodeSnapshotFileName(runtime::server::EncodeSnapshotFileName(name)) == name,
                "a state name is read back from its file name");
  if (const std::optional<std::string> decoded = runtime::server::DecodeSnapshotFileName(text)) {
    fuzz::Require(runtime::server::DecodeSnapshotFileName(runtime::server::EncodeSnapshotFileName(*decoded)) == decoded,
                  "a decoded file name encodes to a name that decodes the same");
  }
}

std::unordered_map<std::string, StoredState> Load(const DurableStateStore& store) {
  std::unordered_map<std::string, StoredState> states;
  store.LoadInto(states);
  return states;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The store warns about every skipped file on standard error; the fuzzer's own reports do not use std::cerr.
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckFileNames(text);

  static const SnapshotDirectory directory;
  const DurableStateStore store(directory.Path().string(), {}, runtime::server::SystemSnapshotFileOperations());
  {
    // The file of the state "s".
    std::ofstream file(directory.Path() / "%73.json", std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::unordered_map<std::string, StoredState> states;
  try {
    states = Load(store);
  } catch (const runtime::server::GenericServerException&) {
    return 0;
  }
  const auto loaded = states.find("s");
  if (loaded == states.end()) {
    return 0;
  }
  store.Persist("s", loaded->second);
  const std::unordered_map<std::string, StoredState> again = Load(store);
  fuzz::Require(again.count("s") == 1 && SameState(again.at("s"), loaded->second),
                "a loaded state persists and loads again unchanged");
  return 0;
}
