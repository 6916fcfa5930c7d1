#pragma once

#include <cstdint>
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

}  // namespace nuvesta::distributed::bench
