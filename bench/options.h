// The benchmark's command line: its options, their defaults and the help text.

#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct Options {
  std::int64_t rows = 10000;
  int delayMs = 10;
  std::int64_t sample = 300;
  std::vector<std::string> scenarios{"empty", "uptodate", "changed"};
  std::set<std::string> runs{"batched", "bulk", "pt"};
  std::uint64_t seed = 1;
  std::string serversDir;
  bool ptSlowEmpty = false;
  int timeout = 7200;
  std::string sourceDir;
};

// Reads argv; --help prints the help text and exits with 0. Throws
// std::invalid_argument for an unknown or malformed option.
Options parseOptions(int argc, char** argv);

}  // namespace bench
