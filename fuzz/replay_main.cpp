// Replays stored inputs through a fuzz target without libFuzzer, so that the ordinary build compiles every target
// and its tests run it on the inputs it keeps: every file of the seed folder, then every file of the folder of
// inputs that once failed (which need not exist yet), each as one call, in name order. A property that does not
// hold aborts and a sanitizer ends the run; the input's name is printed before its call, so the log names it.
// Usage: <target> <seed folder> <regression folder>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined by the targets that prepare something once; libFuzzer calls it before the first input, and so do we.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesOf(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

// The input goes in a buffer of exactly its size, as libFuzzer hands it over, so that AddressSanitizer reports a
// read past its end.
void Replay(const fs::path& path) {
  std::fprintf(stderr, "replaying %s\n", path.c_str());
  const std::string bytes = ReadFile(path);
  const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
}

}  // namespace

// A folder that cannot be read, like an exception that escapes the target, ends the run through std::terminate,
// which names the exception, as it does under libFuzzer.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <seed folder> <regression folder>\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs = FilesOf(argv[1]);
  if (inputs.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 2;
  }
  if (fs::exists(argv[2])) {
    const std::vector<fs::path> regressions = FilesOf(argv[2]);
    inputs.insert(inputs.end(), regressions.begin(), regressions.end());
  }
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  for (const fs::path& input : inputs) {
    Replay(input);
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
