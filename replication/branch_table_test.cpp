// A branch table the run cannot write because it is not there, or lacks
// columns the run writes: refused at the start, naming the branch, the table
// and what is missing, in the run and in the preview alike; never blamed on a
// product, and nothing written.

#include "replication/branch_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/columns.h"
#include "replication/run_fixture.h"

namespace replication {
namespace {

namespace ts = testing_support;

// No text the run shows for the refused branch speaks of a product.
void expectNoProduct(const FakeWindow& w) {
  for (const std::string& s : w.warnings) EXPECT_EQ(s.find("Produto"), std::string::npos) << s;
  for (const std::string& s : w.reasons) EXPECT_EQ(s.find("Produto"), std::string::npos) << s;
  for (const BranchSummary& s : w.summaries) EXPECT_EQ(s.failure.find("Produto"), std::string::npos) << s.failure;
}

class BranchTableRefusal : public RunFixture {
 protected:
  // Juazeiro's settings pointed at database `name` of the branch server,
  // made afresh by `make` (statements run in it).
  void juazeiroOn(const std::string& name, const std::vector<std::string>& make) {
    ts::exec("juazeiro", "drop database if exists " + name);
    ts::exec("juazeiro", "create database " + name + " character set utf8mb4");
    const auto c = ts::connect("juazeiro");
    ts::exec(*c, "use " + name);
    for (const std::string& sql : make) ts::exec(*c, sql);
    Juazeiro.setSettingsFile(ts::settingsCopy("tabela.cnf", {{"juazeiro", "database", name}}));
  }
};

// What the refusal says to do: the table is to be made as the centre's.
const std::string kCreateTable =
    "crie-a como a da Central (o comando SHOW CREATE TABLE cadprod, rodado na Central, mostra a definição), ou "
    "confira database no grupo da filial";
const std::string kAddColumns =
    "acrescente as colunas como as da Central (o comando SHOW CREATE TABLE cadprod, rodado na Central, mostra a "
    "definição de cada uma)";

TEST_F(BranchTableRefusal, AMissingTableOrColumnIsRefusedBeforeAnyProduct) {
  seedCentral(1, 20);
  const std::string x = ts::database("x");
  const std::string like = "create table cadprod like " + ts::database() + ".cadprod";
  std::string firstFive;
  for (int i = 0; i < 5; ++i)
    firstFive += std::string(kColumns[static_cast<std::size_t>(i)].name) + (i < 4 ? ", " : " e ");
  struct Case {
    const char* name;
    std::vector<std::string> make;
    std::string why;
    std::string fix = kAddColumns;
  };
  const Case cases[] = {
      {"no cadprod at all", {}, "não existe no banco " + x, kCreateTable},
      {"one column missing", {like, "alter table cadprod drop column peso"}, "não tem a coluna peso"},
      {"the key missing", {like, "alter table cadprod drop column codprod"}, "não tem a coluna codprod"},
      {"three missing, named in the run's order",
       {like, "alter table cadprod drop column CFOPVenda, drop column pcompra, drop column descricao"},
       "não tem as colunas pcompra, descricao e CFOPVenda"},
      {"another system's table",
       {"create table cadprod (codprod int primary key, nome varchar(40))"},
       "não tem 92 das colunas que a cópia grava: " + firstFive + "mais 87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    juazeiroOn(x, c.make);
    const std::string warning =
        "A tabela cadprod da Filial Juazeiro " + c.why + ": nada foi escrito; " + c.fix + ".";

    FakeWindow w;
    EXPECT_EQ(btnAtualizarClick(endpoints, w), Outcome::Aborted);
    EXPECT_EQ(w.warnings, std::vector<std::string>{"Atenção: " + warning});
    ASSERT_EQ(w.summaries.size(), 1u);
    EXPECT_EQ(w.summaries[0].result, BranchSummary::Result::Failed);
    EXPECT_EQ(w.summaries[0].inserted + w.summaries[0].updated, 0);
    expectNoProduct(w);
    if (!c.make.empty() && c.make[0] == like) {
      EXPECT_EQ(ts::rows("juazeiro", "select count(*) from " + x + ".cadprod").at(0), "0");
    }

    // The preview refuses it with the same warning.
    FakeWindow p;
    const std::vector<BranchForetold> foretold = previewBranches(endpoints, p, 0);
    ASSERT_EQ(foretold.size(), 1u);
    EXPECT_FALSE(foretold[0].preview.has_value());
    EXPECT_TRUE(foretold[0].warned);
    EXPECT_EQ(foretold[0].failure, warning);
    EXPECT_EQ(p.warnings, std::vector<std::string>{"Atenção: " + warning});
  }
}

// With several branches, the one without the table is left out at the start
// and listed with its reason; the others are written whole.
TEST_F(BranchTableRefusal, AmongSeveralTheBranchWithoutTheTableIsListedAndTheOthersWritten) {
  seedCentral(1, 300);
  const std::string petrolina = ts::database("petrolina");
  ts::exec("juazeiro", "create database " + petrolina + " character set utf8mb4");
  const std::string settings =
      ts::settingsCopy("filiais.cnf", {{"filial-petrolina", "host", "127.0.0.1"},
                                       {"filial-petrolina", "port", std::to_string(ts::servers().branchPort)},
                                       {"filial-petrolina", "database", petrolina},
                                       {"filial-petrolina", "user", "root"},
                                       {"filial-petrolina", "password", ts::password()}});
  db::Endpoints other(settings, db::Branch{"filial-petrolina", "Petrolina"});
  window.others = {&other};
  const std::string warning =
      "A tabela cadprod da Filial Petrolina não existe no banco " + petrolina + ": nada foi escrito; " + kCreateTable + ".";
  // However the run ends with a branch left out, what it shows names it.
  std::string shown;
  try {
    EXPECT_NE(run(Algorithm::Batched), Outcome::Done);
  } catch (const db::Error& e) {
    shown = e.what();
  }
  for (const std::string& w : window.warnings) shown += "\n" + w;
  EXPECT_NE(shown.find("A cópia não terminou em 1 de 2 filiais:\n" + warning), std::string::npos) << shown;
  EXPECT_EQ(branch().size(), 300u) << "Juazeiro written whole";
  ASSERT_EQ(window.summaries.size(), 2u);
  EXPECT_EQ(window.summaries[0].result, BranchSummary::Result::Done);
  EXPECT_EQ(window.summaries[1].result, BranchSummary::Result::Failed);
  EXPECT_EQ(window.summaries[1].failure, warning);
  expectNoProduct(window);
}

}  // namespace
}  // namespace replication
