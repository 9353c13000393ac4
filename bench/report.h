// What the benchmark prints: each scenario's table of runs, the header that
// explains the columns, and the figures set against their targets.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// One row of a scenario's table: a measured run, or a note instead of figures.
struct Figures {
  static Figures skipped(std::string name, std::string note) {
    Figures f;
    f.name = std::move(name);
    f.note = std::move(note);
    return f;
  }

  std::string name;
  std::string note;  // instead of figures: n/a, skipped, failed
  bool measured = false;
  double seconds = 0;
  bool extrapolated = false;
  double roundTripsPerProduct = -1;
  double peakMb = -1;
  double maxGapMs = -1;
  double longestWaitS = -1;  // the longest one branch request waited for its answer; -1 when not counted
  double startMb = -1;       // the forked process's size before the run
  double mbUp = -1;          // 10^6 bytes to the servers; -1 when not counted
  double mbDown = -1;        // 10^6 bytes from the servers
  std::string check;         // how the branch compared
};

// link name -> scenario -> the rows of its table.
using Results = std::map<std::string, std::map<std::string, std::vector<Figures>>>;

// The central catalogue the runs copy.
struct Catalogue {
  std::int64_t rows = 0;
  std::uint64_t seed = 0;
  double bytes = 0;       // data and index on disk
  double valueBytes = 0;  // the values as text
  std::string schema;     // how money and rates are typed
};

std::string thousands(double v);
std::string fixed(double v, int decimals);
std::string mb(double bytes);

void printHeader(const Catalogue& c, const std::string& centralServerInfo, int centralPort, int branchPort);
void printTable(const std::string& scenario, const std::string& link, const std::vector<Figures>& rows,
                std::int64_t products);
// `loopbackBulk` is the bulk copy measured on loopback, if any.
void printTargets(const Results& results, const Figures& loopbackBulk, const std::vector<std::string>& scenarios,
                  const Catalogue& c);
// On standard error; returns the exit status they make.
int printFailures(const std::vector<std::string>& failures);

}  // namespace bench
