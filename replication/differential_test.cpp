// The batched run against the per-product reference: from the same central
// and branch contents both must leave the branch in the same state.

#include "replication/differential_fixture.h"

namespace replication {
namespace {

TEST_F(Differential, RefusedStatementInTheMiddleOfABatch) {
  shapeBranch(0);
  std::mt19937 rng(99);
  // The branch refuses product 700: too long for its CHAR(5).
  exec("central", "alter table cadprod modify CodGrupo varchar(40)");
  seedCentralRandom(rng, 699, 5000);
  exec("central", "insert into cadprod (codprod, CodGrupo) values (9999, 'longo demais')");
  seedCentralRandom(rng, 300, 5000);
  expectSameAsReference();
  const Result r = runFromStart(Algorithm::Batched);
  EXPECT_EQ(r.failedAt, 700) << r.error;
}

// Doubles at the edges of what a DOUBLE and a FLOAT hold, inserted and then
// updated: sent as text over a compressed link they must land as the binary
// values of the reference do.
TEST_F(Differential, DoublesLandAlikeAsTextAndAsBinary) {
  exec("central",
       "alter table cadprod modify pcompra double, modify vlcredicms double, "
       "modify perccredicms double");
  exec("juazeiro",
       "alter table cadprod modify pcompra double, modify vlcredicms double, "
       "modify perccredicms float");
  const char* values[] = {"0.30000000000000004",
                          "5e-324",
                          "2.2250738585072014e-308",
                          "1.7976931348623157e308",
                          "-1.7976931348623157e308",
                          "1e20",
                          "1.5e-7",
                          "16777217",
                          "0.1",
                          "-0.0",
                          "'-0'",
                          "123456789012345680000",
                          "3.4028234e38",
                          "1.401298464324817e-45",
                          "-2.5",
                          "0"};
  std::string sql = "insert into cadprod (codprod, pcompra, vlcredicms, perccredicms) values ";
  int key = 1;
  for (const char* v : values) {
    // The FLOAT column takes what fits it; the DOUBLE ones every value.
    const std::string f = std::string(v).find("e308") != std::string::npos ? "1" : v;
    sql += std::string(key > 1 ? "," : "") + "(" + std::to_string(key) + "," + v + "," + v + "," + f + ")";
    ++key;
  }
  exec("central", sql);
  expectSameAsReference();  // every product an insert
  exec("juazeiro", "update cadprod set pcompra = 7, vlcredicms = 7, perccredicms = 7");
  expectSameAsReference();  // every product an update
}

// Doubles into DECIMAL and INT columns: over a compressed link a column whose
// every value the branch holds exactly goes as those digits; the others as
// binary values. Either way they land as the reference's do.
TEST_F(Differential, DoublesIntoExactColumnsLandAlikeAsTextAndAsBinary) {
  exec("central", "alter table cadprod modify pcompra double, modify vlcredicms double, modify percipi double");
  exec("juazeiro",
       "alter table cadprod modify pcompra decimal(10,2), modify vlcredicms decimal(20,6), "
       "modify percipi int");
  const auto insert = [](int from, const std::vector<std::array<const char*, 3>>& rows) {
    std::string sql = "insert into cadprod (codprod, pcompra, vlcredicms, percipi) values ";
    for (std::size_t i = 0; i < rows.size(); ++i)
      sql += std::string(i ? "," : "") + "(" + std::to_string(from + static_cast<int>(i)) + "," + rows[i][0] + "," +
             rows[i][1] + "," + rows[i][2] + ")";
    exec("central", sql);
  };
  // Each row inserted, then updated over values the branch was given.
  const auto insertedThenUpdated = [this] {
    expectSameAsReference();
    exec("juazeiro", "update cadprod set pcompra = 7, vlcredicms = 7, percipi = 7");
    expectSameAsReference();
  };
  // Every value held exactly: the three columns go as digits.
  insert(1, {{"0.1", "0.000001", "16777217"},
             {"-2.5", "-123456.789012", "-3"},
             {"99999999.99", "99999999999999", "0"},
             {"0", "1e-6", "2147483647"},
             {"1e6", "0.5", "-2147483648"},
             {"0.01", "1234.5", "1e9"}});
  insertedThenUpdated();
  // A value each column cannot hold exactly (rounded at the scale, more than
  // 15 digits, a fraction into INT, -0.0): the column goes binary.
  insert(100, {{"1.005", "0.30000000000000004", "2.5"},
               {"-0.0", "-0.0", "-0.0"},
               {"2.675", "1.0000005", "-2.5"},
               {"0.125", "123456789012.1234567", "0.5"}});
  insertedThenUpdated();
}

// DOUBLE(M,D) and FLOAT(M,D) round what they are given at their decimals:
// the run lands the reference's values, and a branch holding them is found
// up to date instead of rewritten at every run.
TEST_F(Differential, ColumnsWithDeclaredDecimalsAreUpToDateOnceWritten) {
  exec("central",
       "alter table cadprod modify pcompra double, modify vlcredicms double, "
       "modify perccredicms double");
  exec("juazeiro",
       "alter table cadprod modify pcompra double(12,2), modify vlcredicms double(15,4), "
       "modify perccredicms float(7,3)");
  std::mt19937 rng(7);
  std::string sql = "insert into cadprod (codprod, pcompra, vlcredicms, perccredicms) values ";
  const char* edges[] = {"1.14", "0.125", "2.675", "-0.001", "1.005", "-1.23456", "0", "9999.9994"};
  for (int key = 1; key <= 300; ++key) {
    std::string v;
    if (key <= static_cast<int>(std::size(edges))) {
      v = edges[key - 1];
    } else {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 7),
                    static_cast<double>(static_cast<int>(rng() % 19999999) - 9999999) / 1000);
      v = buf;
    }
    sql += std::string(key > 1 ? "," : "") + "(" + std::to_string(key) + "," + v + "," + v + "," + v + ")";
  }
  exec("central", sql);
  expectSameAsReference();
  exec("juazeiro", "delete from regravados");
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select codprod from regravados").size(), 0u);
}

// Numbers in central columns copied as text: the text written is the
// number's general form, not the server's digits, and what the comparison
// predicts must be that form too, or such products are written on every run.
TEST_F(Differential, NumbersCopiedAsTextAreUpToDateOnceWritten) {
  exec("central", "alter table cadprod modify Referencia decimal(10,3), modify TributECF double");
  exec("juazeiro", "alter table cadprod modify Referencia varchar(30), modify TributECF varchar(30)");
  std::string sql = "insert into cadprod (codprod, Referencia, TributECF) values ";
  const char* values[] = {"12.500", "-0.125", "3", "1234.5", "0", "0.001"};
  for (int key = 1; key <= 600; ++key)
    sql += std::string(key > 1 ? "," : "") + "(" + std::to_string(key) + "," + values[key % 6] + "," +
           values[(key / 6) % 6] + ")";
  exec("central", sql);
  expectSameAsReference();
  exec("juazeiro", "delete from regravados");
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select codprod from regravados").size(), 0u);
}

TEST_F(Differential, UpToDateBranchIsLeftUntouched) {
  seedCentral(1, 1500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  countRewrites();
  exec("central", "update cadprod set pcompra = pcompra + 1 where codprod in (10, 700)");
  FakeWindow w;
  ASSERT_EQ(btnAtualizarClick(endpoints, w, Algorithm::Batched), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select codprod from regravados order by codprod"),
            (std::vector<std::string>{"10", "700"}));
  // The comparison is announced, and the gauge still ends full though
  // almost nothing was written.
  ASSERT_GE(w.statuses.size(), 3u);
  EXPECT_EQ(w.statuses[1], kComparando);
  EXPECT_EQ(w.status(), kConcluido);
  EXPECT_EQ(w.gaugeProgress, 1500);
}

// A key the centre repeats goes alone, each time: on an up-to-date branch
// only its products are written again, not the rows before them that need
// nothing.
TEST_F(Differential, RepeatedCentralKeyRewritesOnlyItsOwnProducts) {
  seedCentral(1, 3000);
  exec("central", "insert into cadprod select * from cadprod where codprod = 1500");
  exec("central", "update cadprod set descricao = 'repetido' where codprod = 1500 limit 1");
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  countRewrites();
  FakeWindow w;
  ASSERT_EQ(btnAtualizarClick(endpoints, w, Algorithm::Batched), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select codprod from regravados"), (std::vector<std::string>{"1500", "1500"}));
  ASSERT_EQ(w.summaries.size(), 1u);
  EXPECT_EQ(w.summaries[0].updated, 2);
  EXPECT_EQ(w.summaries[0].unchanged, 2999);
}

// A trigger that refuses key `key` on insert and update, `times` times in all
// (a non-transactional counter, so a refused statement still counts), or
// always when `times` is negative. (The counter's MyISAM table is locked for
// every statement on cadprod, which serializes the two lanes and can hold one
// in a lock wait across the engines: only the tests that count use it.)
void refuseOnBranch(int key, int times) {
  exec("juazeiro", "drop table if exists recusas");
  exec("juazeiro", "create table recusas (n int) engine=MyISAM");
  exec("juazeiro", "insert into recusas values (" + std::to_string(times) + ")");
  const std::string when =
      "new.codprod = " + std::to_string(key) + (times < 0 ? std::string() : " and (select n from recusas) <> 0");
  for (const char* event : {"insert", "update"}) {
    const std::string name = std::string("t_recusa_") + event;
    exec("juazeiro", "drop trigger if exists " + name);
    exec("juazeiro", "create trigger " + name + " before " + event + " on cadprod for each row begin if " + when +
                         " then " + (times < 0 ? "" : "update recusas set n = n - 1; ") +
                         "signal sqlstate '45000' set message_text = 'recusado pela filial'; end if; end");
  }
}

// A failure where the batch is the first, the second (with the first
// committed) or the last; the branch, the failing product and its message
// end as the per-product run leaves them.
TEST_F(Differential, RefusedStatementInAnyBatch) {
  for (int failAt : {400, 1400, 2450}) {
    SCOPED_TRACE("refused at product " + std::to_string(failAt));
    testing_support::recreateCadprod();
    seedCentral(1, 2500);
    exec("juazeiro", "insert into cadprod (codprod, descricao) values (3, 'velho'), (1500, 'velho')");
    refuseOnBranch(failAt, -1);
    const std::vector<Result> r = expectSameAsReference();
    EXPECT_EQ(r[1].failedAt, failAt) << r[1].error;
    EXPECT_NE(r[1].error.find("recusado pela filial"), std::string::npos) << r[1].error;
  }
}

// A batch that fails once (the batch after it already in flight on the other
// lane) is undone with the one in flight, replayed product by product, and the
// run goes on to the end.
TEST_F(Differential, BatchThatFailsOnceIsReplayedAndTheRunGoesOn) {
  seedCentral(1, 2500);
  exec("juazeiro", "insert into cadprod (codprod, descricao) values (1200, 'velho')");
  saveBranch();
  countRewrites();
  // The sessions whose inserts were committed (1200 is the test's own).
  exec("juazeiro", "create or replace table escritores (id bigint, codprod int)");
  exec("juazeiro", "drop trigger if exists t_escritor");
  exec("juazeiro",
       "create trigger t_escritor after insert on cadprod for each row "
       "insert into escritores values (connection_id(), new.codprod)");
  const std::string plain = Juazeiro.settingsFile();
  const std::string compressed = compressedSettings();
  for (const auto& [settings, algorithm] :
       {std::pair{plain, Algorithm::Batched}, std::pair{plain, Algorithm::BatchedWithoutArrays},
        std::pair{compressed, Algorithm::Batched}}) {
    const Algorithm a = algorithm;
    SCOPED_TRACE(std::string(a == Algorithm::Batched ? "with array binding" : "without array binding") +
                 (settings == compressed ? ", compressed" : ""));
    exec("juazeiro", "delete from escritores");
    refuseOnBranch(500, 1);
    Juazeiro.setSettingsFile(settings);
    const Result got = runFromStart(a);
    Juazeiro.setSettingsFile(plain);
    // Over a link a third lane writes while one commits: the first batch
    // failed with the two after it in flight, both undone.
    EXPECT_EQ(rows("juazeiro", "select count(distinct id) from escritores where codprod <> 1200"),
              std::vector<std::string>{settings == compressed ? "3" : "2"});
    EXPECT_EQ(got.failedAt, 0) << got.error;
    EXPECT_EQ(got.status, "CONCLUÍDO COM SUCESSO...");
    EXPECT_EQ(rows("juazeiro", "select n from recusas"), std::vector<std::string>{"0"}) << "the batch never failed";
    EXPECT_EQ(rows("juazeiro", "select count(*), count(distinct codprod) from cadprod"),
              std::vector<std::string>{"2500|2500"});
    EXPECT_EQ(rows("juazeiro", "select descricao from cadprod where codprod = 1200"),
              std::vector<std::string>{"Produto 1200"});
  }
}

// A branch that allows its user one connection: the second lane never opens
// and one lane does all the work, with the same result.
TEST_F(Differential, BranchAllowingOneConnectionIsServedByOneLane) {
  // A user of this test's own: users are the server's, its tests side by side.
  const std::string user = "um_" + testing_support::database();
  exec("juazeiro", "drop user if exists '" + user + "'@'%'");
  exec("juazeiro", "create user '" + user + "'@'%' identified by 'umaSenha' with max_user_connections 1");
  exec("juazeiro", "grant all on " + testing_support::database() + ".* to '" + user + "'@'%'");
  const std::string path =
      testing_support::settingsCopy("um_so.cnf", {{"juazeiro", "user", user}, {"juazeiro", "password", "umaSenha"}});
  endpoints.Juazeiro.setSettingsFile(path);

  seedCentral(1, 2500);
  exec("juazeiro", "insert into cadprod (codprod, descricao) values (7, 'velho'), (2400, 'velho')");
  refuseOnBranch(1700, -1);  // and the failure still lands on its product
  const std::vector<Result> r = expectSameAsReference();
  EXPECT_EQ(r[1].failedAt, 1700) << r[1].error;
  exec("juazeiro", "drop user '" + user + "'@'%'");
}

}  // namespace
}  // namespace replication
