#include <gtest/gtest.h>

#include "replication/branch_table.h"
#include "replication/columns.h"
#include "replication/run_fixture.h"
#include "replication/statement.h"

namespace replication {
namespace {

using testing_support::exec;

class Statement : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    Origem.SetConnected(true);
    Juazeiro.SetConnected(true);
  }
  void openCentral() {
    qryProduto.Open();
    ASSERT_FALSE(qryProduto.Eof());
  }
};

TEST_F(Statement, TextIsTheFirstLineThenOneLinePerColumnInOrder) {
  exec("central", "insert into cadprod (codprod) values (1)");
  openCentral();
  qryJuazeiro.SQL.Add("insert into cadprod set ");
  PreencherSQLJuazeiro(qryProduto, qryJuazeiro);

  ASSERT_EQ(qryJuazeiro.SQL.Count(), 93);
  EXPECT_EQ(qryJuazeiro.SQL[0], "insert into cadprod set ");
  EXPECT_EQ(qryJuazeiro.SQL[1], "pcompra=:pcompra");
  EXPECT_EQ(qryJuazeiro.SQL[2], ",perccredicms=:perccredicms");
  EXPECT_EQ(qryJuazeiro.SQL[22], ",MarkUp=:MarkUp");
  EXPECT_EQ(qryJuazeiro.SQL[92], ",dtcadastro=:dtcadastro");
  for (int i = 0; i < kColumnCount; ++i) {
    const std::string name(kColumns[i].name);
    EXPECT_EQ(qryJuazeiro.SQL[i + 1], (i ? "," : "") + name + "=:" + name);
  }
  EXPECT_EQ(qryJuazeiro.SQL.Text().substr(0, 44), "insert into cadprod set \r\npcompra=:pcompra\r\n");
  EXPECT_EQ(qryJuazeiro.ParamCount(), kColumnCount);
}

TEST_F(Statement, ValuesAreBoundByKindAndSurviveTheKeyLine) {
  exec("central",
       "insert into cadprod (codprod, pcompra, descricao, peso, cubagem, codsecao, CFOPVenda, "
       "NomenclaturaMercosul, und, dtcadastro) values "
       "(1, 12.3400, 'Batom Matte', 2.750, 3.000, NULL, '5.102', '3304.99.90', NULL, "
       "'2024-03-15 12:00:00')");
  openCentral();
  qryJuazeiro.SQL.Add("insert into cadprod set ");
  PreencherSQLJuazeiro(qryProduto, qryJuazeiro);
  qryJuazeiro.SQL.Add(",codprod=1");

  EXPECT_DOUBLE_EQ(qryJuazeiro.ParamByName("pcompra").floatValue(), 12.34);
  EXPECT_EQ(qryJuazeiro.ParamByName("perccredicms").kind(), db::Param::Kind::Float);
  EXPECT_DOUBLE_EQ(qryJuazeiro.ParamByName("perccredicms").floatValue(), 0.0);
  struct Case {
    const char* marker;
    const char* want;
  };
  const Case kTexts[] = {
      {"descricao", "Batom Matte"},
      {"peso", "275"},     // 2,75 loses its separator
      {"cubagem", "3"},    // 3,000 reads as 3
      {"codsecao", "00"},  // NULL digits
      {"CFOPVenda", "5102"},
      {"NomenclaturaMercosul", "3304.99.90"},  // a text column, not filtered
      {"und", ""},                             // NULL text
  };
  for (const Case& c : kTexts) {
    const db::Param& p = qryJuazeiro.ParamByName(c.marker);
    EXPECT_EQ(p.kind(), db::Param::Kind::String) << c.marker;
    EXPECT_EQ(p.stringValue(), c.want) << c.marker;
  }
  EXPECT_EQ(qryJuazeiro.ParamByName("dtcadastro").kind(), db::Param::Kind::DateTime);
  EXPECT_DOUBLE_EQ(qryJuazeiro.ParamByName("dtcadastro").floatValue(), 45366.5);

  qryJuazeiro.ExecSQL();
  EXPECT_EQ(branch("codprod, pcompra, descricao, peso, cubagem, codsecao, dtcadastro"),
            std::vector<std::string>{"1|12.3400|Batom Matte|275.000|3.0000|0|2024-03-15 12:00:00"});
}

TEST_F(Statement, CentralColumnsInAnotherLetterCaseStillFeedTheirMarkers) {
  exec("central",
       "alter table cadprod change MarkUp markup decimal(9,4), "
       "change descricao DESCRICAO varchar(120)");
  exec("central", "insert into cadprod (codprod, markup, DESCRICAO) values (1, 1.5, 'Perfume')");
  openCentral();
  qryJuazeiro.SQL.Add("update cadprod set ");
  PreencherSQLJuazeiro(qryProduto, qryJuazeiro);
  EXPECT_DOUBLE_EQ(qryJuazeiro.ParamByName("MarkUp").floatValue(), 1.5);
  EXPECT_EQ(qryJuazeiro.ParamByName("descricao").stringValue(), "Perfume");
}

// The branch says which of its text columns it keeps in utf8mb4, to be hashed
// as they are: not a latin1 one, not even when the server's group_concat
// limit cuts the list inside a longer name that starts with its name.
TEST_F(Statement, BranchTableTellsWhichTextColumnsAreKeptInUtf8mb4) {
  exec("juazeiro",
       "alter table cadprod modify descricao varchar(60) character set latin1, "
       "modify CFOPVenda varchar(10) character set latin1");
  const auto utf8mb4 = [](const db::Column& c) { return c.isText() && c.name != "descricao" && c.name != "CFOPVenda"; };
  BranchTable t = readBranchTable(Juazeiro);
  ASSERT_EQ(t.declared.size(), static_cast<std::size_t>(kColumnCount) + 1);
  for (const db::Column& c : t.declared) EXPECT_EQ(c.storedUtf8mb4, utf8mb4(c)) << c.name;

  // The list cut right after "CFOPVenda" of "CFOPVendaPDV".
  const std::string listed = testing_support::rows(Juazeiro, "select " + utf8mb4ColumnsSql("cadprod"))[0];
  const std::size_t cut = listed.find(std::string("CFOPVendaPDV") + '\0');
  ASSERT_NE(cut, std::string::npos);
  Juazeiro.execute("set session group_concat_max_len = " + std::to_string(cut + 9));
  t = readBranchTable(Juazeiro);
  int marked = 0;
  for (const db::Column& c : t.declared) {
    if (!c.storedUtf8mb4) continue;
    ++marked;
    EXPECT_TRUE(utf8mb4(c)) << c.name;
    EXPECT_NE(c.name, "CFOPVendaPDV");
  }
  EXPECT_GT(marked, 0);
}

// Branches on one server name it alike, whatever their database (a missing
// table included); another server differs.
TEST_F(Statement, BranchTableNamesItsServer) {
  const std::string here = readBranchTable(Juazeiro).server;
  EXPECT_FALSE(here.empty());
  exec("juazeiro", "create database " + testing_support::database("outra"));
  Juazeiro.execute("use " + testing_support::database("outra"));
  const BranchTable other = readBranchTable(Juazeiro);
  EXPECT_FALSE(other.key);
  EXPECT_EQ(other.server, here);
  EXPECT_NE(readBranchTable(Origem).server, here);
}

TEST_F(Statement, MissingCentralColumnFailsAtTheRead) {
  exec("central", "alter table cadprod drop column CEST");
  exec("central", "insert into cadprod (codprod) values (1)");
  openCentral();
  qryJuazeiro.SQL.Add("insert into cadprod set ");
  try {
    PreencherSQLJuazeiro(qryProduto, qryJuazeiro);
    FAIL() << "no error for the missing column";
  } catch (const db::Error& e) {
    EXPECT_NE(std::string(e.what()).find("CEST"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace replication
