// Printing the benchmark's tables and targets.

#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>

namespace bench {

// Rounds to a whole number, then puts a comma wherever a multiple of three digits remains: 1234567
// has 7 digits, so commas go before index 1 (6 left) and index 4 (3 left), giving 1,234,567.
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

// Here a MB is 2^20 bytes, unlike the 10^6 of the table's MB up and MB down columns.
std::string mb(double bytes) { return fixed(bytes / (1024.0 * 1024.0), 1) + " MB"; }

void printHeader(const Catalogue& c, const std::string& centralServerInfo, int centralPort, int branchPort) {
  std::printf("replication_bench: %s products (seed %llu), central %s (%s), branch %s\n",
              thousands(static_cast<double>(c.rows)).c_str(), static_cast<unsigned long long>(c.seed),
              centralServerInfo.c_str(), ("127.0.0.1:" + std::to_string(centralPort)).c_str(),
              ("127.0.0.1:" + std::to_string(branchPort)).c_str());
  std::printf(
      "central cadprod: %s on disk (data + index), %s of values as text; codprod primary key;\n"
      "%s, on both servers\n",
      mb(c.bytes).c_str(), mb(c.valueBytes).c_str(), c.schema.c_str());
  std::printf(
      "branch cadprod: codprod with a plain index; for pt-table-sync, which needs it, codprod is the\n"
      "primary key, and its scenarios start from a copy of central (what it makes), not from the\n"
      "run's result (the digit filter and NULLs written as 0 or empty make the two differ)\n");
  std::printf(
      "x ref = reference time / time;  / bulk = time / bulk copy time\n"
      "UI gap = longest time without processing window events, from the controls' disabling\n"
      "(the connections are open) to the end of the run\n"
      "trips/prod = on loopback the requests the servers answered, on a slow link the\n"
      "client's bursts counted by the proxies\n"
      "MB up / MB down = bytes (10^6 a MB) to the branch / from it across a slow link, counted\n"
      "by its proxy (the central server sits beside the tool; - on loopback: no proxy there)\n");
  std::fflush(stdout);
}

void printTable(const std::string& scenario, const std::string& link, const std::vector<Figures>& rows,
                std::int64_t products) {
  const std::string title = "== " + scenario +
                            (scenario == "empty"      ? " branch"
                             : scenario == "uptodate" ? " (branch up to date)"
                                                      : " (1% changed, 1% missing)") +
                            ": " + thousands(static_cast<double>(products)) + " products, " + link + " ==";
  const Figures* ref = nullptr;
  const Figures* bulk = nullptr;
  // The first of each: the plain bulk copy, not the compressed one.
  for (const auto& f : rows) {
    if (!ref && f.measured && f.name.rfind("reference", 0) == 0) ref = &f;
    if (!bulk && f.measured && f.name.rfind("bulk", 0) == 0) bulk = &f;
  }
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-28s %10s %12s %11s %8s %8s %9s %8s %8s %8s  %s\n", "run", "time s", "products/s", "trips/prod",
              "MB up", "MB down", "peak MB", "x ref", "/ bulk", "UI gap", "branch");
  for (const auto& f : rows) {
    if (!f.measured) {
      std::printf("  %-28s %s\n", f.name.c_str(), f.note.c_str());
      continue;
    }
    auto cell = [](bool has, const std::string& text) { return has ? text : std::string("-"); };
    const std::string star = f.extrapolated ? "*" : "";
    std::printf("  %-28s %10s %12s %11s %8s %8s %9s %8s %8s %8s  %s\n", f.name.c_str(),
                (fixed(f.seconds, 3) + star).c_str(), thousands(static_cast<double>(products) / f.seconds).c_str(),
                cell(f.roundTripsPerProduct >= 0, fixed(f.roundTripsPerProduct, 4)).c_str(),
                cell(f.mbUp >= 0, fixed(f.mbUp, 2) + star).c_str(),
                cell(f.mbDown >= 0, fixed(f.mbDown, 2) + star).c_str(), cell(f.peakMb >= 0, fixed(f.peakMb, 1)).c_str(),
                cell(ref != nullptr, fixed(ref ? ref->seconds / f.seconds : 0, 1)).c_str(),
                cell(bulk != nullptr, fixed(bulk ? f.seconds / bulk->seconds : 0, 2)).c_str(),
                cell(f.maxGapMs >= 0, fixed(f.maxGapMs, 0) + "ms").c_str(), f.check.c_str());
    if (!f.note.empty()) std::printf("  %-28s   (%s)\n", "", f.note.c_str());
    if (f.longestWaitS >= 0)
      std::printf("  %-28s   (longest wait for one branch answer: %s s)\n", "", fixed(f.longestWaitS, 2).c_str());
  }
  std::fflush(stdout);
}

namespace {

const char* verdict(bool ok) { return ok ? "met" : "NOT met"; }

// The figures of one run against the targets, a group of targets a method.
class Targets {
 public:
  Targets(const Results& results, const Catalogue& c) : results_(results), c_(c) {}

  void loopback(const Figures& bulk) const {
    const Figures* ref = find("loopback", "empty", "reference");
    const Figures* bat = find("loopback", "empty", "batched");
    if (ref && bat && bulk.measured) {
      const double x = ref->seconds / bat->seconds, b = bat->seconds / bulk.seconds;
      std::printf(
          "  empty branch, loopback: %.1fx the reference (>= 20x: %s), %.2fx the bulk copy time (<= 1.5x: %s);"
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
  }

  // Against the reference on each slow link, in its worst scenario.
  void slowLinks(const std::vector<std::string>& scenarios) const {
    for (const auto& [slowName, unused] : results_) {
      if (slowName == "loopback") continue;
      double worstX = 1e300, worstTrips = 0;
      bool any = false;
      for (const auto& scenario : scenarios) {
        const Figures* r = find(slowName, scenario, "reference");
        const Figures* b = find(slowName, scenario, "batched");
        if (!r || !b) continue;
        any = true;
        worstX = std::min(worstX, r->seconds / b->seconds);
        worstTrips = std::max(worstTrips, b->roundTripsPerProduct);
      }
      if (any)
        std::printf(
            "  %s, worst scenario: %.0fx the reference (>= 200x: %s), %.4f round trips per product"
            " (<= 0.02: %s)\n",
            slowName.c_str(), worstX, verdict(worstX >= 200), worstTrips, verdict(worstTrips <= 0.02));
    }
  }

  // The comparison by checksums, per link: time against a limit (the
  // compressed bulk copy of the same link for an empty branch) and, for an
  // up-to-date branch on the 10 ms link, bytes both ways. Each time for the
  // real run with no hashes kept, and for the next run, which finds those
  // of the run before.
  void linkLimits() const {
    struct LinkTargets {
      const char* link;
      double empty, uptodate, changed;  // seconds; empty < 0: the compressed bulk copy's
      double uptodateKb;                // < 0: none
    };
    const LinkTargets kLinkTargets[] = {
        {"loopback", 2.7, 0.8, 1.2, -1},
        {"10 ms, 1,000 kB/s each way", -1, 1.5, 5, 200},
        {"50 ms, 250 kB/s each way", -1, 3, 15, -1},
    };
    for (const LinkTargets& t : kLinkTargets) {
      constexpr const char* kFirst = "batched (the real run)";
      constexpr const char* kNext = "batched, next run";
      for (auto [scenario, limit, run] :
           {std::tuple{"empty", t.empty, kFirst}, std::tuple{"uptodate", t.uptodate, kFirst},
            std::tuple{"uptodate", t.uptodate, kNext}, std::tuple{"changed", t.changed, kFirst},
            std::tuple{"changed", t.changed, kNext}}) {
        const Figures* f = find(t.link, scenario, run);
        if (!f) continue;
        const bool next = std::string_view(run) == kNext;
        std::string against = "<= " + fixed(limit, 1) + " s";
        if (limit < 0) {
          const Figures* bulk = find(t.link, "empty", "bulk copy, both --compress");
          if (!bulk) continue;
          limit = bulk->seconds;
          against = "<= the compressed bulk copy's " + fixed(limit, 1) + " s";
        }
        std::string bytes;
        bool ok = f->seconds <= limit;
        if (std::string(scenario) == "uptodate" && t.uptodateKb > 0 && f->mbUp >= 0) {
          const double kb = (f->mbUp + f->mbDown) * 1000;
          bytes = ", " + fixed(kb, 1) + " kB both ways (<= " + fixed(t.uptodateKb, 0) + " kB)";
          ok = ok && kb <= t.uptodateKb;
        }
        std::printf("  %s, %s%s: %.2f s (%s)%s: %s\n", scenario, t.link, next ? ", next run (kept hashes)" : "",
                    f->seconds, against.c_str(), bytes.c_str(), verdict(ok));
      }
    }
  }

  void windowAndMemory() const {
    const double gap = largest("batched", &Figures::maxGapMs);
    if (gap > 0)
      std::printf(
          "  window events and status during the real run: longest gap %.0f ms, once connected"
          " (<= 100 ms: %s)\n",
          gap, verdict(gap <= 100));
    const double peak = largest("batched", &Figures::peakMb);
    if (peak <= 0) return;
    const double refPeak = largest("reference", &Figures::peakMb, false);
    const double startMb = largest("", &Figures::startMb);
    const double ratio = peak * 1024 * 1024 / c_.bytes;
    std::printf(
        "  peak memory of the real run: %.1f MB (reference %.1f MB) for %s products; central data %s on disk,"
        " %s of values: %.2fx the data size (< 1.5x at 1,000,000: %s)\n",
        peak, refPeak, thousands(static_cast<double>(c_.rows)).c_str(), mb(c_.bytes).c_str(), mb(c_.valueBytes).c_str(),
        ratio, verdict(ratio < 1.5));
    std::printf("  (each run's process starts at up to %.1f MB, forked from the benchmark)\n", startMb);
  }

 private:
  const Figures* find(const std::string& link, const std::string& scenario, const std::string& prefix) const {
    auto l = results_.find(link);
    if (l == results_.end()) return nullptr;
    auto s = l->second.find(scenario);
    if (s == l->second.end()) return nullptr;
    for (const auto& f : s->second)
      if (f.measured && f.name.rfind(prefix, 0) == 0) return &f;
    return nullptr;
  }

  // The largest `field` of the measured runs whose names start with
  // `prefix`, over every link and scenario (with no prefix, of every row);
  // of the extrapolated ones too when `extrapolated`.
  double largest(const std::string& prefix, double Figures::*field, bool extrapolated = true) const {
    double most = 0;
    for (const auto& [link, scenarios] : results_)
      for (const auto& [scenario, rows] : scenarios)
        for (const auto& f : rows)
          if ((f.measured || prefix.empty()) && f.name.rfind(prefix, 0) == 0 && (extrapolated || !f.extrapolated))
            most = std::max(most, f.*field);
    return most;
  }

  const Results& results_;
  const Catalogue& c_;
};

}  // namespace

void printTargets(const Results& results, const Figures& loopbackBulk, const std::vector<std::string>& scenarios,
                  const Catalogue& c) {
  std::printf("\nTargets (stated for 100,000 products; this run: %s):\n",
              thousands(static_cast<double>(c.rows)).c_str());
  const Targets t(results, c);
  t.loopback(loopbackBulk);
  t.slowLinks(scenarios);
  t.linkLimits();
  t.windowAndMemory();
  std::printf(
      "Missed targets are figures to read, not failures; only a branch that differs from the\n"
      "reference's result, or a run that fails, makes the exit status non-zero.\n");
}

// The result becomes the process's exit status: 0 with nothing printed for an empty list,
// otherwise 1. Missed targets never enter here, only failed checks.
int printFailures(const std::vector<std::string>& failures) {
  if (failures.empty()) return 0;
  std::fprintf(stderr, "\n%zu check(s) FAILED:\n", failures.size());
  for (const auto& f : failures) std::fprintf(stderr, "  %s\n", f.c_str());
  return 1;
}

}  // namespace bench
