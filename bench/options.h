// The benchmark's command line: its options, their defaults and the help text.

#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sample/cadprod_schema.h"

namespace bench {

// One way to reach the servers: loopback, or both through a proxy that delays
// every packet delayMs each way and carries at most kBytesPerSecond kB (1,000
// bytes) a second each way (0: no limit).
struct LinkSpec {
  bool loopback = false;
  int delayMs = 0;
  std::int64_t kBytesPerSecond = 0;
};

struct Options {
  std::int64_t rows = 10000;
  // Loopback always comes first: its reference runs make the expected results.
  std::vector<LinkSpec> links{{true, 0, 0}, {false, 10, 1000}, {false, 50, 250}};
  sample::CadprodSchema schema = sample::CadprodSchema::Decimal;
  std::int64_t sample = 300;
  std::vector<std::string> scenarios{"empty", "uptodate", "changed"};
  std::set<std::string> runs{"batched", "bulk", "pt"};
  std::uint64_t seed = 1;
  std::string serversDir;
  bool ptSlowEmpty = false;
  bool compress = true;  // the real run's protocol compression on slow links
  int branches = 1;      // > 1: also the real run on that many branches at once, per slow link
  int timeout = 7200;
  std::string sourceDir;
};

// Reads argv; --help prints the help text and exits with 0. Throws
// std::invalid_argument for an unknown or malformed option.
Options parseOptions(int argc, char** argv);

}  // namespace bench
