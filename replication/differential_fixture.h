#pragma once

// Runs the per-product reference and the batched run from the same central
// and branch contents, on branch column types that make "already holds this
// value" subtle; and the comparison as the batched run makes it. For the
// differential tests and the comparison's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <unordered_map>

#include "replication/branch_table.h"
#include "replication/columns.h"
#include "replication/hash_cache.h"
#include "replication/run_fixture.h"
#include "replication/stored_form.h"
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

  // A second connection lent as it is (after `before`, when given).
  struct Lent : SecondConnection {
    Lent(db::Connection* c, std::function<void()> before = {}) : c(c), before(std::move(before)) {}
    db::Connection* lend(const std::atomic<bool>&) override {
      if (before) before();
      return c;
    }
    db::Connection* c;
    std::function<void()> before;
  };

  Survey surveyNow(SecondConnection* second = nullptr, EarlyHashes* early = nullptr, bool spread = true) {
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
    return surveyBranch(qryProduto, reader, Juazeiro, declared, SurveyOptions{1 << 24, nullptr, second, early, spread});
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

}  // namespace
}  // namespace replication
