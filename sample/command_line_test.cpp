// Option reading: values and numbers after their option, and the messages a
// tool prints when one is missing or malformed.

#include "sample/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sample {
namespace {

// Reads every option as "--name" taking a value, "--count" a number and
// anything else as a flag; returns what was read, or the error's text.
std::string readAll(std::vector<std::string> words) {
  words.insert(words.begin(), "tool");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  std::string out;
  try {
    for (CommandLine args(static_cast<int>(argv.size()), argv.data()); args.next();) {
      if (args.option() == "--name") {
        out += "name=" + args.value() + ";";
      } else if (args.option() == "--count") {
        out += "count=" + std::to_string(args.number()) + ";";
      } else {
        out += "flag" + args.option() + ";";
      }
    }
  } catch (const std::invalid_argument& e) {
    out += std::string("error: ") + e.what();
  }
  return out;
}

TEST(CommandLine, ReadsValuesNumbersAndFlagsOrSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--count", "0", "--name", "a b", "-q"}, "count=0;name=a b;flag-q;"},
      {{"--name", "--count"}, "name=--count;"},
      {{"--count", "12345678901"}, "count=12345678901;"},
      {{"--name"}, "error: --name needs a value"},
      {{"-q", "--count"}, "flag-q;error: --count needs a value"},
      {{"--count", ""}, "error: --count needs a number, not ''"},
      {{"--count", "-1"}, "error: --count needs a number, not '-1'"},
      {{"--count", "12x"}, "error: --count needs a number, not '12x'"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += "[" + w + "]";
    EXPECT_EQ(readAll(c.words), c.want) << label;
  }
}

}  // namespace
}  // namespace sample
