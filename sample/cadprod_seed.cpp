// cadprod_seed: fills a server's cadprod with a deterministic product catalogue.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "db/connection.h"
#include "db/error.h"
#include "sample/command_line.h"
#include "sample/seed.h"

namespace {

// Turns the command line into seed options, then connects to one endpoint, creates the table and
// fills it, reporting the count and the time taken. Parsing and checking finish before the
// connection is made, so a bad command line touches no server. The exit code tells the stages
// apart: 2 for a rejected command line, 1 for a failure while connecting, creating or filling, 0
// for success or help.
constexpr const char* kHelp = R"(usage: cadprod_seed --config FILE --group central|juazeiro --rows N [options]

Creates the table when it is missing and inserts N products whose values depend
only on the seed and the product's number i, so the same product can be written
to both servers. codprod = first key + i.

  --config FILE     settings file (MySQL option file with [central] and [juazeiro])
  --group NAME      which endpoint of the file to fill
  --rows N          number of products (i = 0 .. N-1)
  --seed S          seed of the values (default 1)
  --every K         write only products with i % K == 0 (default 1: all)
  --perturb         change the prices of the written products (a differing branch)
  --first-key K0    codprod of product 0 (default 1)
  --table NAME      table to fill (default cadprod)
  --primary-key     create the table with codprod as its primary key
  --schema KIND     decimal (default) or double: the money and rate columns'
                    types when the table is created (double: DOUBLE, and
                    perccredicms FLOAT)
  --quiet           no progress on standard error
)";

}  // namespace

int main(int argc, char** argv) {
  std::string config, group;
  sample::SeedOptions o;
  o.rows = -1;
  bool primaryKey = false, quiet = false;
  sample::CadprodSchema schema = sample::CadprodSchema::Decimal;
  try {
    for (sample::CommandLine args(argc, argv); args.next();) {
      const std::string& arg = args.option();
      if (arg == "--help" || arg == "-h") {
        std::cout << kHelp;
        return 0;
      } else if (arg == "--config") {
        config = args.value();
      } else if (arg == "--group") {
        group = args.value();
      } else if (arg == "--rows") {
        o.rows = args.number();
      } else if (arg == "--seed") {
        o.seed = static_cast<std::uint64_t>(args.number());
      } else if (arg == "--every") {
        o.every = args.number();
      } else if (arg == "--perturb") {
        o.perturb = true;
      } else if (arg == "--first-key") {
        o.firstKey = args.number();
      } else if (arg == "--table") {
        o.table = args.value();
      } else if (arg == "--primary-key") {
        primaryKey = true;
      } else if (arg == "--schema") {
        const std::string kind = args.value();
        if (kind != "decimal" && kind != "double") throw std::invalid_argument("--schema is decimal or double");
        schema = kind == "double" ? sample::CadprodSchema::Double : sample::CadprodSchema::Decimal;
      } else if (arg == "--quiet") {
        quiet = true;
      } else {
        throw std::invalid_argument("unknown option " + arg);
      }
    }
    if (config.empty() || group.empty() || o.rows < 0)
      throw std::invalid_argument("--config, --group and --rows are required");
    if (o.every < 1) throw std::invalid_argument("--every must be at least 1");
  } catch (const std::exception& e) {
    std::cerr << "cadprod_seed: " << e.what() << "\n(--help for usage)\n";
    return 2;
  }

  try {
    db::Connection c(config, group, group);
    c.SetConnected(true);
    sample::createCadprod(c, o.table, primaryKey, schema);
    const auto start = std::chrono::steady_clock::now();
    auto lastShown = start;
    const std::int64_t written = sample::seedCadprod(c, o, [&](std::int64_t done) {
      const auto now = std::chrono::steady_clock::now();
      if (quiet || now - lastShown < std::chrono::seconds(1)) return;
      lastShown = now;
      std::fprintf(stderr, "\r%lld products written", static_cast<long long>(done));
    });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!quiet) std::fprintf(stderr, "\r");
    std::printf("%lld products written to %s.%s in %.2f s\n", static_cast<long long>(written), group.c_str(),
                o.table.c_str(), s);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "cadprod_seed: " << e.what() << '\n';
    return 1;
  }
}
