// The measured runs on one pair of servers.

#include "bench/measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "bench/measured_run.h"
#include "bench/process.h"
#include "bench/proxy.h"
#include "sample/seed.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using replication::Algorithm;

// `t` or `db.t`, each name in backquotes.
std::string quotedTable(const std::string& table) {
  const auto dot = table.find('.');
  if (dot == std::string::npos) return "`" + table + "`";
  return "`" + table.substr(0, dot) + "`.`" + table.substr(dot + 1) + "`";
}

// An order-independent digest of a table's rows over every column: the count
// and two sums of 64-bit halves of each row's MD5, QUOTE keeping NULL apart
// from text and every byte of the values.
std::string digestSql(const std::vector<std::string>& columns, const std::string& table,
                      const std::string& where = "") {
  std::string row = "CONCAT_WS(','";
  for (const auto& c : columns) row += ",QUOTE(`" + c + "`)";
  row += ")";
  return "SELECT CONCAT(COUNT(*), ':', COALESCE(SUM(CAST(CONV(LEFT(h,16),16,10) AS UNSIGNED)),0), ':',"
         " COALESCE(SUM(CAST(CONV(RIGHT(h,16),16,10) AS UNSIGNED)),0)) FROM (SELECT MD5(" +
         row + ") AS h FROM " + quotedTable(table) + (where.empty() ? "" : " WHERE " + where) + ") x";
}

void setTraffic(Figures& f, double bytesUp, double bytesDown, double scale = 1.0) {
  if (bytesUp < 0) return;
  f.mbUp = bytesUp * scale / 1e6;
  f.mbDown = bytesDown * scale / 1e6;
}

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

std::string Bench::digest(Admin& a, const std::string& table, const std::string& where) {
  return a.one(digestSql(columns_, table, where));
}

void Bench::failed(const std::string& what) {
  std::fprintf(stderr, "\nCHECK FAILED: %s\n", what.c_str());
  failures_.push_back(what);
}

void Bench::progress(const std::string& what) { std::fprintf(stderr, "  .. %s\n", what.c_str()); }

const Figures& Bench::bulkCopy(const std::string& link) const {
  static const Figures kNone;
  const auto it = bulk_.find(link);
  return it == bulk_.end() ? kNone : it->second;
}

void Bench::seedCentral() {
  central_.exec("CREATE TABLE IF NOT EXISTS bench_meta (k VARCHAR(64) PRIMARY KEY, v VARCHAR(255))");
  const std::string want = "rows=" + std::to_string(o_.rows) + " seed=" + std::to_string(o_.seed) +
                           (o_.schema == sample::CadprodSchema::Double ? " schema=double" : "") + " v1";
  const bool haveTable = central_.one(
                             "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()"
                             " AND table_name='cadprod'") == "1";
  if (haveTable && central_.one("SELECT v FROM bench_meta WHERE k='catalogue'") == want &&
      central_.one("SELECT COUNT(*) FROM cadprod") == std::to_string(o_.rows)) {
    std::fprintf(stderr, "central already holds the catalogue (%s)\n", want.c_str());
    return;
  }
  std::fprintf(stderr, "seeding central with %s products\n", thousands(static_cast<double>(o_.rows)).c_str());
  central_.exec("DELETE FROM bench_meta WHERE k='catalogue'");
  central_.exec("DROP TABLE IF EXISTS cadprod");
  // The central key is unique, as a real catalogue's is; pt-table-sync needs it.
  sample::createCadprod(central_.connection(), "cadprod", true, o_.schema);
  sample::SeedOptions so;
  so.rows = o_.rows;
  so.seed = o_.seed;
  const auto start = Clock::now();
  sample::seedCadprod(central_.connection(), so, [&](std::int64_t done) {
    if (done % 100000 == 0) std::fprintf(stderr, "  %s products\n", thousands(static_cast<double>(done)).c_str());
  });
  std::fprintf(stderr, "  seeded in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  central_.exec("INSERT INTO bench_meta VALUES ('catalogue', '" + want + "')");
}

void Bench::describeCentral() {
  for (const auto& r : central_.rows("SELECT column_name FROM information_schema.columns WHERE table_schema=DATABASE()"
                                     " AND table_name='cadprod' ORDER BY ordinal_position"))
    columns_.push_back(r[0]);
  central_.exec("ANALYZE TABLE cadprod");
  centralBytes_ = std::stod(
      central_.one("SELECT data_length + index_length FROM information_schema.tables WHERE table_schema=DATABASE()"
                   " AND table_name='cadprod'"));
  std::string sum = "0";
  for (const auto& c : columns_) sum += "+COALESCE(LENGTH(`" + c + "`),0)";
  centralValueBytes_ = std::stod(central_.one("SELECT COALESCE(SUM(" + sum + "),0) FROM cadprod"));
  centralDigest_ = digest(central_, "cadprod");
}

std::string Bench::stateOf(const std::string& scenario, bool pt) const {
  if (scenario == "empty") return "bench_state_empty";
  return std::string(pt ? "bench_pt_" : "bench_state_") + scenario;
}

void Bench::restore(const std::string& state, bool primaryKey) {
  branch_.exec("DROP TABLE IF EXISTS cadprod");
  sample::createCadprod(branch_.connection(), "cadprod", primaryKey, o_.schema);
  branch_.exec("INSERT INTO cadprod SELECT * FROM `" + state + "`");
  branch_.exec("ANALYZE TABLE cadprod");
  branch_.settle();
  central_.settle();
}

void Bench::saveBranchAs(const std::string& table) {
  branch_.exec("DROP TABLE IF EXISTS `" + table + "`");
  sample::createCadprod(branch_.connection(), table, false, o_.schema);
  branch_.exec("INSERT INTO `" + table + "` SELECT * FROM cadprod");
}

// 1% of the products changed, each in one way that an exact comparison must
// see (a last decimal, letter case, a trailing space, an accent, NULL against
// a value, a second), and 1% missing.
void Bench::modifyChanged(const std::string& t) {
  static const char* const kChanges[] = {
      "pcompra = COALESCE(pcompra, 0) + 0.0001",
      "descricao = CONCAT(LOWER(LEFT(descricao, 1)), SUBSTRING(descricao, 2))",
      "descricao = CONCAT(COALESCE(descricao, ''), ' ')",
      "und = NULL",
      "dtcadastro = NULL",
      "peso = COALESCE(peso, 0) + 1",
      "CFOPVenda = LEFT(CONCAT('9', COALESCE(CFOPVenda, '')), 5)",
      "dtcadastro = CASE WHEN dtcadastro > '1000-01-01' THEN dtcadastro + INTERVAL 1 SECOND"
      " ELSE '2001-01-01 00:00:01' END",
      "descricao = CASE WHEN descricao LIKE BINARY '%ã%' THEN REPLACE(descricao, 'ã', 'a')"
      " WHEN descricao LIKE BINARY '%a%' THEN REPLACE(descricao, 'a', 'á') ELSE CONCAT(COALESCE(descricao, ''), 'é') "
      "END",
  };
  const int n = static_cast<int>(std::size(kChanges));
  for (int k = 0; k < n; ++k)
    branch_.exec("UPDATE `" + t + "` SET " + kChanges[k] + " WHERE codprod % 100 = 17 AND (codprod DIV 100) % " +
                 std::to_string(n) + " = " + std::to_string(k));
  branch_.exec("DELETE FROM `" + t + "` WHERE codprod % 100 = 58");
}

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

// The figures of a command that copies central to the branch, and the check
// that the branch is now that copy.
void Bench::recordCopy(Figures& f, const ShellResult& r, const Traffic& t) {
  f.measured = true;
  f.seconds = r.seconds;
  f.roundTripsPerProduct = static_cast<double>(t.trips) / static_cast<double>(o_.rows);
  setTraffic(f, t.bytesUp, t.bytesDown);
  f.peakMb = static_cast<double>(r.peakRssKb) / 1024.0;
  checkBranch(f, centralDigest_, "central (a copy)");
}

// Compressed: both ends use the client protocol's compression, as both
// connections cross the link.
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

void Bench::buildStates() {
  branch_.exec("DROP TABLE IF EXISTS bench_state_empty");
  sample::createCadprod(branch_.connection(), "bench_state_empty", false, o_.schema);
}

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

void Bench::measureSeveral(const Link& link, const LinkSpec& spec) {
  const int n = o_.branches;
  std::vector<std::unique_ptr<DelayProxy>> proxies;
  std::string settings;
  {
    std::ifstream in(link.settings);
    settings.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (int k = 2; k <= n; ++k) {
    const std::string db = "bench_filial" + std::to_string(k);
    branch_.exec("CREATE DATABASE IF NOT EXISTS " + db);
    proxies.push_back(
        std::make_unique<DelayProxy>(s_.branchPort, std::chrono::milliseconds(spec.delayMs), spec.kBytesPerSecond));
    settings += "\n[filial-loja" + std::to_string(k) +
                "]\nhost=127.0.0.1\nport=" + std::to_string(proxies.back()->port()) + "\ndatabase=" + db +
                "\nuser=root\npassword=" + s_.password + "\ncompress=" + (o_.compress ? "1" : "0") + "\n";
  }
  const std::string several = work_ + "/several.cnf";
  writePrivateFile(several, settings);

  for (const std::string scenario : {"empty", "uptodate"}) {
    if (!std::count(o_.scenarios.begin(), o_.scenarios.end(), scenario)) continue;
    // Rounds of one and n alternating: on a shared machine single runs of
    // either vary by a third, so each figure is the median of its rounds.
    constexpr int kRounds = 5;
    std::vector<double> seconds[2];
    double mbUp[2] = {0, 0}, mbDown[2] = {0, 0};  // across every branch's link, last round
    bool ok = true;
    for (int step = 0; step < 2 * kRounds && ok; ++step) {
      const int run = step % 2;
      const int branches = run == 0 ? 1 : n;
      progress("batched on " + std::to_string(branches) + " branch(es), " + scenario + ", " + link.name);
      restore(stateOf(scenario, false), false);
      for (int k = 2; k <= n; ++k) {
        const std::string t = "bench_filial" + std::to_string(k) + ".cadprod";
        branch_.exec("DROP TABLE IF EXISTS " + t);
        branch_.exec("CREATE TABLE " + t + " LIKE cadprod");
        branch_.exec("INSERT INTO " + t + " SELECT * FROM cadprod");
      }
      branch_.settle();
      std::vector<DelayProxy*> lines{link.branchProxy};
      if (run == 1)
        for (auto& p : proxies) lines.push_back(p.get());
      std::vector<DelayProxy::Counters> before;
      for (DelayProxy* p : lines) before.push_back(p->counters());
      const RunReport r =
          runMeasured(run == 0 ? link.settings : several, Algorithm::Batched, "select * from cadprod", o_.timeout);
      mbUp[run] = mbDown[run] = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const DelayProxy::Counters after = lines[i]->counters();
        mbUp[run] += static_cast<double>(after.bytesToServer - before[i].bytesToServer) / 1e6;
        mbDown[run] += static_cast<double>(after.bytesToClient - before[i].bytesToClient) / 1e6;
      }
      if (!r.ok) {
        failed("batched on " + std::to_string(branches) + " branches, " + scenario + ", " + link.name + ": " +
               r.message);
        ok = false;
        break;
      }
      seconds[run].push_back(r.seconds);
      if (run == 1) {
        const std::string want = digest(branch_, "cadprod");
        for (int k = 2; k <= n; ++k)
          if (digest(branch_, "bench_filial" + std::to_string(k) + ".cadprod") != want) {
            failed("branch " + std::to_string(k) + " of " + std::to_string(n) + " differs from the first, " + scenario +
                   ", " + link.name);
            ok = false;
          }
      }
    }
    std::printf("\n== %d branches at once, %s, %s (each branch behind its own link) ==\n", n, scenario.c_str(),
                link.name.c_str());
    if (!ok) {
      std::printf("  FAILED (see the end)\n");
      continue;
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const auto rounds = [](const std::vector<double>& v) {
      std::string s;
      for (double x : v) s += (s.empty() ? "" : ", ") + fixed(x, 2);
      return s;
    };
    const double one = median(seconds[0]), several = median(seconds[1]);
    std::printf("  one branch %9.3f s   %7.2f MB up %7.2f MB down   (median of %s s)\n", one, mbUp[0], mbDown[0],
                rounds(seconds[0]).c_str());
    std::printf("  %d branches %8.3f s   %7.2f MB up %7.2f MB down (all links)   (median of %s s)\n", n, several,
                mbUp[1], mbDown[1], rounds(seconds[1]).c_str());
    std::printf("  %.2fx the time for one (target <= 1.3x): %s\n", several / one,
                several <= 1.3 * one ? "met" : "NOT met");
    std::fflush(stdout);
  }
  for (int k = 2; k <= n; ++k) branch_.exec("DROP DATABASE IF EXISTS bench_filial" + std::to_string(k));
}

}  // namespace bench
