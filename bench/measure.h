// The measured runs: the per-product reference, the batched run, the bulk copy
// and pt-table-sync, each from a prepared branch state, counted and checked.

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/process.h"
#include "bench/proxy.h"
#include "bench/report.h"
#include "bench/servers.h"
#include "replication/run.h"

namespace bench {

// Measures on one pair of servers. A failed run or a branch that differs from
// what it should hold is recorded in failures(), not thrown; a statement of
// the benchmark's own that fails throws std::runtime_error.
class Bench {
 public:
  Bench(const Options& o, const Servers& s, const std::string& work);

  // Seeds central unless it holds this catalogue already, reads its size and
  // digest, and builds the empty branch state.
  void prepare();
  Catalogue catalogue() const;
  std::string centralServerInfo() { return central_.connection().serverInfo(); }

  // Every wanted scenario on `link`, each printed as its table.
  void measureLink(const Link& link);
  // The real run on o.branches branches at once against one, on a slow link
  // like `link` (`spec`): each further branch is another database on the
  // branch server behind a proxy of its own. Prints the times and their ratio.
  void measureSeveral(const Link& link, const LinkSpec& spec);

  const Results& results() const { return results_; }
  // The bulk copy measured on `link`; not measured when there was none.
  const Figures& bulkCopy(const std::string& link) const;
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void seedCentral();
  void describeCentral();
  void buildStates();

  std::string digest(Admin& a, const std::string& table, const std::string& where = "");
  void restore(const std::string& state, bool primaryKey);
  void saveBranchAs(const std::string& table);
  void modifyChanged(const std::string& table);
  std::string stateOf(const std::string& scenario, bool pt) const;

  // Round trips and bytes each way of everything between begin() and end()
  // on `link`; bytes only through a link's proxies (-1 on loopback).
  struct Traffic {
    long long trips = 0;
    double bytesUp = -1, bytesDown = -1;
    double longestWaitS = -1;  // on a slow link: one branch request's longest wait, both ways' delays included
  };
  void beginCount(const Link& link);
  Traffic endCount(const Link& link);

  // `next`: the real run again, with the hashes the one before kept (as a
  // nightly run finds the last night's); otherwise none are kept before it.
  Figures measureRun(const Link& link, replication::Algorithm algorithm, const std::string& scenario, bool sample,
                     bool next = false);
  // The real run on the up-to-date or changed branch in rounds, each a run
  // with no kept hashes then the next run with the hashes it kept: the
  // figures of each's median round, every round's time in its note.
  std::pair<Figures, Figures> measureRounds(const Link& link, const std::string& scenario);
  void recordCopy(Figures& f, const ShellResult& r, const Traffic& t);
  Figures measureBulk(const Link& link, bool compressed);
  Figures measurePt(const Link& link, const std::string& scenario);
  void checkBranch(Figures& f, const std::string& expectedDigest, const std::string& what);

  // Several branches at once (measure_several.cpp).
  struct SeveralFigures {
    std::vector<double> seconds;  // each round's
    double mbUp = 0, mbDown = 0;  // across every branch's link, last round
  };
  std::string severalSettings(const Link& link, const LinkSpec& spec,
                              std::vector<std::unique_ptr<DelayProxy>>& proxies);
  bool severalRound(const std::string& settings, const std::vector<DelayProxy*>& lines, const std::string& scenario,
                    const Link& link, SeveralFigures& out);
  void failed(const std::string& what);
  void progress(const std::string& what);

  const Options& o_;
  const Servers& s_;
  std::string work_;
  std::string clientCnf_;
  std::string keptHashes_;  // the real run's kept hashes (replication/hash_cache.h)
  Admin central_;
  Admin branch_;
  long long overheadCentral_ = 1, overheadBranch_ = 1;
  long long countStartCentral_ = 0, countStartBranch_ = 0;
  DelayProxy::Counters proxyStartCentral_, proxyStartBranch_;
  std::vector<std::string> columns_;
  std::string centralDigest_;
  double centralBytes_ = 0, centralValueBytes_ = 0;
  bool ptAvailable_ = false;
  std::map<std::string, std::string> expected_;  // scenario -> reference's result digest
  Results results_;
  std::map<std::string, Figures> bulk_;  // link -> the bulk copy
  std::vector<std::string> failures_;
};

}  // namespace bench
