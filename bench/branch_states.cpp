// The catalogue on the central server and the branch states every scenario
// starts from, with the digests that check what a run left.

#include <chrono>
#include <cstdio>

#include "bench/measure.h"
#include "sample/seed.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

std::string Bench::digest(Admin& a, const std::string& table, const std::string& where) {
  return a.one(digestSql(columns_, table, where));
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

void Bench::buildStates() {
  branch_.exec("DROP TABLE IF EXISTS bench_state_empty");
  sample::createCadprod(branch_.connection(), "bench_state_empty", false, o_.schema);
}

}  // namespace bench
