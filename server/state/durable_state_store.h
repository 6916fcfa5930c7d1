#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/runtime/runtime_options.h"
#include "server/runtime/stored_state.h"

namespace nuvesta::distributed::runtime::server {

// The file operations of a snapshot write. Tests replace them to make one step fail.
class ISnapshotFileOperations {
 public:
  virtual ~ISnapshotFileOperations() = default;
  // Creates or truncates the file, writes every byte and flushes the file to disk before it returns.
  virtual void WriteFileToDisk(const std::filesystem::path& path, std::string_view contents) const = 0;
  // Puts `from` in place of `to` in one step: `to` is at every moment either the old file or the new one.
  virtual void ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // Flushes the directory's entries to disk, so that a replacement survives a crash.
  virtual void SyncDirectory(const std::filesystem::path& directory) const = 0;
  // Removes the file if it is there; failures are ignored.
  virtual void RemoveFile(const std::filesystem::path& path) const noexcept = 0;
};

// The real file system.
const ISnapshotFileOperations& SystemSnapshotFileOperations();

// Every byte of the name as "%" and two upper-case hexadecimal digits, so that no state name can reach outside
// the snapshot directory or collide with another name: "a/b" gives "%61%2F%62".
std::string EncodeSnapshotFileName(std::string_view stateName);

// The name that EncodeSnapshotFileName encoded into `stem`; nothing when `stem` is not such an encoding.
std::optional<std::string> DecodeSnapshotFileName(std::string_view stem);

// The snapshot files of the durable state runtime: one pretty-printed JSON file per state, named after the
// encoded state name with ".json", replaced through a ".tmp" file next to it. Not thread-safe: the state
// runtime calls it under its own mutex.
class DurableStateStore {
 public:
  DurableStateStore(std::string directory, SnapshotWriteHook writeHook, const ISnapshotFileOperations& fileOperations);

  std::filesystem::path SnapshotPath(const std::string& stateName) const;

  // Writes the state's file so that a failure or a crash at any point leaves either the old file or the new
  // one. Failures are GenericServerException PersistenceError.
  void Persist(const std::string& stateName, const StoredState& state) const;

  // Creates the directory when needed and reads every snapshot file into `states`, replacing states of the same
  // name. A "*.json" file whose name is not the encoding of the state name inside it (a backup, a copy) is
  // skipped with a warning on standard error, so it can neither roll a state back nor stand in for another. A
  // directory that cannot be written is warned about there too.
  void LoadInto(std::unordered_map<std::string, StoredState>& states) const;

 private:
  void RequireDirectory() const;
  void WarnUnlessWritable() const;
  void RunWriteHook(const std::string& stateName, const StoredState& state) const;
  void LoadFileInto(const std::filesystem::path& path, std::unordered_map<std::string, StoredState>& states) const;

  std::filesystem::path directory_;
  SnapshotWriteHook writeHook_;
  const ISnapshotFileOperations& fileOperations_;
};

}  // namespace nuvesta::distributed::runtime::server
