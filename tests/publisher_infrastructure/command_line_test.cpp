#include "publisher_infrastructure/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

std::string CheckOutcome(const std::string& url) {
  try {
    return CheckServerUrlOption(url, "--server-url");
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
}

TEST(CheckServerUrlOption, AcceptsABaseUrlAndSaysWhatIsWrongWithAnythingElse) {
  const std::string noPath = "--server-url must be a server's base URL, without a path, query or fragment: ";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"https://example.invalid", "https://example.invalid"},
      {"HTTP://[::1]:9000", "HTTP://[::1]:9000"},
      {"127.0.0.1:8080",
       "--server-url must begin with http:// (for example http://127.0.0.1:8080): 127.0.0.1:8080"},
      {"notaurl", "--server-url must begin with http:// (for example http://127.0.0.1:8080): notaurl"},
      {"ftp://127.0.0.1:21", "--server-url must begin with http:// or https://: ftp://127.0.0.1:21"},
      {"ws://127.0.0.1:8080", "--server-url must begin with http:// or https://: ws://127.0.0.1:8080"},
      {"http://", "--server-url is not a usable URL: URL 'http://' has no host"},
      {"http://127.0.0.1:99999", "--server-url is not a usable URL: URL 'http://127.0.0.1:99999' has an invalid port"},
      {"http://127.0.0.1:8080/some/path", noPath + "http://127.0.0.1:8080/some/path"},
      {"http://127.0.0.1:8080//", noPath + "http://127.0.0.1:8080//"},
      {"http://127.0.0.1:8080?x=1", noPath + "http://127.0.0.1:8080?x=1"},
      {"http://127.0.0.1:8080/#top", noPath + "http://127.0.0.1:8080/#top"},
      {"http://127.0.0.1:8080#top", noPath + "http://127.0.0.1:8080#top"},
  };
  for (const auto& [url, expected] : table) {
    EXPECT_EQ(CheckOutcome(url), expected) << url;
  }
}

struct Sample {
  bool loud = false;
  std::string name;
};

constexpr CommandLineOption<Sample> kSampleOptions[] = {
    ValueOption<Sample>("--name", "<text>", "anna", "who it is",
                        [](const std::string& value, const std::string&, Sample& sample) { sample.name = value; }),
    FlagOption("--loud", &Sample::loud, "speak up"),
};

TEST(FormatUsage, AlignsTheMeaningsAndEndsWithHelpAndTheClosingText) {
  EXPECT_EQ(FormatUsage("sample [options]", "Does a thing.\n", kSampleOptions, "Modes: one.\n"),
            "Usage: sample [options]\n"
            "Does a thing.\n"
            "\n"
            "Options:\n"
            "  --name <text>  who it is (default: anna)\n"
            "  --loud         speak up\n"
            "  --help, -h     print this text and exit\n"
            "\n"
            "Modes: one.\n");
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
