// The batched run against the per-product reference: from the same central
// and branch contents both must leave the branch in the same state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <unordered_map>

#include "replication/branch_table.h"
#include "replication/columns.h"
#include "replication/hash_cache.h"
#include "replication/run_fixture.h"
#include "replication/survey.h"
#include "testing/branch_holds.h"

namespace replication {
namespace {

using testing_support::branchHolds;

using testing_support::exec;
using testing_support::rows;

// Column types on the branch that make "already holds this value" subtle.
constexpr const char* kBranchTypes[] = {
    "pcompra DECIMAL(15,2)",  // fewer decimals than the centre
    "percipi INT",            // a number into an integer
    "vlipi DECIMAL(20,8)",
    "descricao VARCHAR(120) CHARACTER SET latin1 COLLATE latin1_swedish_ci",
    "CodGrupo CHAR(5)",  // trailing spaces vanish
    "codfabricante VARCHAR(20) COLLATE utf8mb4_bin",
    "ean13 VARBINARY(14)",
    "und ENUM('','UN','CX','KG')",  // 'un' is stored as 'UN'
    "CodMarca VARCHAR(10)",         // digits into text
    "CSTIPISai INT",                // digits into an integer
};
// Binary floats, compared bit for bit (FLOAT as the nearest float): half of
// the shapes have them.
constexpr const char* kFloatTypes[] = {
    "perccredicms FLOAT", "vlcredicms DOUBLE",
    "cubagem DOUBLE",       // digits into a float
    "pcusto DOUBLE(12,2)",  // rounds at its decimals
};
constexpr const char* kDateTypes[] = {"DATETIME", "DATE", "DATETIME(3)", "DATETIME(6)"};

class Differential : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    exec("central",
         "alter table cadprod modify dtcadastro DATETIME(3), modify und varchar(3), "
         "modify descricao varchar(200), modify CodMarca varchar(12), "
         "modify cubagem varchar(12), modify CSTIPISai varchar(12)");
  }

  static bool withFloats(int variant) { return variant % 2 == 1; }

  // The survey a batched run makes of the branch, from the central table as
  // it is now; `reader` and `declared` stay for the test.
  // 20,000 central products in two runs of keys, the branch written from
  // them, then four of its rows changed and two deleted spread over the
  // table, and rows of its own in a gap and past the last key: 4 updates and
  // 2 inserts.
  void branchWithScatteredDifferences() {
    seedCentral(1, 16000);
    seedCentral(16101, 20100);
    ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
    exec("juazeiro", "update cadprod set pcompra = pcompra + 1 where codprod in (10, 9000, 16500, 20099)");
    exec("juazeiro", "delete from cadprod where codprod in (11, 17000)");
    exec("juazeiro",
         "insert into cadprod (codprod, descricao) values (16050, 'só na filial'), (20500, 'só na filial')");
  }

  Survey surveyNow(const HelperConnection* helper = nullptr, EarlyHashes* early = nullptr, bool spread = true) {
    qryProduto.Close();
    qryProduto.Open();
    EXPECT_TRUE(reader.prepare(qryProduto, readBranchTable(Juazeiro)));
    std::string columns;
    for (const CopiedColumn& c : kColumns) columns += std::string(c.name) + ",";
    db::Query shape(Juazeiro);
    shape.SQL.Add("select " + columns + "codprod from cadprod where 1=0");
    shape.Open();
    declared.clear();
    for (int i = 0; i < shape.FieldCount(); ++i) declared.push_back(shape.column(i));
    return surveyBranch(qryProduto, reader, Juazeiro, declared, 1 << 24, nullptr, helper, early, spread);
  }
  CentralReader reader;
  std::vector<db::Column> declared;

  void shapeBranch(int variant) {
    std::string sql = "alter table cadprod ";
    for (const char* t : kBranchTypes) sql += std::string("modify ") + t + ", ";
    if (withFloats(variant))
      for (const char* t : kFloatTypes) sql += std::string("modify ") + t + ", ";
    sql += std::string("modify dtcadastro ") + kDateTypes[variant % 4];
    exec("juazeiro", sql);
  }

  static std::string quoted(const std::string& s) { return "'" + s + "'"; }

  // The test servers' settings with the branch link compressed.
  static std::string compressedSettings() {
    return testing_support::settingsCopy("comprimido.cnf", {{"juazeiro", "compress", "on"}});
  }

  // Random central rows: keys with repeats, NULLs, accents, case and space
  // variants, codes with punctuation, dates with milliseconds.
  void seedCentralRandom(std::mt19937& rng, int n, int keyRange) {
    const char* texts[] = {"Batom Matte", "batom matte", "BATOM MATTE", "Açaí Creme", "ab ", "ab", "Pó Compacto", ""};
    const char* codes[] = {"5.102", "3304.99.90", "", "abc", "12-3", "007", "0"};
    const char* units[] = {"UN", "un", "Un", "CX", "KG"};
    const char* groups[] = {"ab ", "ab", "AB", "x", "çã", ""};
    auto pick = [&](auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
    auto maybeNull = [&](const std::string& v) { return rng() % 10 == 0 ? std::string("NULL") : v; };
    auto decimal = [&]() {
      const int scale = static_cast<int>(rng() % 5);
      const double v = static_cast<double>(rng() % 2000000) / 100.0 - 100;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", scale, v);
      return std::string(buf);
    };
    std::string sql =
        "insert into cadprod (codprod, pcompra, perccredicms, vlcredicms, percipi, vlipi, pcusto, "
        "descricao, CodGrupo, codfabricante, ean13, und, CodMarca, cubagem, CSTIPISai, peso, "
        "codsecao, Referencia, dtcadastro) values ";
    for (int i = 0; i < n; ++i) {
      const int key = 1 + static_cast<int>(rng() % static_cast<unsigned>(keyRange));
      char date[40];
      auto r = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
      std::snprintf(date, sizeof date, "'20%02u-%02u-%02u %02u:%02u:%02u.%03u'", r(30), 1 + r(12), 1 + r(28),
                    r(2) ? 0 : r(24), r(60), r(60), r(3) ? 0 : r(1000));
      sql += std::string(i ? "," : "") + "(" + std::to_string(key) + "," + maybeNull(decimal()) + "," +
             maybeNull(decimal()) + "," + maybeNull(decimal()) + "," + maybeNull(decimal()) + "," +
             maybeNull(decimal()) + "," + maybeNull(decimal()) + "," + maybeNull(quoted(pick(texts))) + "," +
             maybeNull(quoted(pick(groups))) + "," + maybeNull(quoted(pick(texts))) + "," +
             maybeNull(quoted(pick(codes))) + "," + maybeNull(quoted(pick(units))) + "," +
             maybeNull(quoted(pick(codes))) + "," + maybeNull(quoted(pick(codes))) + "," +
             maybeNull(quoted(pick(codes))) + "," + maybeNull(decimal()) + "," +
             maybeNull(std::to_string(rng() % 100)) + "," + maybeNull(quoted(rng() % 2 ? "Coração 🧴" : "香水")) +
             "," + maybeNull(date) + ")";
    }
    exec("central", sql);
  }

  // Perturbs the branch: deletes, duplicates and small changes of the kinds
  // that an exact comparison must notice.
  void perturbBranch(std::mt19937& rng, int keyRange) {
    const char* changes[] = {
        "update cadprod set descricao = upper(descricao) where codprod % 17 = {r}",
        "update cadprod set CodGrupo = concat(CodGrupo, ' ') where codprod % 13 = {r}",
        "update cadprod set pcompra = pcompra + 0.01 where codprod % 11 = {r}",
        "update cadprod set vlipi = vlipi + 0.00000001 where codprod % 19 = {r}",
        "update cadprod set vlcredicms = vlcredicms * (1 + 1e-15) where codprod % 3 = {r}",
        "update cadprod set perccredicms = perccredicms * (1 + 1e-7) where codprod % 2 = {r}",
        "update cadprod set dtcadastro = NULL where codprod % 23 = {r}",
        "update cadprod set und = 'CX' where und = 'UN' and codprod % 7 = {r}",
        "update cadprod set codfabricante = lower(codfabricante) where codprod % 5 = {r}",
        "update cadprod set CSTIPISai = CSTIPISai + 1 where codprod % 29 = {r}",
        "delete from cadprod where codprod % 31 = {r}",
        "insert into cadprod select * from cadprod where codprod % 37 = {r}",
        "insert into cadprod (codprod, descricao) values ({k}, 'só na filial')",
        "update cadprod set pcusto = pcusto + 0.01 where codprod % 41 = {r}",
    };
    for (const char* c : changes) {
      std::string sql = c;
      const auto at = sql.find('{');
      const std::string v = sql[at + 1] == 'r' ? std::to_string(rng() % 5) : std::to_string(keyRange + 1 + rng() % 100);
      sql.replace(at, 3, v);
      exec("juazeiro", sql);
    }
  }

  static std::vector<std::string> snapshot() {
    auto all = rows("juazeiro", "select * from cadprod");
    std::sort(all.begin(), all.end());
    return all;
  }

  void saveBranch() {
    exec("juazeiro", "drop table if exists cadprod_start");
    exec("juazeiro", "create table cadprod_start like cadprod");
    exec("juazeiro", "insert into cadprod_start select * from cadprod");
  }
  void restoreBranch() {
    exec("juazeiro", "delete from cadprod");
    exec("juazeiro", "insert into cadprod select * from cadprod_start");
  }

  // Counts the branch rows that a run writes again.
  static void countRewrites() {
    exec("juazeiro", "drop trigger if exists t_regravado");
    exec("juazeiro", "drop table if exists regravados");
    exec("juazeiro", "create table regravados (codprod int)");
    exec("juazeiro",
         "create trigger t_regravado after update on cadprod for each row "
         "insert into regravados values (new.codprod)");
  }

  struct Result {
    std::vector<std::string> branch;
    int failedAt = 0;
    std::string status, error;
    std::size_t rewritten = 0;
  };
  Result runFromStart(Algorithm algorithm) {
    restoreBranch();
    exec("juazeiro", "delete from regravados");
    FakeWindow w;
    Result r;
    try {
      EXPECT_EQ(btnAtualizarClick(endpoints, w, algorithm), Outcome::Done);
    } catch (const ProductError& e) {
      r.failedAt = e.recNo();
      r.error = e.what();
    }
    r.branch = snapshot();
    r.status = w.status();
    r.rewritten = rows("juazeiro", "select codprod from regravados").size();
    return r;
  }

  // Runs the reference and the batched variants from the branch as it is
  // now: with and without array binding, and over a compressed link, where
  // the doubles of DOUBLE and FLOAT columns travel as text. Returns the
  // results, the reference's first.
  std::vector<Result> expectSameAsReference() {
    saveBranch();
    countRewrites();
    std::vector<Result> results{runFromStart(Algorithm::PerProduct)};
    const Result want = results.front();
    const std::string plain = Juazeiro.settingsFile();
    // (A test with settings of its own runs with them alone.)
    const bool own = plain != testing_support::servers().settingsFile;
    const std::string compressed = own ? plain : compressedSettings();
    const struct {
      const char* name;
      Algorithm algorithm;
      const std::string& settings;
    } variants[] = {
        {"with array binding", Algorithm::Batched, plain},
        {"without array binding", Algorithm::BatchedWithoutArrays, plain},
        {"with array binding, compressed", Algorithm::Batched, compressed},
        {"without array binding, compressed", Algorithm::BatchedWithoutArrays, compressed},
    };
    for (const auto& v : variants) {
      if (own && &v.settings == &compressed) continue;
      SCOPED_TRACE(v.name);
      Juazeiro.setSettingsFile(v.settings);
      results.push_back(runFromStart(v.algorithm));
      Juazeiro.setSettingsFile(plain);
      const Result& got = results.back();
      EXPECT_EQ(got.failedAt, want.failedAt);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.status, want.status);
      EXPECT_LE(got.rewritten, want.rewritten);
      EXPECT_EQ(got.branch.size(), want.branch.size());
      for (std::size_t i = 0; i < std::min(want.branch.size(), got.branch.size()); ++i)
        if (got.branch[i] != want.branch[i]) {
          ADD_FAILURE() << "first differing branch row, " << i << "\n got: " << got.branch[i]
                        << "\nwant: " << want.branch[i];
          break;
        }
    }
    return results;
  }
};

// Random central rows on a branch of every shape, from two starting points;
// each seed a test of its own.
class RandomContents : public Differential, public ::testing::WithParamInterface<int> {};

TEST_P(RandomContents, EndTheSameAsThePerProductRun) {
  const int seed = GetParam();
  shapeBranch(seed);
  std::mt19937 rng(static_cast<unsigned>(seed));
  const int keyRange = 900;
  seedCentralRandom(rng, 1400, keyRange);  // more than two batches, keys repeat

  // From a branch holding some of the products...
  exec("juazeiro",
       "insert into cadprod (codprod, pcompra, descricao) values (5, 1, 'velho'), "
       "(5, 2, 'velho'), (2000, 3, 'só na filial')");
  expectSameAsReference();

  // ...and from one nearly up to date, with the small differences that matter.
  restoreBranch();
  ASSERT_EQ(btnAtualizarClick(endpoints, window, Algorithm::PerProduct), Outcome::Done);
  perturbBranch(rng, keyRange);
  const std::vector<Result> r = expectSameAsReference();
  // Some products are found up to date and skipped: the comparison went
  // through all their columns, binary floats included. (A DATE column loses
  // the central times of day, so there every product differs.)
  if (std::string(kDateTypes[seed % 4]) != "DATE") {
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LT(r[i].rewritten, r[0].rewritten);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomContents, ::testing::Range(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return "seed" + std::to_string(info.param); });

// The checksums' decision against the full-row one, product by product: the
// survey may write what the full row would skip (a value whose stored form it
// cannot predict), never skip what the full row would write.
TEST_F(Differential, ChecksumsNeverFindSameWhatTheFullRowFindsDifferent) {
  for (int seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing_support::recreateCadprod();
    SetUp();
    shapeBranch(seed);
    std::mt19937 rng(static_cast<unsigned>(100 + seed));
    seedCentralRandom(rng, 1400, 900);
    ASSERT_EQ(btnAtualizarClick(endpoints, window, Algorithm::PerProduct), Outcome::Done);
    perturbBranch(rng, 900);

    const Survey survey = surveyNow();
    std::string read;
    for (std::size_t i = 0; i < declared.size(); ++i)
      read += (i ? "," : "") + readExpression(declared[i], declared[i].name);

    // The full-row decision for every product the survey did not send alone.
    std::vector<Product> all;
    std::unordered_map<std::int64_t, std::size_t> byKey;
    for (qryProduto.SetRecNo(1); !qryProduto.Eof(); qryProduto.Next()) {
      if (survey.at(qryProduto.RecNo()) == Need::Alone) continue;
      std::optional<Product> p = reader.product(qryProduto);
      ASSERT_TRUE(p);
      byKey.emplace(p->key, all.size());
      all.push_back(std::move(*p));
    }
    std::vector<int> rowsOf(all.size());
    std::vector<bool> differs(all.size());
    db::Query branchRows(Juazeiro);
    branchRows.SQL.Add("select " + read + " from cadprod");
    for (branchRows.Open(); !branchRows.Eof(); branchRows.Next()) {
      const auto it = byKey.find(*wholeNumber(branchRows.Fields(kColumnCount).raw()));
      if (it == byKey.end()) continue;
      ++rowsOf[it->second];
      for (int c = 0; !differs[it->second] && c < kColumnCount; ++c)
        differs[it->second] = !branchHolds(declared[static_cast<std::size_t>(c)], branchRows.Fields(c),
                                           all[it->second].values[static_cast<std::size_t>(c)]);
    }
    std::vector<Need> want(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      want[i] = rowsOf[i] == 0 ? Need::Insert : differs[i] ? Need::Update : Need::Nothing;

    int same = 0, extra = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Product& p = all[i];
      const Need got = survey.at(p.recNo);
      if (got == want[i]) {
        ++same;
        continue;
      }
      EXPECT_TRUE(got == Need::Update && want[i] == Need::Nothing)
          << "codprod=" << p.key << ": checksums " << static_cast<int>(got) << ", full row "
          << static_cast<int>(want[i]);
      ++extra;
    }
    EXPECT_GT(survey.unchanged, 0);
    EXPECT_GT(survey.alone, 0);  // the repeated keys
    EXPECT_GT(same, 200);
    EXPECT_LE(survey.queries, 4);
  }
}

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

// Rows only the branch has (products the centre no longer lists, never
// deleted) in the gaps between central keys and past them: an up-to-date
// branch still takes a single query, and none of its products is written.
TEST_F(Differential, BranchOnlyRowsKeepTheComparisonCheap) {
  seedCentral(1, 700);
  seedCentral(801, 1500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  exec("juazeiro",
       "insert into cadprod (codprod, descricao) values (750, 'só na filial'), "
       "(760, 'só na filial'), (5000, 'só na filial')");
  const Survey s = surveyNow();
  EXPECT_TRUE(s.hashedOnce);
  EXPECT_EQ(s.queries, 1);
  EXPECT_EQ(s.unchanged, 1400);
  EXPECT_EQ(s.inserts + s.updates + s.alone, 0);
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

// The survey's reads lock none of the branch's rows, also on a connection
// that writes in transactions as the run's does: the run's other connection
// and the shop's own must never wait on them.
TEST_F(Differential, SurveyLocksNoBranchRows) {
  seedCentral(1, 1500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  exec("juazeiro", "update cadprod set pcompra = pcompra + 1 where codprod in (10, 900)");
  Juazeiro.setAutocommit(false);
  const Survey s = surveyNow();
  EXPECT_TRUE(s.hashedOnce);
  EXPECT_EQ(s.updates, 2);
  EXPECT_EQ(rows("juazeiro",
                 "select coalesce(sum(trx_rows_locked), 0) from information_schema.innodb_trx "
                 "where trx_mysql_thread_id = " +
                     std::to_string(Juazeiro.sessionId())),
            std::vector<std::string>{"0"});
  Juazeiro.rollback();
  Juazeiro.setAutocommit(true);
}

// A table of more than one chunk is hashed by two connections at once, each
// range and product then looked at where its hashes are: the decisions are
// those of one connection alone, and the run writes exactly them. Not spread
// (a server busy with other branches), the helper is left out.
TEST_F(Differential, TwoConnectionsShareTheBranchsHashing) {
  ASSERT_NO_FATAL_FAILURE(branchWithScatteredDifferences());
  const std::unique_ptr<db::Connection> second = endpoints.openBranchAgain();
  const HelperConnection helper = [&second](const std::atomic<bool>&) { return second.get(); };
  const Survey two = surveyNow(&helper);
  EXPECT_TRUE(two.hashedOnce);
  EXPECT_GT(two.helperChunks, 0);
  const Survey one = surveyNow();
  EXPECT_EQ(one.helperChunks, 0);
  EXPECT_EQ(two.need, one.need);
  const Survey kept = surveyNow(&helper, nullptr, false);
  EXPECT_TRUE(kept.hashedOnce);
  EXPECT_EQ(kept.helperChunks, 0);
  EXPECT_EQ(kept.need, one.need);
  EXPECT_EQ(two.updates, 4);
  EXPECT_EQ(two.inserts, 2);
  EXPECT_EQ(two.unchanged, 19994);
  // Neither connection keeps a table or a lock.
  EXPECT_EQ(rows("juazeiro", "select count(*) from information_schema.innodb_trx where trx_mysql_thread_id in (" +
                                 std::to_string(Juazeiro.sessionId()) + "," + std::to_string(second->sessionId()) +
                                 ") and trx_rows_locked > 0"),
            std::vector<std::string>{"0"});

  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  const std::string sums = "select count(*), sum(pcompra), sum(codprod) from cadprod";
  EXPECT_EQ(rows("juazeiro", sums + " where codprod not in (16050, 20500)"), rows("central", sums));
}

// The branch's hashing begun on a second connection before the survey, in
// chunks by spans of keys: finished before the survey starts (every chunk
// the spare's), or still going (the survey's connection takes what is left,
// and ranges are cut where the chunks change hands). The decisions are
// those of a survey alone, and the run writes exactly them. A table the
// survey would share is cut in two chunks at least; not spread, the spare
// hashes every chunk, the survey's connection waiting for it. A table with a
// plain index on codprod, which every chunk would read whole, is hashed in
// one chunk up to the rows of a scan (uncounted, on the server's estimate,
// up to half of them); with its primary key on codprod, cut.
TEST_F(Differential, HashingBegunEarlyGivesTheSameDecisions) {
  ASSERT_NO_FATAL_FAILURE(branchWithScatteredDifferences());
  struct Case {
    std::int64_t rowsPerChunk;
    bool spread, finished;
    int chunks;  // of 20,000 rows, the spare's when finished or not spread
    std::int64_t rowsPerScan = 0;
  };
  const auto check = [this](const Case c, const Survey& alone) {
    SCOPED_TRACE(std::string(c.finished ? "finished before the survey" : "going on with the survey") + ", chunks of " +
                 std::to_string(c.rowsPerChunk) + (c.spread ? "" : ", not spread") + ", scans of " +
                 std::to_string(c.rowsPerScan));
    const std::unique_ptr<db::Connection> spare = endpoints.openBranchAgain();
    EarlyHashes early(declared, digestFor(Juazeiro), c.rowsPerChunk, c.spread, c.rowsPerScan);
    std::shared_future<void> hashing = std::async(std::launch::async, [&] { early.hashOn(*spare); }).share();
    if (c.finished) hashing.wait();
    const HelperConnection helper = [&](const std::atomic<bool>&) {
      hashing.wait();
      return spare.get();
    };
    const Survey s = surveyNow(&helper, &early, c.spread);
    hashing.wait();
    EXPECT_TRUE(s.hashedOnce);
    if (c.finished || !c.spread) {
      EXPECT_EQ(s.helperChunks, c.chunks);
    }
    EXPECT_EQ(s.need, alone.need);
    EXPECT_EQ(s.updates, 4);
    EXPECT_EQ(s.inserts, 2);
    EXPECT_EQ(s.unchanged, 19994);
  };
  const Survey alone = surveyNow();
  for (const Case c : {Case{3000, true, true, 7}, Case{3000, true, false, 0}, Case{3000, true, false, 0},
                       Case{3000, true, false, 0}, Case{EarlyHashes::kRowsPerChunk, true, true, 2},
                       Case{EarlyHashes::kRowsPerChunk, false, true, 1}, Case{3000, false, false, 7},
                       Case{3000, true, true, 1, EarlyHashes::kRowsPerScan}, Case{3000, true, true, 7, 16000}})
    check(c, alone);
  exec("juazeiro", "alter table cadprod drop index codprod, add primary key (codprod)");
  const Survey keyed = surveyNow();
  EXPECT_EQ(keyed.need, alone.need);
  check(Case{3000, true, true, 7, EarlyHashes::kRowsPerScan}, keyed);
  check(Case{EarlyHashes::kRowsPerChunk, true, true, 2, EarlyHashes::kRowsPerScan}, keyed);

  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  const std::string sums = "select count(*), sum(pcompra), sum(codprod) from cadprod";
  EXPECT_EQ(rows("juazeiro", sums + " where codprod not in (16050, 20500)"), rows("central", sums));
}

// A branch user who may not make temporary tables: the survey has the
// branch hash its rows at each closer look instead, and the run ends alike.
TEST_F(Differential, BranchUserWithoutTemporaryTablesIsSurveyedAlike) {
  const std::string user = "so_" + testing_support::database();
  exec("juazeiro", "drop user if exists '" + user + "'@'%'");
  exec("juazeiro", "create user '" + user + "'@'%' identified by 'umaSenha'");
  exec("juazeiro", "grant select, insert, update on " + testing_support::database() + ".cadprod to '" + user + "'@'%'");
  seedCentral(1, 2500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  const std::string path = testing_support::settingsCopy(
      "so_cadprod.cnf", {{"juazeiro", "user", user}, {"juazeiro", "password", "umaSenha"}});
  endpoints.Juazeiro.setSettingsFile(path);
  Juazeiro.SetConnected(true);
  // Differences spread over the table, so that the survey looks closer.
  exec("juazeiro", "update cadprod set pcompra = pcompra + 1 where codprod in (10, 700, 1333, 2499)");
  exec("juazeiro", "delete from cadprod where codprod in (11, 1800)");
  const Survey s = surveyNow();
  EXPECT_FALSE(s.hashedOnce);
  EXPECT_EQ(s.updates, 4);
  EXPECT_EQ(s.inserts, 2);
  EXPECT_GT(s.queries, 2);
  expectSameAsReference();
  exec("juazeiro", "drop user '" + user + "'@'%'");
}

// The run's hashes kept from the last run are taken only for central rows of
// the same bytes under the same columns: after central changes of the kinds
// an exact comparison must see (a double's last bit, letter case, a trailing
// space, a second), after a branch column declared otherwise, and from
// a damaged file, the decisions are those of a survey that keeps nothing.
TEST_F(Differential, HashesKeptFromTheLastRunGiveTheSameDecisions) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("replicador-kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  struct Reset {
    std::filesystem::path folder;
    ~Reset() {
      setHashCacheFolder("", "");
      std::filesystem::remove_all(folder);
    }
  } reset{folder};
  shapeBranch(3);  // binary floats, DATETIME(6)
  std::mt19937 rng(7);
  seedCentralRandom(rng, 1400, 1000000);  // hardly a key twice
  ASSERT_EQ(btnAtualizarClick(endpoints, window, Algorithm::PerProduct), Outcome::Done);

  // Each survey with hashes kept against one that keeps none, on the same tables.
  const auto expectSameDecisions = [&](const char* when) {
    SCOPED_TRACE(when);
    setHashCacheFolder("", "");
    const Survey none = surveyNow();
    setHashCacheFolder(folder.string(), "test");
    const Survey kept = surveyNow();
    EXPECT_EQ(kept.need, none.need);
    EXPECT_EQ(none.keptHashes, 0);
    EXPECT_GT(kept.updates, 0);
    EXPECT_GT(kept.unchanged, 0);
    return kept.keptHashes;
  };
  EXPECT_EQ(expectSameDecisions("nothing kept yet"), 0);
  const int all = expectSameDecisions("the same tables");
  EXPECT_GT(all, 200);

  exec("central", "update cadprod set pcompra = pcompra * (1 + 1e-15) where codprod % 7 = 1");
  exec("central", "update cadprod set descricao = upper(descricao) where codprod % 11 = 2");
  exec("central", "update cadprod set CodGrupo = concat(CodGrupo, ' ') where codprod % 13 = 3");
  exec("central", "update cadprod set dtcadastro = dtcadastro + interval 1 second where codprod % 17 = 4");
  exec("central", "update cadprod set vlcredicms = -vlcredicms where codprod % 19 = 5");
  const int afterChanges = expectSameDecisions("central rows changed");
  EXPECT_GT(afterChanges, 0);
  EXPECT_LT(afterChanges, all);

  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    // Inside the last hash, before the file's own check: the entries stay in order.
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(entry.path()) - 12));
    f.put('\x5a');
  }
  EXPECT_EQ(expectSameDecisions("the kept file damaged"), 0);

  exec("juazeiro", "alter table cadprod modify CodGrupo VARCHAR(5)");  // was CHAR(5)
  EXPECT_EQ(expectSameDecisions("a branch column declared otherwise"), 0);
  EXPECT_GT(expectSameDecisions("then kept again"), 0);
}

}  // namespace
}  // namespace replication
