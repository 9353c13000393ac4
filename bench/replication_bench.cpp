// replication_bench: the replication run against its per-product reference, a
// bulk copy and pt-table-sync, on loopback and on a delayed link.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/measured_run.h"
#include "bench/process.h"
#include "bench/proxy.h"
#include "bench/seed.h"
#include "db/connection.h"
#include "db/error.h"
#include "db/query.h"
#include "replication/run.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

using replication::Algorithm;

constexpr const char* kHelp = R"(usage: replication_bench [options]

Seeds the central server's cadprod with N products and, for each scenario,
measures on the branch:
  reference     the per-product run (one existence check and one statement per product)
  batched       the real run (Algorithm::Batched)
  bulk copy     mariadb-dump --no-create-info | mariadb into an empty table
  pt-table-sync pt-table-sync --execute, on a branch table with codprod as primary key
first on loopback, then through a proxy that delays every packet D ms each way.
After every run the branch is compared with the reference's result (the bulk
copy and pt-table-sync with the central table, whose exact copy they make);
a mismatch or a failed run makes the exit status 1.

Scenarios:
  empty      empty branch: every product is inserted
  uptodate   the branch holds what a run writes: every product is compared or updated
  changed    as uptodate, with 1% of the products changed and 1% missing

Options:
  --rows N            products (default 10000; e.g. 100000 or 1000000)
  --delay D           milliseconds each way on the slow link (default 10; 0 skips the slow link)
  --sample S          products of the reference's sample on the slow link, extrapolated
                      linearly (default 300; 0 runs it on all products)
  --scenarios LIST    comma-separated, default empty,uptodate,changed
  --runs LIST         which of batched,bulk,pt to measure besides the reference
                      (default batched,bulk,pt)
  --seed S            seed of the catalogue (default 1)
  --servers DIR       use the running servers of scripts/servers.sh in DIR (not stopped
                      at the end; central is reseeded only when its catalogue differs)
  --pt-slow-empty     also run pt-table-sync on the slow link for the empty branch
                      (one statement per product: very slow)
  --timeout SECONDS   limit for each single run (default 7200)
  --source-dir DIR    project folder with scripts/servers.sh (default: the built one)
  --help              this text

Round trips: on loopback they are the requests the two servers counted
(SHOW GLOBAL STATUS Questions + Com_stmt_prepare, both servers); on the slow link
the client's bursts counted by the proxy (connections' handshakes included).
Peak memory is the run's own process (ru_maxrss of a child forked for it; for the
bulk copy and pt-table-sync the largest process of the command).
Targets (for 100,000 products) are printed with the figures; missing one does not
change the exit status.
)";

using Clock = std::chrono::steady_clock;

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
  std::string sourceDir = BENCH_SOURCE_DIR;
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::int64_t number(const std::string& option, const char* text) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (!*text || *end || v < 0) throw std::invalid_argument(option + " needs a number, not '" + text + "'");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto next = [&]() -> const char* {
      if (a + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++a];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (arg == "--rows") {
      o.rows = number(arg, next());
    } else if (arg == "--delay") {
      o.delayMs = static_cast<int>(number(arg, next()));
    } else if (arg == "--sample") {
      o.sample = number(arg, next());
    } else if (arg == "--scenarios") {
      o.scenarios = splitList(next());
      for (const auto& s : o.scenarios)
        if (s != "empty" && s != "uptodate" && s != "changed") throw std::invalid_argument("unknown scenario " + s);
    } else if (arg == "--runs") {
      const auto list = splitList(next());
      o.runs = {list.begin(), list.end()};
      for (const auto& r : o.runs)
        if (r != "batched" && r != "bulk" && r != "pt") throw std::invalid_argument("unknown run " + r);
    } else if (arg == "--seed") {
      o.seed = static_cast<std::uint64_t>(number(arg, next()));
    } else if (arg == "--servers") {
      o.serversDir = next();
    } else if (arg == "--pt-slow-empty") {
      o.ptSlowEmpty = true;
    } else if (arg == "--timeout") {
      o.timeout = static_cast<int>(number(arg, next()));
    } else if (arg == "--source-dir") {
      o.sourceDir = next();
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (o.rows < 1) throw std::invalid_argument("--rows must be at least 1");
  return o;
}

std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The value of `key` in `[group]` of a MySQL option file.
std::string optionValue(const std::string& path, const std::string& group, const std::string& key) {
  std::ifstream in(path);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto eq = line.find('=');
    if (current == group && eq != std::string::npos && line.substr(0, eq) == key) return line.substr(eq + 1);
  }
  throw std::runtime_error("no " + key + " in [" + group + "] of " + path);
}

void writePrivateFile(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), 0600);
}

struct Servers {
  std::string dir;
  std::string settings;  // [central] and [juazeiro]
  std::string password;
  int centralPort = 0;
  int branchPort = 0;
};

// Starts scripts/servers.sh in a folder of ours and stops it when destroyed;
// an interrupt stops it too and removes `work`.
class OwnedServers {
 public:
  OwnedServers(const std::string& script, const std::string& dir, const std::string& work)
      : script_(script), dir_(dir) {
    installInterruptCleanup({"/bin/bash", "-c", "bash \"$0\" stop \"$1\"; rm -rf \"$2\"", script_, dir_, work});
    std::fprintf(stderr, "starting test servers in %s\n", dir_.c_str());
    const ShellResult r = runShell("bash " + shellQuote(script_) + " start " + shellQuote(dir_), 300,
                                   dir_ + ".start.log");
    if (r.exitCode != 0) {
      stop();
      throw std::runtime_error("scripts/servers.sh start failed:\n" + r.output);
    }
  }
  ~OwnedServers() { stop(); }
  OwnedServers(const OwnedServers&) = delete;
  OwnedServers& operator=(const OwnedServers&) = delete;

 private:
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    runShell("bash " + shellQuote(script_) + " stop " + shellQuote(dir_), 120, dir_ + ".stop.log");
  }
  std::string script_, dir_;
  bool stopped_ = false;
};

Servers readServers(const std::string& dir) {
  const auto env = readEnvFile(dir + "/servers.env");
  Servers s;
  s.dir = dir;
  s.settings = env.at("CONFIG");
  s.centralPort = std::stoi(env.at("CENTRAL_PORT"));
  s.branchPort = std::stoi(env.at("BRANCH_PORT"));
  s.password = optionValue(s.settings, "central", "password");
  return s;
}

std::string settingsText(int centralPort, int branchPort, const std::string& password) {
  std::string t;
  for (auto [group, port] : {std::pair{"central", centralPort}, std::pair{"juazeiro", branchPort}})
    t += std::string("[") + group + "]\nhost=127.0.0.1\nport=" + std::to_string(port) +
         "\ndatabase=beleza\nuser=root\npassword=" + password + "\n\n";
  return t;
}

// A connection of the benchmark's own to one server, for preparing tables
// and reading figures.
class Admin {
 public:
  Admin(const std::string& settings, const std::string& group, const std::string& label)
      : c_(settings, group, label) {
    c_.SetConnected(true);
  }
  db::Connection& connection() { return c_; }
  void exec(const std::string& sql) {
    try {
      c_.execute(sql);
    } catch (const db::Error& e) {
      throw std::runtime_error(std::string(e.what()) + "\n  in: " + sql.substr(0, 300));
    }
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    db::Query q(c_);
    q.SQL.Add(sql);
    q.Open();
    std::vector<std::vector<std::string>> out;
    for (; !q.Eof(); q.Next()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.FieldCount(); ++i)
        row.push_back(q.Fields(i).IsNull() ? "NULL" : std::string(q.Fields(i).raw()));
      out.push_back(std::move(row));
    }
    return out;
  }
  std::string one(const std::string& sql) {
    const auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }

  // Waits until the server has flushed its dirty pages and merged what earlier
  // writes left behind, so that no run pays for the one before it.
  void settle() {
    exec("SET GLOBAL innodb_max_dirty_pages_pct_lwm = 0");
    exec("SET GLOBAL innodb_max_dirty_pages_pct = 0");
    for (int i = 0; i < 300; ++i) {
      const std::string dirty = one(
          "SELECT variable_value FROM information_schema.global_status "
          "WHERE variable_name = 'INNODB_BUFFER_POOL_PAGES_DIRTY'");
      if (dirty.empty() || std::stoll(dirty) < 50) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    exec("SET GLOBAL innodb_max_dirty_pages_pct = 90");
    exec("SET GLOBAL innodb_max_dirty_pages_pct_lwm = 0");
  }

  // Requests the server has answered so far (Questions leaves out prepares).
  long long requests() {
    long long n = 0;
    for (const auto& r : rows("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions','Com_stmt_prepare')"))
      n += std::stoll(r[1]);
    return n;
  }

 private:
  db::Connection c_;
};

// An order-independent digest of a table's rows over every column: the count
// and two sums of 64-bit halves of each row's MD5, QUOTE keeping NULL apart
// from text and every byte of the values.
std::string digestSql(const std::vector<std::string>& columns, const std::string& table,
                      const std::string& where = "") {
  std::string row = "CONCAT_WS(','";
  for (const auto& c : columns) row += ",QUOTE(`" + c + "`)";
  row += ")";
  return "SELECT CONCAT(COUNT(*), ':', COALESCE(SUM(CAST(CONV(LEFT(h,16),16,10) AS UNSIGNED)),0), ':',"
         " COALESCE(SUM(CAST(CONV(RIGHT(h,16),16,10) AS UNSIGNED)),0)) FROM (SELECT MD5(" + row +
         ") AS h FROM `" + table + "`" + (where.empty() ? "" : " WHERE " + where) + ") x";
}

struct Figures {
  static Figures skipped(std::string name, std::string note) {
    Figures f;
    f.name = std::move(name);
    f.note = std::move(note);
    return f;
  }

  std::string name;
  std::string note;          // instead of figures: n/a, skipped, failed
  bool measured = false;
  double seconds = 0;
  bool extrapolated = false;
  double roundTripsPerProduct = -1;
  double peakMb = -1;
  double maxGapMs = -1;
  double startMb = -1;       // the forked process's size before the run
  std::string check;         // how the branch compared
};

std::string thousands(double v) {
  const std::string digits = std::to_string(std::llabs(std::llround(v)));
  std::string out = v < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string mb(double bytes) { return fixed(bytes / (1024.0 * 1024.0), 1) + " MB"; }

void printTable(const std::string& title, const std::vector<Figures>& rows, std::int64_t products) {
  const Figures* ref = nullptr;
  const Figures* bulk = nullptr;
  for (const auto& f : rows) {
    if (f.measured && f.name.rfind("reference", 0) == 0) ref = &f;
    if (f.measured && f.name.rfind("bulk", 0) == 0) bulk = &f;
  }
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-28s %10s %12s %11s %9s %8s %8s %8s  %s\n", "run", "time s", "products/s", "trips/prod",
              "peak MB", "x ref", "/ bulk", "UI gap", "branch");
  for (const auto& f : rows) {
    if (!f.measured) {
      std::printf("  %-28s %s\n", f.name.c_str(), f.note.c_str());
      continue;
    }
    auto cell = [](bool has, const std::string& text) { return has ? text : std::string("-"); };
    std::printf("  %-28s %10s %12s %11s %9s %8s %8s %8s  %s\n", f.name.c_str(),
                (fixed(f.seconds, 3) + (f.extrapolated ? "*" : "")).c_str(),
                thousands(static_cast<double>(products) / f.seconds).c_str(),
                cell(f.roundTripsPerProduct >= 0, fixed(f.roundTripsPerProduct, 4)).c_str(),
                cell(f.peakMb >= 0, fixed(f.peakMb, 1)).c_str(),
                cell(ref != nullptr, fixed(ref ? ref->seconds / f.seconds : 0, 1)).c_str(),
                cell(bulk != nullptr, fixed(bulk ? f.seconds / bulk->seconds : 0, 2)).c_str(),
                cell(f.maxGapMs >= 0, fixed(f.maxGapMs, 0) + "ms").c_str(), f.check.c_str());
    if (!f.note.empty()) std::printf("  %-28s   (%s)\n", "", f.note.c_str());
  }
  std::fflush(stdout);
}

struct Link {
  std::string name;
  bool slow = false;
  std::string settings;
  int centralPort = 0, branchPort = 0;
  DelayProxy* centralProxy = nullptr;
  DelayProxy* branchProxy = nullptr;
};

class Bench {
 public:
  Bench(const Options& o, const Servers& s, const std::string& work)
      : o_(o), s_(s), work_(work), central_(s.settings, "central", "Central"),
        branch_(s.settings, "juazeiro", "Filial Juazeiro") {
    clientCnf_ = work_ + "/client.cnf";
    writePrivateFile(clientCnf_, "[client]\nuser=root\npassword=" + s_.password + "\nhost=127.0.0.1\n");
    // Reading the counters is itself a request; measure how many it adds.
    const long long c0 = central_.requests();
    overheadCentral_ = central_.requests() - c0;
    const long long b0 = branch_.requests();
    overheadBranch_ = branch_.requests() - b0;
  }

  int run();

 private:
  void seedCentral();
  void describeCentral();
  void buildStates();

  std::string digest(Admin& a, const std::string& table, const std::string& where = "") {
    return a.one(digestSql(columns_, table, where));
  }
  void restore(const std::string& state, bool primaryKey);
  void saveBranchAs(const std::string& table);
  void modifyChanged(const std::string& table);
  std::string stateOf(const std::string& scenario, bool pt) const;

  // Round trips of everything between begin() and end() on `link`.
  void beginCount(const Link& link);
  long long endCount(const Link& link);

  Figures measureRun(const Link& link, Algorithm algorithm, const std::string& scenario, bool sample);
  void recordCopy(Figures& f, const ShellResult& r, long long trips);
  Figures measureBulk(const Link& link);
  Figures measurePt(const Link& link, const std::string& scenario);
  void checkBranch(Figures& f, const std::string& expectedDigest, const std::string& what);
  void failed(const std::string& what) {
    std::fprintf(stderr, "\nCHECK FAILED: %s\n", what.c_str());
    failures_.push_back(what);
  }
  void progress(const std::string& what) {
    std::fprintf(stderr, "  .. %s\n", what.c_str());
  }

  void scenarioLoop(const Link& link);
  void summary();

  const Options& o_;
  const Servers& s_;
  std::string work_;
  std::string clientCnf_;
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
  std::map<std::string, std::map<std::string, std::vector<Figures>>> results_;  // link -> scenario
  std::map<std::string, Figures> bulk_;  // link -> the bulk copy
  std::vector<std::string> failures_;
};

void Bench::seedCentral() {
  central_.exec("CREATE TABLE IF NOT EXISTS bench_meta (k VARCHAR(64) PRIMARY KEY, v VARCHAR(255))");
  const std::string want = "rows=" + std::to_string(o_.rows) + " seed=" + std::to_string(o_.seed) + " v1";
  const bool haveTable = central_.one("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE()"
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
  createCadprod(central_.connection(), "cadprod", true);
  SeedOptions so;
  so.rows = o_.rows;
  so.seed = o_.seed;
  const auto start = Clock::now();
  seedCadprod(central_.connection(), so, [&](std::int64_t done) {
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
  centralBytes_ = std::stod(central_.one(
      "SELECT data_length + index_length FROM information_schema.tables WHERE table_schema=DATABASE()"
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
  createCadprod(branch_.connection(), "cadprod", primaryKey);
  branch_.exec("INSERT INTO cadprod SELECT * FROM `" + state + "`");
  branch_.exec("ANALYZE TABLE cadprod");
  branch_.settle();
  central_.settle();
}

void Bench::saveBranchAs(const std::string& table) {
  branch_.exec("DROP TABLE IF EXISTS `" + table + "`");
  createCadprod(branch_.connection(), table, false);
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
      " WHEN descricao LIKE BINARY '%a%' THEN REPLACE(descricao, 'a', 'á') ELSE CONCAT(COALESCE(descricao, ''), 'é') END",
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
  } else {
    countStartCentral_ = central_.requests();
    countStartBranch_ = branch_.requests();
  }
}

long long Bench::endCount(const Link& link) {
  if (link.slow)
    return static_cast<long long>(link.centralProxy->counters().roundTrips - proxyStartCentral_.roundTrips +
                                  link.branchProxy->counters().roundTrips - proxyStartBranch_.roundTrips);
  return central_.requests() - countStartCentral_ - overheadCentral_ + branch_.requests() - countStartBranch_ -
         overheadBranch_;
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

Figures Bench::measureRun(const Link& link, Algorithm algorithm, const std::string& scenario, bool sample) {
  Figures f;
  f.name = algorithm == Algorithm::PerProduct ? "reference (per product)" : "batched (the real run)";
  const std::string state = stateOf(scenario, false);
  const std::int64_t n = sample ? std::min(o_.sample, o_.rows) : o_.rows;
  const std::string sampleWhere = "codprod <= " + std::to_string(n);
  if (sample) f.name = "reference, sample of " + thousands(static_cast<double>(n));
  progress(f.name + ", " + scenario + ", " + link.name);
  restore(state, false);
  beginCount(link);
  const RunReport r = runMeasured(link.settings, algorithm,
                                  sample ? "select * from cadprod where " + sampleWhere : "select * from cadprod",
                                  o_.timeout);
  const long long trips = endCount(link);
  if (!r.ok) {
    f.note = "FAILED: " + r.message;
    failed(f.name + ", " + scenario + ", " + link.name + ": " + r.message);
    return f;
  }
  f.measured = true;
  f.seconds = r.seconds;
  f.roundTripsPerProduct = static_cast<double>(trips) / static_cast<double>(n);
  f.peakMb = static_cast<double>(r.peakRssKb) / 1024.0;
  f.maxGapMs = r.maxEventGapMs;
  f.startMb = static_cast<double>(r.startRssKb) / 1024.0;
  if (sample && n < o_.rows) {
    f.extrapolated = true;
    f.seconds = r.seconds * static_cast<double>(o_.rows) / static_cast<double>(n);
    f.note = "* extrapolated linearly from " + thousands(static_cast<double>(n)) + " products in " +
             fixed(r.seconds, 2) + " s";
    // The sample's products as the full reference left them, the rest untouched.
    const bool same = digest(branch_, "cadprod", sampleWhere) ==
                          digest(branch_, "bench_expected_" + scenario, sampleWhere) &&
                      digest(branch_, "cadprod", "NOT (" + sampleWhere + ")") ==
                          digest(branch_, state, "NOT (" + sampleWhere + ")");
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

// The figures of a command that copies central to the branch, and the check
// that the branch is now that copy.
void Bench::recordCopy(Figures& f, const ShellResult& r, long long trips) {
  f.measured = true;
  f.seconds = r.seconds;
  f.roundTripsPerProduct = static_cast<double>(trips) / static_cast<double>(o_.rows);
  f.peakMb = static_cast<double>(r.peakRssKb) / 1024.0;
  checkBranch(f, centralDigest_, "central (a copy)");
}

Figures Bench::measureBulk(const Link& link) {
  Figures f;
  f.name = "bulk copy (dump | mariadb)";
  progress(f.name + ", " + link.name);
  restore("bench_state_empty", false);
  const std::string cnf = "--defaults-file=" + shellQuote(clientCnf_) + " --protocol=tcp";
  const std::string cmd = "mariadb-dump " + cnf + " -P " + std::to_string(link.centralPort) +
                          " --no-create-info --skip-triggers beleza cadprod | mariadb " + cnf + " -P " +
                          std::to_string(link.branchPort) + " beleza";
  beginCount(link);
  const ShellResult r = runShell(cmd, o_.timeout, work_ + "/bulk.log");
  const long long trips = endCount(link);
  if (r.exitCode != 0) {
    f.note = "FAILED: " + r.output;
    failed("bulk copy on " + link.name + ": " + r.output);
    return f;
  }
  recordCopy(f, r, trips);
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
    f.note = "skipped: one statement per product on the slow link (--pt-slow-empty runs it)";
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
  const long long trips = endCount(link);
  if (r.timedOut || (r.exitCode != 0 && r.exitCode != 2)) {
    // pt-table-sync exits 2 when it found (and synced) differences, 0 when none.
    f.note = (r.timedOut ? "timed out: " : "FAILED: ") + r.output;
    failed("pt-table-sync, " + scenario + ", " + link.name + ": " + r.output);
    return f;
  }
  recordCopy(f, r, trips);
  return f;
}

void Bench::buildStates() {
  branch_.exec("DROP TABLE IF EXISTS bench_state_empty");
  createCadprod(branch_.connection(), "bench_state_empty", false);
}

void Bench::scenarioLoop(const Link& link) {
  Figures bulk;
  bulk.name = "bulk copy (dump | mariadb)";
  bulk.note = "skipped";
  const bool ptWanted = o_.runs.count("pt") && ptAvailable_;
  const bool otherScenarios = std::any_of(o_.scenarios.begin(), o_.scenarios.end(),
                                          [](const std::string& s) { return s != "empty"; });
  if (o_.runs.count("bulk") || (!link.slow && ptWanted && otherScenarios)) bulk = measureBulk(link);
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
      rows.push_back(measureRun(link, Algorithm::Batched, scenario, false));
    } else {
      rows.push_back(Figures::skipped("batched (the real run)", "skipped"));
    }
    Figures b = bulk;
    if (b.measured && scenario != "empty") b.note = "re-copies every row into an empty table; measured once per link";
    rows.push_back(b);
    if (o_.runs.count("pt")) {
      rows.push_back(measurePt(link, scenario));
    } else {
      rows.push_back(Figures::skipped("pt-table-sync --execute", "skipped"));
    }
    const std::string title = "== " + scenario +
                              (scenario == "empty"      ? " branch"
                               : scenario == "uptodate" ? " (branch up to date)"
                                                        : " (1% changed, 1% missing)") +
                              ": " + thousands(static_cast<double>(o_.rows)) + " products, " + link.name + " ==";
    printTable(title, rows, o_.rows);
    results_[link.name][scenario] = rows;
  }
}

int Bench::run() {
  seedCentral();
  describeCentral();
  ptAvailable_ = runShell("command -v pt-table-sync && perl -MDBD::mysql -e 1", 60, work_ + "/pt-check.log")
                     .exitCode == 0;
  buildStates();

  std::printf("replication_bench: %s products (seed %llu), central %s (%s), branch %s\n",
              thousands(static_cast<double>(o_.rows)).c_str(), static_cast<unsigned long long>(o_.seed),
              central_.connection().serverInfo().c_str(), ("127.0.0.1:" + std::to_string(s_.centralPort)).c_str(),
              ("127.0.0.1:" + std::to_string(s_.branchPort)).c_str());
  std::printf("central cadprod: %s on disk (data + index), %s of values as text; codprod primary key\n",
              mb(centralBytes_).c_str(), mb(centralValueBytes_).c_str());
  std::printf("branch cadprod: codprod with a plain index; for pt-table-sync, which needs it, codprod is the\n"
              "primary key, and its scenarios start from a copy of central (what it makes), not from the\n"
              "run's result (the digit filter and NULLs written as 0 or empty make the two differ)\n");
  std::printf("x ref = reference time / time;  / bulk = time / bulk copy time\n"
              "UI gap = longest time without processing window events, from the controls' disabling\n"
              "(the connections are open) to the end of the run\n"
              "trips/prod = on loopback the requests the servers answered, on the slow link the\n"
              "client's bursts counted by the proxy\n");
  std::fflush(stdout);

  Link loopback{"loopback", false, s_.settings, s_.centralPort, s_.branchPort};
  scenarioLoop(loopback);

  if (o_.delayMs > 0) {
    DelayProxy centralProxy(s_.centralPort, std::chrono::milliseconds(o_.delayMs));
    DelayProxy branchProxy(s_.branchPort, std::chrono::milliseconds(o_.delayMs));
    Link slow{"slow link (" + std::to_string(o_.delayMs) + " ms each way)", true, work_ + "/slow.cnf",
              centralProxy.port(), branchProxy.port(), &centralProxy, &branchProxy};
    writePrivateFile(slow.settings, settingsText(slow.centralPort, slow.branchPort, s_.password));
    scenarioLoop(slow);
  }
  summary();
  if (!failures_.empty()) {
    std::fprintf(stderr, "\n%zu check(s) FAILED:\n", failures_.size());
    for (const auto& f : failures_) std::fprintf(stderr, "  %s\n", f.c_str());
    return 1;
  }
  return 0;
}

void Bench::summary() {
  auto find = [&](const std::string& link, const std::string& scenario, const std::string& prefix) -> const Figures* {
    auto l = results_.find(link);
    if (l == results_.end()) return nullptr;
    auto s = l->second.find(scenario);
    if (s == l->second.end()) return nullptr;
    for (const auto& f : s->second)
      if (f.measured && f.name.rfind(prefix, 0) == 0) return &f;
    return nullptr;
  };
  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("\nTargets (stated for 100,000 products; this run: %s):\n", thousands(static_cast<double>(o_.rows)).c_str());

  const Figures* ref = find("loopback", "empty", "reference");
  const Figures* bat = find("loopback", "empty", "batched");
  const Figures& bulk = bulk_["loopback"];
  if (ref && bat && bulk.measured) {
    const double x = ref->seconds / bat->seconds, b = bat->seconds / bulk.seconds;
    std::printf("  empty branch, loopback: %.1fx the reference (>= 20x: %s), %.2fx the bulk copy time (<= 1.5x: %s);"
                " the bulk copy itself is %.1fx the reference\n",
                x, verdict(x >= 20), b, verdict(b <= 1.5), ref->seconds / bulk.seconds);
  } else {
    std::printf("  empty branch, loopback: not measured\n");
  }
  for (auto [scenario, limit] : {std::pair{"uptodate", 2.0}, std::pair{"changed", 3.0}}) {
    const Figures* f = find("loopback", scenario, "batched");
    const Figures* pt = find("loopback", scenario, "pt-table-sync");
    if (!f) {
      std::printf("  %s, loopback: not measured\n", scenario);
      continue;
    }
    std::string vsPt = pt ? ", pt-table-sync " + fixed(pt->seconds, 2) + " s (" +
                                (f->seconds < pt->seconds ? "ahead" : "BEHIND") + ")"
                          : "";
    std::printf("  %s, loopback: %.2f s (< %.0f s at 100,000: %s)%s\n", scenario, f->seconds, limit,
                verdict(f->seconds < limit), vsPt.c_str());
  }
  const Figures* ptEmpty = find("loopback", "empty", "pt-table-sync");
  if (bat && ptEmpty)
    std::printf("  empty branch, loopback: pt-table-sync %.2f s (%s)\n", ptEmpty->seconds,
                bat->seconds < ptEmpty->seconds ? "ahead" : "BEHIND");

  std::string slowName;
  for (const auto& [name, unused] : results_)
    if (name != "loopback") slowName = name;
  if (!slowName.empty()) {
    double worstX = 1e300, worstTrips = 0;
    bool any = false;
    for (const auto& scenario : o_.scenarios) {
      const Figures* r = find(slowName, scenario, "reference");
      const Figures* b = find(slowName, scenario, "batched");
      if (!r || !b) continue;
      any = true;
      worstX = std::min(worstX, r->seconds / b->seconds);
      worstTrips = std::max(worstTrips, b->roundTripsPerProduct);
    }
    if (any)
      std::printf("  %s, worst scenario: %.0fx the reference (>= 200x: %s), %.4f round trips per product"
                  " (<= 0.02: %s)\n",
                  slowName.c_str(), worstX, verdict(worstX >= 200), worstTrips, verdict(worstTrips <= 0.02));
  }
  double gap = 0;
  for (const auto& [link, scenarios] : results_)
    for (const auto& [scenario, rows] : scenarios)
      for (const auto& f : rows)
        if (f.measured && f.name.rfind("batched", 0) == 0) gap = std::max(gap, f.maxGapMs);
  if (gap > 0)
    std::printf("  window events and status during the real run: longest gap %.0f ms, once connected"
                " (<= 100 ms: %s)\n", gap, verdict(gap <= 100));
  double peak = 0;
  for (const auto& [link, scenarios] : results_)
    for (const auto& [scenario, rows] : scenarios)
      for (const auto& f : rows)
        if (f.measured && f.name.rfind("batched", 0) == 0) peak = std::max(peak, f.peakMb);
  double refPeak = 0, startMb = 0;
  for (const auto& [link, scenarios] : results_)
    for (const auto& [scenario, rows] : scenarios)
      for (const auto& f : rows)
        if (f.measured && f.name.rfind("reference", 0) == 0 && !f.extrapolated) refPeak = std::max(refPeak, f.peakMb);
  for (const auto& [link, scenarios] : results_)
    for (const auto& [scenario, rows] : scenarios)
      for (const auto& f : rows) startMb = std::max(startMb, f.startMb);
  if (peak > 0) {
    const double ratio = peak * 1024 * 1024 / centralBytes_;
    std::printf("  peak memory of the real run: %.1f MB (reference %.1f MB) for %s products; central data %s on disk,"
                " %s of values: %.2fx the data size (< 1.5x at 1,000,000: %s)\n",
                peak, refPeak, thousands(static_cast<double>(o_.rows)).c_str(), mb(centralBytes_).c_str(),
                mb(centralValueBytes_).c_str(), ratio, verdict(ratio < 1.5));
    std::printf("  (each run's process starts at up to %.1f MB, forked from the benchmark)\n", startMb);
  }
  std::printf("Missed targets are figures to read, not failures; only a branch that differs from the\n"
              "reference's result, or a run that fails, makes the exit status non-zero.\n");
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replication_bench: %s\n(--help for usage)\n", e.what());
    return 2;
  }
  char tmpl[] = "/tmp/replication-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("replication_bench: mkdtemp");
    return 1;
  }
  const std::string work = tmpl;
  // The folder holds settings files with the servers' password.
  installInterruptCleanup({"/bin/rm", "-rf", work});
  int status = 1;
  try {
    std::unique_ptr<OwnedServers> owned;
    std::string dir = o.serversDir;
    if (dir.empty()) {
      dir = work + "/servers";
      owned = std::make_unique<OwnedServers>(o.sourceDir + "/scripts/servers.sh", dir, work);
    }
    const Servers servers = readServers(dir);
    Bench bench(o, servers, work);
    status = bench.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replication_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  clearInterruptCleanup();
  return status;
}
