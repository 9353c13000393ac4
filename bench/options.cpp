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
first on loopback, then on each slow link: the branch behind a proxy of the
benchmark's own that delays every packet and may limit the bandwidth (the
central server, beside the tool, behind one that only counts).
After every run the branch is compared with the reference's result (the bulk
copy and pt-table-sync with the central table, whose exact copy they make);
a mismatch or a failed run makes the exit status 1.

Scenarios:
  empty      empty branch: every product is inserted
  uptodate   the branch holds what a run writes: every product is compared or updated
  changed    as uptodate, with 1% of the products changed and 1% missing

Options:
  --rows N            products (default 10000; e.g. 100000 or 1000000)
  --links LIST        comma-separated links, each loopback or DELAY:RATE, DELAY in ms each
                      way, RATE in kB/s (1,000 bytes) each way, 0 for no limit; loopback
                      is needed and measured first (default loopback,10:1000,50:250)
  --delay D           shorthand for --links loopback,D:0 (0: loopback only)
  --schema KIND       decimal: money and rates as DECIMAL (default); double: as DOUBLE,
                      perccredicms as FLOAT; for central and branch alike
  --sample S          products of the reference's sample on each slow link, extrapolated
                      linearly (default 300; 0 runs it on all products)
  --scenarios LIST    comma-separated, default empty,uptodate,changed
  --runs LIST         which of batched,bulk,pt to measure besides the reference
                      (default batched,bulk,pt); bulk on a slow link is also measured
                      with --compress on both ends (the client protocol's zlib)
  --seed S            seed of the catalogue (default 1)
  --servers DIR       use the running servers of scripts/servers.sh in DIR (not stopped
                      at the end; central is reseeded only when its catalogue differs)
  --compress on|off   the real run's client-protocol compression on the slow links
                      (default on: the program's default for a server on another
                      machine; the proxy sits on loopback, so it is said in the settings)
  --branches N        also time the real run on N branches at once on each slow link
                      (each behind a proxy of its own, as each shop has its own link)
                      against one branch, for the empty and up-to-date scenarios
  --pt-slow-empty     also run pt-table-sync on the slow links for the empty branch
                      (one statement per product: very slow)
  --timeout SECONDS   limit for each single run (default 7200)
  --source-dir DIR    project folder with scripts/servers.sh (default: the built one)
  --help              this text

Round trips: on loopback they are the requests the two servers counted
(SHOW GLOBAL STATUS Questions + Com_stmt_prepare, both servers); on a slow link
the client's bursts counted by the proxies (connections' handshakes included).
MB up and MB down: bytes (10^6 a MB) from the clients to both servers and back,
counted by the proxies; "-" on loopback, which has no proxy to count them.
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

std::int64_t wholeNumber(const std::string& text, const std::string& link) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("bad link " + link + " (loopback or DELAY:RATE, e.g. 10:1000)");
  return std::stoll(text);
}

std::vector<LinkSpec> parseLinks(const std::string& list) {
  std::vector<LinkSpec> links;
  bool loopback = false;
  for (const auto& item : splitList(list)) {
    if (item == "loopback") {
      loopback = true;
      continue;
    }
    const auto colon = item.find(':');
    LinkSpec l;
    l.delayMs = static_cast<int>(wholeNumber(item.substr(0, colon), item));
    if (colon != std::string::npos) l.kBytesPerSecond = wholeNumber(item.substr(colon + 1), item);
    links.push_back(l);
  }
  if (!loopback)
    throw std::invalid_argument(
        "--links needs loopback: its reference runs make the results the links are checked"
        " against");
  links.insert(links.begin(), LinkSpec{true, 0, 0});
  return links;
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
    } else if (arg == "--links") {
      o.links = parseLinks(args.value());
    } else if (arg == "--delay") {
      const std::int64_t delay = args.number();
      if (delay < 0) throw std::invalid_argument("--delay must not be negative");
      o.links = {LinkSpec{true, 0, 0}};
      if (delay > 0) o.links.push_back(LinkSpec{false, static_cast<int>(delay), 0});
    } else if (arg == "--schema") {
      const std::string kind = args.value();
      if (kind != "decimal" && kind != "double") throw std::invalid_argument("--schema is decimal or double");
      o.schema = kind == "double" ? sample::CadprodSchema::Double : sample::CadprodSchema::Decimal;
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
    } else if (arg == "--compress") {
      const std::string v = args.value();
      if (v != "on" && v != "off") throw std::invalid_argument("--compress takes on or off, not " + v);
      o.compress = v == "on";
    } else if (arg == "--branches") {
      o.branches = static_cast<int>(args.number());
      if (o.branches < 1 || o.branches > 9) throw std::invalid_argument("--branches takes 1 to 9");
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
