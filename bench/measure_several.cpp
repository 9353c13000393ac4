// The real run on several branches at once against one: each further branch
// is another database on the branch server, behind a proxy of its own.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "bench/measure.h"
#include "bench/measured_run.h"

namespace bench {
namespace {

using replication::Algorithm;

std::string furtherDatabase(int k) { return "bench_filial" + std::to_string(k); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string listed(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : ", ") + fixed(x, 2);
  return s;
}

}  // namespace

// The settings of `link` with branches 2..n added, each through a new proxy
// like `spec` (kept in `proxies`); their databases made.
std::string Bench::severalSettings(const Link& link, const LinkSpec& spec,
                                   std::vector<std::unique_ptr<DelayProxy>>& proxies) {
  std::string settings;
  {
    std::ifstream in(link.settings);
    settings.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (int k = 2; k <= o_.branches; ++k) {
    branch_.exec("CREATE DATABASE IF NOT EXISTS " + furtherDatabase(k));
    proxies.push_back(
        std::make_unique<DelayProxy>(s_.branchPort, std::chrono::milliseconds(spec.delayMs), spec.kBytesPerSecond));
    settings += "\n[filial-loja" + std::to_string(k) +
                "]\nhost=127.0.0.1\nport=" + std::to_string(proxies.back()->port()) +
                "\ndatabase=" + furtherDatabase(k) + "\nuser=root\npassword=" + s_.password +
                "\ncompress=" + (o_.compress ? "1" : "0") + "\n";
  }
  const std::string several = work_ + "/several.cnf";
  writePrivateFile(several, settings);
  return several;
}

// One run from `scenario`'s state on every branch of `settings`, behind
// `lines`: its time, its bytes over them all added to `mbUp`/`mbDown`; false
// (recorded) when it failed or the branches ended unlike each other.
bool Bench::severalRound(const std::string& settings, const std::vector<DelayProxy*>& lines,
                         const std::string& scenario, const Link& link, SeveralFigures& out) {
  const int branches = static_cast<int>(lines.size());
  const std::string what = "batched on " + std::to_string(branches) + " branch(es), " + scenario + ", " + link.name;
  progress(what);
  restore(stateOf(scenario, false), false);
  for (int k = 2; k <= branches; ++k) {
    const std::string t = furtherDatabase(k) + ".cadprod";
    branch_.exec("DROP TABLE IF EXISTS " + t);
    branch_.exec("CREATE TABLE " + t + " LIKE cadprod");
    branch_.exec("INSERT INTO " + t + " SELECT * FROM cadprod");
  }
  branch_.settle();
  std::vector<DelayProxy::Counters> before;
  for (DelayProxy* p : lines) before.push_back(p->counters());
  const RunReport r = runMeasured(settings, Algorithm::Batched, "select * from cadprod", o_.timeout);
  out.mbUp = out.mbDown = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const DelayProxy::Counters after = lines[i]->counters();
    out.mbUp += static_cast<double>(after.bytesToServer - before[i].bytesToServer) / 1e6;
    out.mbDown += static_cast<double>(after.bytesToClient - before[i].bytesToClient) / 1e6;
  }
  if (!r.ok) {
    failed(what + ": " + r.message);
    return false;
  }
  out.seconds.push_back(r.seconds);
  bool same = true;
  const std::string want = branches > 1 ? digest(branch_, "cadprod") : "";
  for (int k = 2; k <= branches; ++k)
    if (digest(branch_, furtherDatabase(k) + ".cadprod") != want) {
      failed("branch " + std::to_string(k) + " of " + std::to_string(branches) + " differs from the first, " +
             scenario + ", " + link.name);
      same = false;
    }
  return same;
}

void Bench::measureSeveral(const Link& link, const LinkSpec& spec) {
  const int n = o_.branches;
  std::vector<std::unique_ptr<DelayProxy>> proxies;
  const std::string several = severalSettings(link, spec, proxies);
  std::vector<DelayProxy*> allLines{link.branchProxy};
  for (auto& p : proxies) allLines.push_back(p.get());

  for (const std::string scenario : {"empty", "uptodate"}) {
    if (!std::count(o_.scenarios.begin(), o_.scenarios.end(), scenario)) continue;
    // Rounds of one and n alternating: on a shared machine single runs of
    // either vary by a third, so each figure is the median of its rounds.
    constexpr int kRounds = 5;
    SeveralFigures one, all;  // bytes: the last round's
    bool ok = true;
    for (int r = 0; r < kRounds && ok; ++r)
      ok = severalRound(link.settings, {link.branchProxy}, scenario, link, one) &&
           severalRound(several, allLines, scenario, link, all);
    std::printf("\n== %d branches at once, %s, %s (each branch behind its own link) ==\n", n, scenario.c_str(),
                link.name.c_str());
    if (!ok) {
      std::printf("  FAILED (see the end)\n");
      continue;
    }
    const double once = median(one.seconds), together = median(all.seconds);
    std::printf("  one branch %9.3f s   %7.2f MB up %7.2f MB down   (median of %s s)\n", once, one.mbUp, one.mbDown,
                listed(one.seconds).c_str());
    std::printf("  %d branches %8.3f s   %7.2f MB up %7.2f MB down (all links)   (median of %s s)\n", n, together,
                all.mbUp, all.mbDown, listed(all.seconds).c_str());
    std::printf("  %.2fx the time for one (target <= 1.3x): %s\n", together / once,
                together <= 1.3 * once ? "met" : "NOT met");
    std::fflush(stdout);
  }
  for (int k = 2; k <= n; ++k) branch_.exec("DROP DATABASE IF EXISTS " + furtherDatabase(k));
}

}  // namespace bench
