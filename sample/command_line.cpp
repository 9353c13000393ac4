// Option reading shared by the sample and benchmark tools.

#include "sample/command_line.h"

#include <cstdlib>
#include <stdexcept>

namespace sample {

bool CommandLine::next() {
  if (at_ + 1 >= argc_) return false;
  option_ = argv_[++at_];
  return true;
}

std::string CommandLine::value() {
  if (at_ + 1 >= argc_) throw std::invalid_argument(option_ + " needs a value");
  return argv_[++at_];
}

std::int64_t CommandLine::number() {
  const std::string text = value();
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end || v < 0) throw std::invalid_argument(option_ + " needs a number, not '" + text + "'");
  return v;
}

}  // namespace sample
