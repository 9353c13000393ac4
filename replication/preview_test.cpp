// The preview against the run it foretells: on branch tables whose codprod
// is batched (an integer) and on those written product by product (YEAR,
// text, decimals), the counts and the keys it shows are what the run then
// does.

#include "replication/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "replication/run_fixture.h"

namespace replication {
namespace {

using testing_support::exec;
using testing_support::rows;

class Preview : public RunFixture {
 protected:
  BranchPreview preview() {
    Origem.SetConnected(true);
    Juazeiro.SetConnected(true);
    qryProduto.Close();
    qryProduto.Open();
    return previewBranch(endpoints, 0);
  }
};

TEST_F(Preview, ForetellsTheRunWhateverTheBranchKey) {
  struct Case {
    const char* key;       // the branch's codprod
    const char* central;   // central keys
    const char* branch;    // a branch key already there, as an SQL literal
    int inserts, updates;  // what the run does
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"INT", "7, 8", "7", 1, 1, {"atualizar codprod=7", "inserir codprod=8"}},
      // YEAR is written product by product, as a number it reads its own way.
      {"YEAR", "2024, 2025", "'2024'", 1, 1, {"atualizar codprod=2024", "inserir codprod=2025"}},
      // A text key compared with the number the run writes: '1e1' is 10.
      {"VARCHAR(10)", "10, 11", "'1e1'", 1, 1, {"atualizar codprod=10", "inserir codprod=11"}},
      {"DECIMAL(6,1)", "5, 6", "5.0", 1, 1, {"atualizar codprod=5", "inserir codprod=6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    testing_support::recreateCadprod();
    exec("juazeiro", std::string("alter table cadprod modify codprod ") + c.key);
    std::string values;
    for (const std::string& key : {std::string(c.central).substr(0, std::string(c.central).find(',')),
                                   std::string(c.central).substr(std::string(c.central).find(',') + 2)})
      values += (values.empty() ? "(" : ",(") + key + ", 'x')";
    exec("central", "insert into cadprod (codprod, descricao) values " + values);
    exec("juazeiro", std::string("insert into cadprod (codprod, descricao) values (") + c.branch + ", 'velho')");
    const BranchPreview p = preview();
    EXPECT_EQ(p.inserts, c.inserts);
    EXPECT_EQ(p.updates, c.updates);
    std::vector<std::string> lines = p.lines;
    for (std::string& l : lines) l = l.substr(0, l.find(':'));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.lines);

    FakeWindow w;
    ASSERT_EQ(btnAtualizarClick(endpoints, w), Outcome::Done) << w.status();
    ASSERT_EQ(w.summaries.size(), 1u);
    EXPECT_EQ(w.summaries[0].inserted, c.inserts);
    EXPECT_EQ(w.summaries[0].updated, c.updates);
    EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod"), std::vector<std::string>{"2"});
  }
}

// A branch table without transactions is written product by product, each
// one whatever the branch holds: the preview says so, not what a
// comparison would have found.
TEST_F(Preview, ForetellsTheProductByProductRunOnABranchWithoutTransactions) {
  exec("juazeiro", "alter table cadprod engine = MyISAM");
  seedCentral(1, 20);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  exec("juazeiro", "update cadprod set pcompra = pcompra + 1 where codprod in (3, 9, 17)");
  exec("juazeiro", "delete from cadprod where codprod = 20");
  const BranchPreview p = preview();
  FakeWindow w;
  ASSERT_EQ(btnAtualizarClick(endpoints, w), Outcome::Done) << w.status();
  ASSERT_EQ(w.summaries.size(), 1u);
  EXPECT_EQ(w.summaries[0].inserted, 1);
  EXPECT_EQ(w.summaries[0].updated, 19);
  EXPECT_EQ(p.inserts, w.summaries[0].inserted);
  EXPECT_EQ(p.updates, w.summaries[0].updated);
  EXPECT_EQ(p.unchanged, 0);
}

// The values of an update are shown as SQL writes them: text and dates
// quoted, a quote inside doubled; numbers bare; NULL as NULL; a binary
// column's bytes in hex.
TEST_F(Preview, ShowsTextQuotedAndNumbersBare) {
  exec("juazeiro", "alter table cadprod modify Referencia varbinary(30)");
  exec("central",
       "insert into cadprod (codprod, pcompra, descricao, Referencia, dtcadastro) values "
       "(1, 11, 'SABONETE D''ÁGUA 90G', 'AB', '2024-03-15 12:00:00')");
  FakeWindow w;
  ASSERT_EQ(btnAtualizarClick(endpoints, w), Outcome::Done) << w.status();
  exec("juazeiro",
       "update cadprod set pcompra = 10.25, descricao = 'SABONETE 90G', CodGrupo = null, Referencia = 'A', "
       "dtcadastro = '2023-01-02 03:04:05' where codprod = 1");
  const BranchPreview p = preview();
  EXPECT_EQ(p.updates, 1);
  EXPECT_EQ(p.lines, std::vector<std::string>{"atualizar codprod=1: pcompra 10.2500 → 11.0000; "
                                              "descricao 'SABONETE 90G' → 'SABONETE D''ÁGUA 90G'; "
                                              "CodGrupo NULL → ''; Referencia 0x41 → 0x4142; "
                                              "dtcadastro '2023-01-02 03:04:05' → '2024-03-15 12:00:00'"});
}

// A branch whose preview fails (its table held by another session past the
// lock limit) is named once: by its label, and once at the start of why.
TEST_F(Preview, AFailedBranchIsNamedOnce) {
  exec("central", "insert into cadprod (codprod, descricao) values (1, 'x')");
  Juazeiro.setSettingsFile(testing_support::settingsCopy("espera.cnf", {{"juazeiro", "lock-wait-timeout", "1"}}));
  const auto other = testing_support::connect("juazeiro");
  exec(*other, "lock tables cadprod write");
  FakeWindow w;
  const std::vector<BranchForetold> foretold = previewBranches(endpoints, w, 0);
  exec(*other, "unlock tables");
  ASSERT_EQ(foretold.size(), 1u);
  const BranchForetold& f = foretold[0];
  EXPECT_FALSE(f.preview.has_value());
  EXPECT_FALSE(f.warned);
  EXPECT_EQ(f.label, "Filial Juazeiro");
  EXPECT_EQ(f.failure.rfind("Filial Juazeiro: ", 0), 0u) << f.failure;
  EXPECT_EQ(f.failure.find("Filial Juazeiro", 1), std::string::npos) << f.failure;
}

}  // namespace
}  // namespace replication
