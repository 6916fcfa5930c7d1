#include "server/state/durable_state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"

namespace nuvesta::distributed::runtime::server {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

[[noreturn]] void ThrowPersistenceError(const std::string& message) {
  throw GenericServerException(ServerErrorCode::PersistenceError, message);
}

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor on every path; Close reports the result where it matters.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return descriptor_; }
  bool IsOpen() const { return descriptor_ >= 0; }
  int Close() { return ::close(std::exchange(descriptor_, -1)); }

 private:
  int descriptor_;
};

class SystemFileOperations final : public ISnapshotFileOperations {
 public:
  void WriteFileToDisk(const std::filesystem::path& path, std::string_view contents) const override {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.IsOpen()) {
      ThrowErrno("failed to open temporary snapshot file");
    }
    while (!contents.empty()) {
      const ssize_t written = ::write(file.Get(), contents.data(), contents.size());
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written < 0) {
        ThrowErrno("failed to write temporary snapshot file");
      }
      contents.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(file.Get()) != 0) {
      ThrowErrno("failed to flush temporary snapshot file");
    }
    if (file.Close() != 0) {
      ThrowErrno("failed to close temporary snapshot file");
    }
  }

  void ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) const override {
    std::filesystem::rename(from, to);
  }

  void SyncDirectory(const std::filesystem::path& directory) const override {
    FileDescriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.IsOpen()) {
      ThrowErrno("failed to open snapshot directory");
    }
    if (::fsync(handle.Get()) != 0) {
      ThrowErrno("failed to flush snapshot directory");
    }
  }

  void RemoveFile(const std::filesystem::path& path) const noexcept override {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

int HexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'A' && digit <= 'F') {
    return digit - 'A' + 10;
  }
  return -1;
}

Json::Value SnapshotFileJson(const std::string& stateName, const StoredState& state) {
  Json::Value json(Json::objectValue);
  json["stateName"] = stateName;
  json["payloadType"] = state.payloadType;
  json["payload"] = state.payload;
  json["stateVersion"] = Json::Int64{state.stateVersion};
  json["source"] = state.source;
  json["timestamp"] = state.timestamp;
  json["writtenAtUtc"] = contracts::CurrentUtcTimestamp();
  return json;
}

const Json::Value* FindMember(const Json::Value& object, std::string_view key) {
  return object.find(key.data(), key.data() + key.size());
}

std::string ReadRequiredStringMember(const Json::Value& object, const std::string& key) {
  const Json::Value* member = FindMember(object, key);
  if (member == nullptr || !member->isString() || member->asString().empty()) {
    ThrowPersistenceError("'" + key + "' must be a non-empty string");
  }
  return member->asString();
}

std::string ReadOptionalFileString(const Json::Value& object, const std::string& key) {
  const Json::Value* member = FindMember(object, key);
  if (member == nullptr) {
    return {};
  }
  if (!member->isString()) {
    ThrowPersistenceError("'" + key + "' must be a string");
  }
  return member->asString();
}

std::int64_t ReadStateVersion(const Json::Value& object) {
  const Json::Value* member = FindMember(object, "stateVersion");
  // isInt64 rather than isIntegral: integral numbers beyond the signed 64-bit range must fail here, not in
  // the JSON library's conversion.
  if (member == nullptr || !member->isInt64() || member->asInt64() < 0) {
    ThrowPersistenceError("'stateVersion' must be a non-negative integer");
  }
  return member->asInt64();
}

Json::Value ParseSnapshotFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ThrowPersistenceError("Failed to open snapshot '" + path.string() + "'");
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  try {
    return contracts::ParseJsonObject(text);
  } catch (const std::invalid_argument& error) {
    ThrowPersistenceError("Failed to parse snapshot '" + path.string() + "': " + error.what());
  }
}

void WarnSkippedFile(const std::filesystem::path& path, const std::string& why) {
  std::cerr << "[nuvesta/server] skipped snapshot file '" << path.string() << "': " << why << std::endl;
}

bool IsSnapshotFileCandidate(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  const std::filesystem::file_status status = entry.status(error);
  if (error == std::errc::no_such_file_or_directory) {
    return false;  // vanished since the listing
  }
  if (error) {
    throw std::filesystem::filesystem_error("cannot read the status of a snapshot file", entry.path(), error);
  }
  return std::filesystem::is_regular_file(status) && entry.path().extension().native() == ".json";
}

}  // namespace

const ISnapshotFileOperations& SystemSnapshotFileOperations() {
  static const SystemFileOperations operations;
  return operations;
}

std::string EncodeSnapshotFileName(std::string_view stateName) {
  std::string encoded;
  encoded.reserve(stateName.size() * 3);
  for (const char character : stateName) {
    const auto byte = static_cast<unsigned char>(character);
    encoded.push_back('%');
    encoded.push_back(kHexDigits[byte >> 4]);
    encoded.push_back(kHexDigits[byte & 0x0F]);
  }
  return encoded;
}

std::optional<std::string> DecodeSnapshotFileName(std::string_view stem) {
  if (stem.size() % 3 != 0) {
    return std::nullopt;
  }
  std::string decoded;
  decoded.reserve(stem.size() / 3);
  for (std::size_t index = 0; index < stem.size(); index += 3) {
    const int high = HexDigitValue(stem[index + 1]);
    const int low = HexDigitValue(stem[index + 2]);
    if (stem[index] != '%' || high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded.push_back(static_cast<char>(high * 16 + low));
  }
  return decoded;
}

DurableStateStore::DurableStateStore(std::string directory, SnapshotWriteHook writeHook,
                                     const ISnapshotFileOperations& fileOperations)
    : directory_(std::move(directory)), writeHook_(std::move(writeHook)), fileOperations_(fileOperations) {}

std::filesystem::path DurableStateStore::SnapshotPath(const std::string& stateName) const {
  return directory_ / (EncodeSnapshotFileName(stateName) + ".json");
}

void DurableStateStore::Persist(const std::string& stateName, const StoredState& state) const {
  RequireDirectory();
  const std::filesystem::path path = SnapshotPath(stateName);
  std::filesystem::path temporaryPath = path;
  temporaryPath += ".tmp";
  const std::string contents = contracts::WriteJson(SnapshotFileJson(stateName, state), true) + "\n";
  try {
    RunWriteHook(stateName, state);
    fileOperations_.WriteFileToDisk(temporaryPath, contents);
    fileOperations_.ReplaceFile(temporaryPath, path);
    fileOperations_.SyncDirectory(directory_);
  } catch (const std::exception& error) {
    fileOperations_.RemoveFile(temporaryPath);
    ThrowPersistenceError("Failed to persist snapshot for '" + stateName + "': " + error.what());
  }
}

void DurableStateStore::LoadInto(std::unordered_map<std::string, StoredState>& states) const {
  RequireDirectory();
  std::filesystem::create_directories(directory_);
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory_)) {
    if (IsSnapshotFileCandidate(entry)) {
      LoadFileInto(entry.path(), states);
    }
  }
  WarnUnlessWritable();
}

// A folder that reads but cannot be written (a read-only mount, another owner) lets the server start and then fails
// every state change; the warning at start says why before the first write does. The probe is a ".tmp" file, which
// loading never reads.
void DurableStateStore::WarnUnlessWritable() const {
  const std::filesystem::path probe = directory_ / ".write-check.tmp";
  try {
    fileOperations_.WriteFileToDisk(probe, "");
  } catch (const std::exception& error) {
    std::cerr << "[nuvesta/server] the state snapshot folder '" << directory_.string()
              << "' cannot be written (" << error.what()
              << "): every state change will fail with PersistenceError until it can" << std::endl;
  }
  fileOperations_.RemoveFile(probe);
}

void DurableStateStore::RequireDirectory() const {
  if (directory_.empty()) {
    ThrowPersistenceError("stateSnapshotDir is required when stateStorageMode=durable");
  }
}

void DurableStateStore::RunWriteHook(const std::string& stateName, const StoredState& state) const {
  if (!writeHook_) {
    return;
  }
  const std::optional<std::string> failure = writeHook_(stateName, state, state.stateVersion, state.payload);
  if (failure.has_value() && !failure->empty()) {
    throw std::runtime_error(*failure);
  }
}

void DurableStateStore::LoadFileInto(const std::filesystem::path& path,
                                     std::unordered_map<std::string, StoredState>& states) const {
  const std::optional<std::string> nameOfFile = DecodeSnapshotFileName(path.stem().native());
  if (!nameOfFile.has_value()) {
    WarnSkippedFile(path, "its name is not an encoded state name");
    return;
  }
  const Json::Value json = ParseSnapshotFile(path);
  std::string stateName = ReadRequiredStringMember(json, "stateName");
  if (stateName != *nameOfFile) {
    WarnSkippedFile(path, "it holds the state '" + stateName + "', whose snapshot file is '" +
                              SnapshotPath(stateName).filename().string() + "'");
    return;
  }
  StoredState state;
  state.payloadType = ReadRequiredStringMember(json, "payloadType");
  const Json::Value* payload = FindMember(json, "payload");
  if (payload == nullptr || !payload->isObject()) {
    ThrowPersistenceError("'payload' must be a JSON object");
  }
  state.payload = *payload;
  state.stateVersion = ReadStateVersion(json);
  state.source = ReadOptionalFileString(json, "source");
  state.timestamp = ReadOptionalFileString(json, "timestamp");
  states.insert_or_assign(std::move(stateName), std::move(state));
}

}  // namespace nuvesta::distributed::runtime::server
