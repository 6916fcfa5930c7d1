#pragma once

#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace nuvesta::distributed::bench {

// The "--name value" options of a bench program; an option without a value throws.
class Arguments {
 public:
  Arguments(int argc, char** argv) {
    for (int index = 1; index < argc; index += 2) {
      if (index + 1 == argc) {
        throw std::invalid_argument(std::string(argv[index]) + " requires a value");
      }
      values_[argv[index]] = argv[index + 1];
    }
  }

  std::string Text(const std::string& name, const std::string& fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
  }
  std::int64_t Number(const std::string& name, std::int64_t fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : std::stoll(found->second);
  }
  double Real(const std::string& name, double fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : std::stod(found->second);
  }

 private:
  std::map<std::string, std::string> values_;
};

// The main function of a bench program: run(arguments)'s exit status, or 1 after printing a failure after the
// program's name.
template <typename Run>
int RunBenchProgram(const char* name, int argc, char** argv, Run run) {
  try {
    return run(Arguments(argc, argv));
  } catch (const std::exception& failure) {
    std::cerr << name << ": " << failure.what() << '\n';
    return 1;
  }
}

}  // namespace nuvesta::distributed::bench
