// A lane's writes of one batch, with array binding and with multi-row
// statements: a batch larger than one statement lands whole once committed
// and not before; a batch whose rows the branch matches otherwise than the
// survey counted, or whose values it changes as it stores them, fails and
// leaves the branch as it was.

#include "replication/lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "replication/branch_table.h"
#include "replication/run_fixture.h"

namespace replication {
namespace {

using testing_support::exec;
using testing_support::rows;

class Lanes : public RunFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Central products from..to; the branch holds from + 100 .. from + 219,
  // each but its price and name as the centre does. The batch: the others inserted,
  // those updated (with the branch rows each matches).
  Batch batchOf(int from, int to) {
    seedCentral(from, to);
    Origem.SetConnected(true);
    Juazeiro.SetConnected(true);
    std::string copy =
        "insert into cadprod (codprod, pcompra, punit, descricao, codsecao, peso, CFOPVenda, dtcadastro) values ";
    for (int k = from + 100; k < from + 220; ++k)
      copy += (k > from + 100 ? "," : "") + std::string("(") + std::to_string(k) + ",1," + std::to_string(k) +
              ".5,'P'," + std::to_string(k % 7) + ",2.750,'5.102','2024-03-15 12:00:00')";
    exec("juazeiro", copy);
    return batchWhere([&](Product& p) {
      const bool there = p.key >= from + 100 && p.key < from + 220;
      p.need = there ? Need::Update : Need::Insert;
      p.rows = there ? 1 : 0;
      return true;
    });
  }

  // The central products of `keys` (seeded already), each with `need` and
  // the branch rows it would match.
  Batch productsOf(const std::vector<std::int64_t>& keys, Need need) {
    Origem.SetConnected(true);
    Juazeiro.SetConnected(true);
    return batchWhere([&](Product& p) {
      p.need = need;
      p.rows = need == Need::Update ? 1 : 0;
      return std::find(keys.begin(), keys.end(), p.key) != keys.end();
    });
  }

  // A batch of every central product that `take` keeps (after setting its
  // need), read as the run reads them against the branch table.
  template <typename Take>
  Batch batchWhere(Take take) {
    qryProduto.Close();
    qryProduto.Open();
    table_ = readBranchTable(Juazeiro);
    CentralReader reader;
    EXPECT_TRUE(reader.prepare(qryProduto, table_));
    Batch b;
    b.start = 1;
    for (qryProduto.SetRecNo(1); !qryProduto.Eof(); qryProduto.Next()) {
      Product p = *reader.product(qryProduto);
      if (take(p)) b.products.push_back(std::move(p));
    }
    b.end = qryProduto.RecordCount() + 1;
    return b;
  }

  BranchTable table_;
};

// A product the comparison found missing, registered on the branch (by a
// clerk) before its batch is written, or while it is open: updated, never
// a second row, and counted as updated.
TEST_P(Lanes, AProductRegisteredSinceTheComparisonIsUpdatedNotInsertedTwice) {
  seedCentral(1, 300);
  Juazeiro.SetConnected(true);
  const std::string clerk = "insert into cadprod (codprod, descricao) values (150, 'do balcão')";
  const std::string columns = "codprod, pcompra, descricao";
  for (const bool whileOpen : {false, true}) {
    SCOPED_TRACE(whileOpen ? "registered while the batch is open" : "registered before the batch");
    exec("juazeiro", "delete from cadprod");
    Batch batch = productsOf({150, 151}, Need::Insert);
    if (!whileOpen) exec("juazeiro", clerk);
    {
      Lane lane(Juazeiro, true);
      ASSERT_TRUE(lane.prepare(GetParam(), table_.declared, true));
      lane.write(batch);
      if (whileOpen) exec("juazeiro", clerk);
      lane.commit(batch);
    }
    ASSERT_EQ(batch.products.size(), 2u);
    EXPECT_EQ(batch.products[0].need, Need::Update) << "counted as updated";
    EXPECT_EQ(batch.products[1].need, Need::Insert);
    EXPECT_EQ(branch(columns), rows("central", "select " + columns + " from cadprod where codprod in (150, 151)"));
  }
}

// Two lanes' batches open at once, one updating a product and the other
// inserting one in the gap after it: the insert does not wait for the
// update's commit (at REPEATABLE READ it would, on the update's gap lock).
TEST_P(Lanes, NoLaneWaitsOnAGapAnotherLanesOpenBatchHolds) {
  seedCentral(1, 300);
  exec("juazeiro", "insert into cadprod (codprod) values (100), (200), (300)");
  Juazeiro.SetConnected(true);
  Batch updating = productsOf({200}, Need::Update), inserting = productsOf({250}, Need::Insert);
  const std::unique_ptr<db::Connection> other = testing_support::connect("juazeiro");
  exec(*other, "set session innodb_lock_wait_timeout = 1");
  // Sessions open at READ COMMITTED; the lane sets its own and gives back
  // whatever it found on the branch's own connection.
  exec(Juazeiro, "set session tx_isolation = 'SERIALIZABLE'");
  exec(*other, "set session tx_isolation = 'REPEATABLE-READ'");
  {
    Lane first(Juazeiro, true), second(*other, false);
    ASSERT_TRUE(first.prepare(GetParam(), table_.declared, true));
    ASSERT_TRUE(second.prepare(GetParam(), table_.declared, true));
    first.write(updating);
    EXPECT_NO_THROW(second.write(inserting));
    second.commit(inserting);
    first.commit(updating);
  }
  EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod"), std::vector<std::string>{"4"});
  EXPECT_EQ(rows(Juazeiro, "select @@session.tx_isolation"), std::vector<std::string>{"SERIALIZABLE"})
      << "the branch's own connection gets its isolation back after the run";
}

TEST_P(Lanes, ABatchLandsWholeOnceCommitted) {
  Batch batch = batchOf(1, 350);  // 230 inserts, 120 updates: several statements each
  const std::vector<std::string> before = branch();
  {
    Lane lane(Juazeiro, true);
    ASSERT_TRUE(lane.prepare(GetParam(), table_.declared));
    lane.write(batch);
    EXPECT_EQ(branch(), before) << "seen by others before the commit";
    lane.commit(batch);
  }
  // The columns the centre's values reach unconverted.
  const std::string columns = "codprod, pcompra, punit, descricao, codsecao, dtcadastro";
  EXPECT_EQ(branch(columns), rows("central", "select " + columns + " from cadprod order by codprod"));
  EXPECT_EQ(rows(Juazeiro, "select @@autocommit"), std::vector<std::string>{"1"}) << "given back";
}

TEST_P(Lanes, ABatchTheBranchTakesOtherwiseFailsAndLeavesIt) {
  struct Case {
    const char* name;
    std::function<void(db::Connection& branch)> plant;
    const char* error;
    bool updatesOnly;  // where the branch's own rows decide what is matched
  };
  const Case cases[] = {
      {"a key the branch holds twice",
       [](db::Connection&) { exec("juazeiro", "insert into cadprod (codprod) values (150)"); }, "a filial atualizou",
       true},
      {"a key the branch no longer holds",
       [](db::Connection&) { exec("juazeiro", "delete from cadprod where codprod = 150"); }, "a filial atualizou",
       true},
      {"a value cut short as it is stored",
       [](db::Connection& b) {
         exec("juazeiro", "alter table cadprod modify descricao varchar(8)");
         exec(b, "set session sql_mode = ''");
       },
       "a filial alterou valores do lote ao gravar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::recreateCadprod();
    Batch batch = batchOf(1, 300);
    c.plant(Juazeiro);
    if (c.updatesOnly) std::erase_if(batch.products, [](const Product& p) { return p.need != Need::Update; });
    const std::vector<std::string> before = branch();
    {
      Lane lane(Juazeiro, true);
      ASSERT_TRUE(lane.prepare(GetParam(), readBranchTable(Juazeiro).declared));
      try {
        lane.write(batch);
        ADD_FAILURE() << "the batch was taken";
      } catch (const db::Error& ex) {
        EXPECT_NE(std::string(ex.what()).find(c.error), std::string::npos) << ex.what();
        if (c.updatesOnly) {
          EXPECT_NE(std::string(ex.what()).find("esperava"), std::string::npos) << ex.what();
        }
      }
    }
    EXPECT_EQ(branch(), before);
    Juazeiro.SetConnected(false);
  }
}

// Batched only by a whole-number key the lane can bind.
TEST_P(Lanes, ABranchKeyThatIsNotAnIntegerIsNotBatched) {
  for (const char* key : {"VARCHAR(20)", "DECIMAL(10,2)", "YEAR"}) {
    SCOPED_TRACE(key);
    exec("juazeiro", std::string("alter table cadprod modify codprod ") + key);
    Juazeiro.SetConnected(true);
    Lane lane(Juazeiro, true);
    EXPECT_FALSE(lane.prepare(GetParam()));
  }
  exec("juazeiro", "alter table cadprod drop column pcompra");
  Lane lane(Juazeiro, true);
  EXPECT_FALSE(lane.prepare(GetParam())) << "a column missing";
}

INSTANTIATE_TEST_SUITE_P(Binding, Lanes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Arrays" : "MultiRow"; });

}  // namespace
}  // namespace replication
