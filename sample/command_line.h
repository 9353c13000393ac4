// Reading a tool's options one at a time, for cadprod_seed and the benchmark.

#pragma once

#include <cstdint>
#include <string>

namespace sample {

// Walks argv[1..]: next() moves to the following option, value() and number()
// take the word after it. Errors throw std::invalid_argument with the text a
// tool prints before "(--help for usage)".
class CommandLine {
 public:
  CommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // False once every word is read.
  bool next();
  const std::string& option() const { return option_; }
  // Throws when the option is the last word.
  std::string value();
  // The value as a number of zero or more; throws when it is not one.
  std::int64_t number();

 private:
  int argc_;
  char** argv_;
  int at_ = 0;
  std::string option_;
};

}  // namespace sample
