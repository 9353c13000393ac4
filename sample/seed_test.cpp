// The catalogue seeder on the test servers: the same product comes out alike
// on both servers, and --every and --perturb select and change what they say.

#include "sample/seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_servers.h"

namespace sample {
namespace {

using testing_support::connect;
using testing_support::exec;
using testing_support::rows;

constexpr const char* kPrices = "pcompra, pcusto, punit, vlmenorpreco, prconcorrente";
constexpr const char* kOthers = "descricao, codsecao, peso, und, CFOPVenda, NomenclaturaMercosul, CEST, dtcadastro";

class Seeder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* group : {"central", "juazeiro"}) {
      exec(group, "DROP TABLE IF EXISTS cadprod");
      auto c = connect(group);
      createCadprod(*c, "cadprod", std::string(group) == "central");
    }
  }
  static std::int64_t seed(const std::string& group, const SeedOptions& o) {
    auto c = connect(group);
    return seedCadprod(*c, o);
  }
  static std::vector<std::string> select(const std::string& group, const std::string& columns) {
    return rows(group, "select codprod, " + columns + " from cadprod order by codprod");
  }
};

TEST_F(Seeder, WritesTheSameProductsToBothServers) {
  SeedOptions o;
  o.rows = 1200;  // more than one statement and one commit
  o.seed = 7;
  o.rowsPerStatement = 100;
  o.statementsPerCommit = 3;
  EXPECT_EQ(seed("central", o), 1200);
  EXPECT_EQ(seed("juazeiro", o), 1200);
  const auto central = rows("central", "select * from cadprod order by codprod");
  ASSERT_EQ(central.size(), 1200u);
  EXPECT_EQ(central, rows("juazeiro", "select * from cadprod order by codprod"));
  EXPECT_EQ(rows("central", "select min(codprod), max(codprod) from cadprod"), std::vector<std::string>{"1|1200"});
}

TEST_F(Seeder, MixesNullsAccentsAndPunctuatedCodes) {
  SeedOptions o;
  o.rows = 2000;
  seed("central", o);
  // Shares wide enough to hold for any seed.
  const auto share = rows("central",
                          "select sum(pcompra is null) between 40 and 200, sum(descricao like '%ç%') > 20,"
                          " sum(CFOPVenda like '_._%') > 1000, sum(NomenclaturaMercosul like '____.__.__') > 1000,"
                          " sum(year(dtcadastro) between 2005 and 2024) > 1500, count(distinct und) >= 4,"
                          " sum(descricao like '%''%') > 0 from cadprod");
  EXPECT_EQ(share, std::vector<std::string>{"1|1|1|1|1|1|1"});
}

TEST_F(Seeder, EveryAndPerturbPickAndChangeOnlyWhatTheySay) {
  struct Case {
    std::int64_t every;
    bool perturb;
    std::int64_t firstKey;
    std::int64_t wantRows;
  };
  const Case cases[] = {{1, false, 1, 300}, {10, false, 1, 30}, {10, true, 1, 30}, {7, true, 1001, 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE("every " + std::to_string(c.every) + (c.perturb ? " perturbed" : "") + " from key " +
                 std::to_string(c.firstKey));
    SetUp();
    SeedOptions full;
    full.rows = 300;
    full.firstKey = c.firstKey;
    seed("central", full);
    SeedOptions part = full;
    part.every = c.every;
    part.perturb = c.perturb;
    EXPECT_EQ(seed("juazeiro", part), c.wantRows);

    const std::string picked = "(codprod - " + std::to_string(c.firstKey) + ") % " + std::to_string(c.every) + " = 0";
    const auto want = rows(
        "central", "select codprod, " + std::string(kOthers) + " from cadprod where " + picked + " order by codprod");
    EXPECT_EQ(select("juazeiro", kOthers), want);
    const auto centralPrices = rows(
        "central", "select codprod, " + std::string(kPrices) + " from cadprod where " + picked + " order by codprod");
    const auto branchPrices = select("juazeiro", kPrices);
    ASSERT_EQ(branchPrices.size(), centralPrices.size());
    int differing = 0;
    for (std::size_t i = 0; i < branchPrices.size(); ++i) differing += branchPrices[i] != centralPrices[i];
    if (c.perturb) {
      EXPECT_GT(differing, static_cast<int>(c.wantRows) * 8 / 10);
    } else {
      EXPECT_EQ(differing, 0);
    }
  }
}

// The same seed gives the same money and rates whether they are DECIMAL, DOUBLE
// or FLOAT: the seeder's values fit every variant of the layout.
TEST_F(Seeder, TheDoubleLayoutHoldsTheSameValues) {
  exec("juazeiro", "DROP TABLE cadprod");
  auto branch = connect("juazeiro");
  createCadprod(*branch, "cadprod", false, CadprodSchema::Double);
  EXPECT_EQ(rows("juazeiro",
                 "select data_type from information_schema.columns where table_schema = database()"
                 " and table_name = 'cadprod' and column_name in ('pcompra', 'perccredicms', 'peso')"
                 " order by column_name"),
            (std::vector<std::string>{"double", "float", "decimal"}));
  SeedOptions o;
  o.rows = 1000;
  o.perturb = true;
  seed("central", o);
  seedCadprod(*branch, o);
  std::string columns;
  for (const char* c : {"pcompra", "perccredicms", "vlcredicms", "MarkUp", "punit", "prconcorrente", "peso"})
    columns += std::string(columns.empty() ? "" : ", ") + "cast(" + c + " as decimal(15,4))";
  const auto central = select("central", columns);
  ASSERT_EQ(central.size(), 1000u);
  EXPECT_EQ(select("juazeiro", columns), central);
}

}  // namespace
}  // namespace sample
