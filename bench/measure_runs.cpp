// One measured run each: the reference, the real run (in rounds), the bulk
// copy and pt-table-sync, with the traffic they made and the branch checked.

#include <algorithm>
#include <filesystem>

#include "bench/measure.h"
#include "bench/measured_run.h"
#include "bench/process.h"

namespace bench {
namespace {

using replication::Algorithm;

void setTraffic(Figures& f, double bytesUp, double bytesDown, double scale = 1.0) {
  if (bytesUp < 0) return;
  f.mbUp = bytesUp * scale / 1e6;
  f.mbDown = bytesDown * scale / 1e6;
}

}  // namespace

void Bench::beginCount(const Link& link) {
  if (link.slow) {
    proxyStartCentral_ = link.centralProxy->counters();
    proxyStartBranch_ = link.branchProxy->counters();
    link.branchProxy->resetLongest();
  } else {
    countStartCentral_ = central_.requests();
    countStartBranch_ = branch_.requests();
  }
}

Bench::Traffic Bench::endCount(const Link& link) {
  Traffic t;
  if (link.slow) {
    const auto c = link.centralProxy->counters();
    const auto b = link.branchProxy->counters();
    t.trips = static_cast<long long>(c.roundTrips - proxyStartCentral_.roundTrips + b.roundTrips -
                                     proxyStartBranch_.roundTrips);
    // What crosses the slow link: the branch's traffic.
    t.bytesUp = static_cast<double>(b.bytesToServer - proxyStartBranch_.bytesToServer);
    t.bytesDown = static_cast<double>(b.bytesToClient - proxyStartBranch_.bytesToClient);
    t.longestWaitS = static_cast<double>(b.longestAnswerMicros) / 1e6 +
                     std::chrono::duration<double>(link.branchProxy->delay()).count();
    return t;
  }
  t.trips = central_.requests() - countStartCentral_ - overheadCentral_ + branch_.requests() - countStartBranch_ -
            overheadBranch_;
  return t;
}

void Bench::checkBranch(Figures& f, const std::string& expectedDigest, const std::string& what) {
  const std::string got = digest(branch_, "cadprod");
  if (got == expectedDigest) {
    f.check = "= " + what;
  } else {
    f.check = "MISMATCH with " + what;
    failed(f.name + " on " + what + ": branch digest " + got + ", expected " + expectedDigest);
  }
}

Figures Bench::measureRun(const Link& link, Algorithm algorithm, const std::string& scenario, bool sample, bool next) {
  Figures f;
  f.name = algorithm == Algorithm::PerProduct ? "reference (per product)"
           : next                             ? "batched, next run, kept"
                                              : "batched (the real run)";
  if (!next) std::filesystem::remove_all(keptHashes_);
  const std::string state = stateOf(scenario, false);
  const std::int64_t n = sample ? std::min(o_.sample, o_.rows) : o_.rows;
  const std::string sampleWhere = "codprod <= " + std::to_string(n);
  if (sample) f.name = "reference, sample of " + thousands(static_cast<double>(n));
  progress(f.name + ", " + scenario + ", " + link.name);
  restore(state, false);
  beginCount(link);
  const RunReport r = runMeasured(link.settings, algorithm,
                                  sample ? "select * from cadprod where " + sampleWhere : "select * from cadprod",
                                  o_.timeout, keptHashes_);
  const Traffic t = endCount(link);
  if (!r.ok) {
    f.note = "FAILED: " + r.message;
    failed(f.name + ", " + scenario + ", " + link.name + ": " + r.message);
    return f;
  }
  f.measured = true;
  f.seconds = r.seconds;
  f.roundTripsPerProduct = static_cast<double>(t.trips) / static_cast<double>(n);
  setTraffic(f, t.bytesUp, t.bytesDown);
  f.longestWaitS = t.longestWaitS;
  f.peakMb = static_cast<double>(r.peakRssKb) / 1024.0;
  f.maxGapMs = r.maxEventGapMs;
  f.startMb = static_cast<double>(r.startRssKb) / 1024.0;
  if (sample && n < o_.rows) {
    f.extrapolated = true;
    f.seconds = r.seconds * static_cast<double>(o_.rows) / static_cast<double>(n);
    setTraffic(f, t.bytesUp, t.bytesDown, static_cast<double>(o_.rows) / static_cast<double>(n));
    f.note = "* extrapolated linearly from " + thousands(static_cast<double>(n)) + " products in " +
             fixed(r.seconds, 2) + " s";
    // The sample's products as the full reference left them, the rest untouched.
    const bool same =
        digest(branch_, "cadprod", sampleWhere) == digest(branch_, "bench_expected_" + scenario, sampleWhere) &&
        digest(branch_, "cadprod", "NOT (" + sampleWhere + ")") == digest(branch_, state, "NOT (" + sampleWhere + ")");
    f.check = same ? "= reference result" : "MISMATCH with reference result";
    if (!same) failed(f.name + ", " + scenario + ", " + link.name + ": the sample's rows differ");
    return f;
  }
  if (algorithm == Algorithm::PerProduct && !expected_.count(scenario)) {
    expected_[scenario] = digest(branch_, "cadprod");
    saveBranchAs("bench_expected_" + scenario);
    f.check = "(is the reference result)";
    return f;
  }
  if (!expected_.count(scenario)) {
    f.check = "UNCHECKED";
    failed(f.name + ", " + scenario + ": no reference result to compare with");
    return f;
  }
  checkBranch(f, expected_.at(scenario), "reference result");
  return f;
}

std::pair<Figures, Figures> Bench::measureRounds(const Link& link, const std::string& scenario) {
  // A run of a second or less varies by a third from one to the next on a
  // shared machine: one alone says little against a target.
  constexpr int kRounds = 5;
  std::vector<Figures> runs[2];
  for (int r = 0; r < kRounds; ++r) {
    for (int next = 0; next < 2; ++next) {
      runs[next].push_back(measureRun(link, Algorithm::Batched, scenario, false, next == 1));
      if (!runs[next].back().measured) return {runs[0].back(), runs[next].back()};
    }
  }
  const auto median = [](const std::vector<Figures>& v) {
    std::vector<const Figures*> sorted;
    for (const Figures& f : v) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](const Figures* a, const Figures* b) { return a->seconds < b->seconds; });
    Figures f = *sorted[sorted.size() / 2];
    f.note = "median of " + std::to_string(v.size()) + " rounds:";
    for (std::size_t i = 0; i < v.size(); ++i) {
      f.note += (i ? ", " : " ") + fixed(v[i].seconds, 2);
      if (v[i].check.rfind("= ", 0) != 0) f.check = v[i].check;  // a mismatch in any round shows
    }
    f.note += " s";
    return f;
  };
  return {median(runs[0]), median(runs[1])};
}

void Bench::recordCopy(Figures& f, const ShellResult& r, const Traffic& t) {
  f.measured = true;
  f.seconds = r.seconds;
  f.roundTripsPerProduct = static_cast<double>(t.trips) / static_cast<double>(o_.rows);
  setTraffic(f, t.bytesUp, t.bytesDown);
  f.peakMb = static_cast<double>(r.peakRssKb) / 1024.0;
  checkBranch(f, centralDigest_, "central (a copy)");
}

Figures Bench::measureBulk(const Link& link, bool compressed) {
  Figures f;
  f.name = compressed ? "bulk copy, both --compress" : "bulk copy (dump | mariadb)";
  progress(f.name + ", " + link.name);
  restore("bench_state_empty", false);
  const std::string cnf =
      "--defaults-file=" + shellQuote(clientCnf_) + " --protocol=tcp" + (compressed ? " --compress" : "");
  const std::string cmd = "mariadb-dump " + cnf + " -P " + std::to_string(link.centralPort) +
                          " --no-create-info --skip-triggers beleza cadprod | mariadb " + cnf + " -P " +
                          std::to_string(link.branchPort) + " beleza";
  beginCount(link);
  const ShellResult r = runShell(cmd, o_.timeout, work_ + "/bulk.log");
  const Traffic t = endCount(link);
  if (r.exitCode != 0) {
    f.note = "FAILED: " + r.output;
    failed(f.name + " on " + link.name + ": " + r.output);
    return f;
  }
  recordCopy(f, r, t);
  return f;
}

Figures Bench::measurePt(const Link& link, const std::string& scenario) {
  Figures f;
  f.name = "pt-table-sync --execute";
  if (!ptAvailable_) {
    f.note = "n/a (pt-table-sync or Perl's DBD::mysql is not installed)";
    return f;
  }
  if (link.slow && scenario == "empty" && !o_.ptSlowEmpty) {
    f.note = "skipped: one statement per product on a slow link (--pt-slow-empty runs it)";
    return f;
  }
  progress(f.name + ", " + scenario + ", " + link.name);
  restore(stateOf(scenario, true), true);
  const std::string dsn = "h=127.0.0.1,F=" + clientCnf_ + ",P=";
  const std::string cmd = "pt-table-sync --execute --charset utf8mb4 " +
                          shellQuote(dsn + std::to_string(link.centralPort) + ",D=beleza,t=cadprod") + " " +
                          shellQuote(dsn + std::to_string(link.branchPort));
  beginCount(link);
  const ShellResult r = runShell(cmd, o_.timeout, work_ + "/pt.log");
  const Traffic t = endCount(link);
  if (r.timedOut || (r.exitCode != 0 && r.exitCode != 2)) {
    // pt-table-sync exits 2 when it found (and synced) differences, 0 when none.
    f.note = (r.timedOut ? "timed out: " : "FAILED: ") + r.output;
    failed("pt-table-sync, " + scenario + ", " + link.name + ": " + r.output);
    return f;
  }
  recordCopy(f, r, t);
  return f;
}

}  // namespace bench
