// The measured runs on one pair of servers: each link's scenarios in turn.
// The branch states are in branch_states.cpp, each kind of run in
// measure_runs.cpp, several branches at once in measure_several.cpp.

#include "bench/measure.h"

#include <algorithm>
#include <cstdio>

#include "bench/process.h"
#include "sample/seed.h"

namespace bench {
namespace {

using replication::Algorithm;

}  // namespace

Bench::Bench(const Options& o, const Servers& s, const std::string& work)
    : o_(o),
      s_(s),
      work_(work),
      central_(s.settings, "central", "Central"),
      branch_(s.settings, "juazeiro", "Filial Juazeiro") {
  clientCnf_ = work_ + "/client.cnf";
  keptHashes_ = work_ + "/kept-hashes";
  writePrivateFile(clientCnf_, "[client]\nuser=root\npassword=" + s_.password + "\nhost=127.0.0.1\n");
  // Reading the counters is itself a request; measure how many it adds.
  const long long c0 = central_.requests();
  overheadCentral_ = central_.requests() - c0;
  const long long b0 = branch_.requests();
  overheadBranch_ = branch_.requests() - b0;
}

void Bench::prepare() {
  seedCentral();
  describeCentral();
  ptAvailable_ =
      runShell("command -v pt-table-sync && perl -MDBD::mysql -e 1", 60, work_ + "/pt-check.log").exitCode == 0;
  buildStates();
}

Catalogue Bench::catalogue() const {
  return Catalogue{o_.rows, o_.seed, centralBytes_, centralValueBytes_,
                   o_.schema == sample::CadprodSchema::Double
                       ? "money and rates as DOUBLE, perccredicms FLOAT (--schema double)"
                       : "money and rates as DECIMAL (--schema decimal)"};
}

// Shown at once and also kept for failures(); the caller carries on with the next measurement.
void Bench::failed(const std::string& what) {
  std::fprintf(stderr, "\nCHECK FAILED: %s\n", what.c_str());
  failures_.push_back(what);
}

void Bench::progress(const std::string& what) { std::fprintf(stderr, "  .. %s\n", what.c_str()); }

// An unknown link yields a shared default entry, so the returned reference is valid in either
// case.
const Figures& Bench::bulkCopy(const std::string& link) const {
  static const Figures kNone;
  const auto it = bulk_.find(link);
  return it == bulk_.end() ? kNone : it->second;
}

// 1% of the products changed, each in one way that an exact comparison must
// see (a last decimal, letter case, a trailing space, an accent, NULL against
// a value, a second), and 1% missing.
// The figures of a command that copies central to the branch, and the check
// that the branch is now that copy.
// Compressed: both ends use the client protocol's compression, as both
// connections cross the link.
void Bench::measureLink(const Link& link) {
  Figures bulk;
  bulk.name = "bulk copy (dump | mariadb)";
  bulk.note = "skipped";
  const bool ptWanted = o_.runs.count("pt") && ptAvailable_;
  const bool otherScenarios =
      std::any_of(o_.scenarios.begin(), o_.scenarios.end(), [](const std::string& s) { return s != "empty"; });
  if (o_.runs.count("bulk") || (!link.slow && ptWanted && otherScenarios)) bulk = measureBulk(link, false);
  if (!link.slow && bulk.measured && ptWanted && otherScenarios) {
    // A copy of central: the starting point of pt-table-sync's scenarios.
    saveBranchAs("bench_pt_uptodate");
    saveBranchAs("bench_pt_changed");
    modifyChanged("bench_pt_changed");
  }
  if (!o_.runs.count("bulk")) {
    bulk.measured = false;
    bulk.note = "skipped";
  }
  bulk_[link.name] = bulk;
  Figures compressed = Figures::skipped("bulk copy, both --compress", "skipped");
  if (link.slow && o_.runs.count("bulk")) compressed = measureBulk(link, true);

  for (const auto& scenario : {std::string("empty"), std::string("uptodate"), std::string("changed")}) {
    const bool wanted = std::count(o_.scenarios.begin(), o_.scenarios.end(), scenario) > 0;
    // The reference on the empty branch makes the other scenarios' states.
    if (!wanted && !(scenario == "empty" && !link.slow)) continue;
    std::vector<Figures> rows;
    const bool sample = link.slow && o_.sample > 0 && o_.sample < o_.rows;
    rows.push_back(measureRun(link, Algorithm::PerProduct, scenario, sample));
    if (!link.slow && scenario == "empty" && rows.back().measured && otherScenarios) {
      saveBranchAs("bench_state_uptodate");
      saveBranchAs("bench_state_changed");
      modifyChanged("bench_state_changed");
    }
    if (!wanted) continue;
    if (o_.runs.count("batched")) {
      if (scenario == "empty") {
        rows.push_back(measureRun(link, Algorithm::Batched, scenario, false));
      } else {
        auto [first, next] = measureRounds(link, scenario);
        rows.push_back(std::move(first));
        rows.push_back(std::move(next));
      }
    } else {
      rows.push_back(Figures::skipped("batched (the real run)", "skipped"));
    }
    Figures b = bulk;
    if (b.measured && scenario != "empty") b.note = "re-copies every row into an empty table; measured once per link";
    rows.push_back(b);
    if (link.slow) {
      Figures c = compressed;
      if (c.measured && scenario != "empty") c.note = "as above, measured once per link";
      rows.push_back(c);
    }
    if (o_.runs.count("pt")) {
      rows.push_back(measurePt(link, scenario));
    } else {
      rows.push_back(Figures::skipped("pt-table-sync --execute", "skipped"));
    }
    printTable(scenario, link.name, rows, o_.rows);
    results_[link.name][scenario] = rows;
  }
}

}  // namespace bench
