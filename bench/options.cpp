// Reading the benchmark's options.

#include "bench/options.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "sample/command_line.h"

namespace bench {
namespace {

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

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options o;
  o.sourceDir = BENCH_SOURCE_DIR;
  for (sample::CommandLine args(argc, argv); args.next();) {
    const std::string& arg = args.option();
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      std::exit(0);
    } else if (arg == "--rows") {
      o.rows = args.number();
    } else if (arg == "--delay") {
      o.delayMs = static_cast<int>(args.number());
    } else if (arg == "--sample") {
      o.sample = args.number();
    } else if (arg == "--scenarios") {
      o.scenarios = splitList(args.value());
      for (const auto& s : o.scenarios)
        if (s != "empty" && s != "uptodate" && s != "changed") throw std::invalid_argument("unknown scenario " + s);
    } else if (arg == "--runs") {
      const auto list = splitList(args.value());
      o.runs = {list.begin(), list.end()};
      for (const auto& r : o.runs)
        if (r != "batched" && r != "bulk" && r != "pt") throw std::invalid_argument("unknown run " + r);
    } else if (arg == "--seed") {
      o.seed = static_cast<std::uint64_t>(args.number());
    } else if (arg == "--servers") {
      o.serversDir = args.value();
    } else if (arg == "--pt-slow-empty") {
      o.ptSlowEmpty = true;
    } else if (arg == "--timeout") {
      o.timeout = static_cast<int>(args.number());
    } else if (arg == "--source-dir") {
      o.sourceDir = args.value();
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (o.rows < 1) throw std::invalid_argument("--rows must be at least 1");
  return o;
}

}  // namespace bench
