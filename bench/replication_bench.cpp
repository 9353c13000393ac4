// replication_bench: the replication run against its per-product reference, a
// bulk copy and pt-table-sync, on loopback and on slow links.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/measure.h"
#include "bench/options.h"
#include "bench/process.h"
#include "bench/report.h"
#include "bench/servers.h"

namespace {

// Seeds, measures on loopback and then on each slow link, and sets the
// figures against their targets; the exit status says whether every check held.
int runBench(const bench::Options& o, const bench::Servers& servers, const std::string& work) {
  bench::Bench b(o, servers, work);
  b.prepare();
  bench::printHeader(b.catalogue(), b.centralServerInfo(), servers.centralPort, servers.branchPort);
  int proxied = 0;
  for (const auto& spec : o.links) {
    if (spec.loopback) {
      b.measureLink(bench::loopbackLink(servers));
      continue;
    }
    bench::SlowLink slow(servers, spec, work + "/link" + std::to_string(++proxied) + ".cnf", o.compress);
    b.measureLink(slow.link());
    if (o.branches > 1) b.measureSeveral(slow.link(), spec);
  }
  bench::printTargets(b.results(), b.bulkCopy("loopback"), o.scenarios, b.catalogue());
  return bench::printFailures(b.failures());
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  try {
    o = bench::parseOptions(argc, argv);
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
  bench::installInterruptCleanup({"/bin/rm", "-rf", work});
  int status = 1;
  try {
    std::unique_ptr<bench::OwnedServers> owned;
    std::string dir = o.serversDir;
    if (dir.empty()) {
      dir = work + "/servers";
      owned = std::make_unique<bench::OwnedServers>(o.sourceDir + "/scripts/servers.sh", dir, work);
    }
    status = runBench(o, bench::readServers(dir), work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replication_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  bench::clearInterruptCleanup();
  return status;
}
