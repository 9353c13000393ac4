// Several branches in one run: further databases on the test branch server,
// and one on the central server (another database there is another branch).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/writer_lock.h"
#include "replication/branch_table.h"
#include "replication/run_fixture.h"
#include "replication/statement.h"
#include "sample/cadprod_schema.h"

namespace replication {
namespace {

namespace ts = testing_support;

class Several : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    for (const auto& [group, name] : kBranches) {
      const std::string server = group == "filial-crato" ? "central" : "juazeiro";
      const std::string db = ts::database(name);
      ts::exec(server, "create database " + db + " character set utf8mb4");
      ts::exec(server, "create table " + db + ".cadprod like " + ts::database() + ".cadprod");
    }
    std::vector<ts::Setting> s;
    for (const auto& [group, name] : kBranches) {
      const int port = group == "filial-crato" ? ts::servers().centralPort : ts::servers().branchPort;
      s.push_back({group, "host", "127.0.0.1"});
      s.push_back({group, "port", std::to_string(port)});
      s.push_back({group, "database", ts::database(name)});
      s.push_back({group, "user", "root"});
      s.push_back({group, "password", ts::password()});
    }
    settings_ = ts::settingsCopy("filiais.cnf", s);
  }

  // Endpoints for the further branches, and the window ticking them.
  std::vector<std::unique_ptr<db::Endpoints>> branches(const std::vector<std::string>& groups) {
    std::vector<std::unique_ptr<db::Endpoints>> out;
    for (const db::Branch& b : db::branchesIn(settings_))
      if (std::find(groups.begin(), groups.end(), b.group) != groups.end())
        out.push_back(std::make_unique<db::Endpoints>(settings_, b));
    for (auto& e : out) window.others.push_back(e.get());
    return out;
  }

  // The rows of further branch `name`'s table (its database ts::database(name)).
  static std::vector<std::string> rowsOf(const std::string& group, const std::string& name) {
    return ts::rows(group == "filial-crato" ? "central" : "juazeiro",
                    "select codprod, pcompra, punit, descricao, codsecao, peso, CFOPVenda, dtcadastro from " +
                        ts::database(name) + ".cadprod order by codprod");
  }

  inline static const std::pair<std::string, std::string> kBranches[] = {{"filial-petrolina", "petrolina"},
                                                                         {"filial-crato", "crato"}};
  std::string settings_;
};

// Three branches written at once end as three one-branch runs do; the status
// named the slowest, the summary has a line per branch.
TEST_F(Several, ThreeBranchesEndAsThreeOneBranchRuns) {
  seedCentral(1, 3000);
  ts::exec("central", "update cadprod set descricao = 'mudou' where codprod % 97 = 0");
  ts::exec("juazeiro", "insert into " + ts::database("petrolina") +
                           ".cadprod (codprod, descricao) values (5, 'velho'), (9000, 'só dela')");
  // The reference: Juazeiro alone.
  FakeWindow alone;
  ASSERT_EQ(btnAtualizarClick(endpoints, alone), Outcome::Done);
  const auto want = branch();
  ts::exec("juazeiro", "truncate table cadprod");

  auto others = branches({"filial-petrolina", "filial-crato"});
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done) << window.status();
  EXPECT_EQ(window.status(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_EQ(branch(), want);
  auto petrolina = rowsOf("filial-petrolina", "petrolina");
  ASSERT_EQ(petrolina.size(), want.size() + 1);
  EXPECT_EQ(petrolina.back().rfind("9000|", 0), 0u) << "a branch's own product stays";
  petrolina.pop_back();
  EXPECT_EQ(petrolina, want);
  EXPECT_EQ(rowsOf("filial-crato", "crato"), want);
  bool named = false;
  for (const std::string& s : window.statuses) named |= s.find(" (mais lenta: Filial ") != std::string::npos;
  EXPECT_TRUE(named);
  ASSERT_EQ(window.summaries.size(), 3u);
  EXPECT_EQ(window.summaries[0].label, "Filial Juazeiro");
  EXPECT_EQ(window.summaries[1].label, "Filial Petrolina");
  EXPECT_EQ(window.summaries[1].inserted, 2999);
  EXPECT_EQ(window.summaries[1].updated, 1);
  EXPECT_EQ(window.summaries[2].label, "Filial Crato");
  for (const auto& s : window.summaries) EXPECT_EQ(s.result, BranchSummary::Result::Done) << s.label;

  // Again, up to date but for three products: the central rows are hashed
  // once for the three, and each branch finds the same three.
  ts::exec("central", "update cadprod set descricao = 'de novo' where codprod in (10, 1500, 2999)");
  FakeWindow again;
  again.others = window.others;
  ASSERT_EQ(btnAtualizarClick(endpoints, again), Outcome::Done) << again.status();
  ASSERT_EQ(again.summaries.size(), 3u);
  for (const auto& s : again.summaries) {
    EXPECT_EQ(s.inserted, 0) << s.label;
    EXPECT_EQ(s.updated, 3) << s.label;
    EXPECT_EQ(s.unchanged, 2997) << s.label;
  }
  const auto now = branch();
  EXPECT_EQ(rowsOf("filial-crato", "crato"), now);
  auto petrolinaNow = rowsOf("filial-petrolina", "petrolina");
  petrolinaNow.pop_back();
  EXPECT_EQ(petrolinaNow, now);
  EXPECT_NE(now, want);
}

// A branch that does not open, and one that refuses a product: the others are
// written whole; one error lists each failed branch.
TEST_F(Several, FailedBranchesAreListedAndTheOthersWritten) {
  seedCentral(1, 2500);
  ts::exec("juazeiro",
           "alter table " + ts::database("petrolina") + ".cadprod add constraint nao_1700 check (codprod <> 1700)");
  auto others = branches({"filial-petrolina", "filial-crato"});
  ts::exec("central", "drop database " + ts::database("crato"));  // Crato's database is gone: it does not open
  try {
    run(Algorithm::Batched);
    ADD_FAILURE() << "the run ended as done";
  } catch (const db::Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("A cópia não terminou em 2 de 3 filiais:"), std::string::npos) << what;
    EXPECT_NE(what.find("Não foi possível conectar na Filial Crato"), std::string::npos) << what;
    EXPECT_NE(what.find("Produto codprod=1700 (PRODUTOS 1700 de 2500)"), std::string::npos) << what;
    EXPECT_NE(what.find("nao_1700"), std::string::npos) << what;
  }
  EXPECT_FALSE(window.enabled);
  EXPECT_TRUE(window.warnings.empty()) << "no box while the others are written: the failures end the run";
  EXPECT_EQ(branch().size(), 2500u) << "Juazeiro written whole";
  const auto petrolina = rowsOf("filial-petrolina", "petrolina");
  EXPECT_EQ(petrolina.size(), 1699u) << "every product before the refused one, none from it on";
  ASSERT_EQ(window.summaries.size(), 3u);
  EXPECT_EQ(window.summaries[0].result, BranchSummary::Result::Done);
  EXPECT_EQ(window.summaries[1].result, BranchSummary::Result::Failed);
  EXPECT_EQ(window.summaries[1].inserted, 1699);
  EXPECT_EQ(window.summaries[2].result, BranchSummary::Result::NotConnected);
  ts::exec("central", "create database " + ts::database("crato"));
}

// A further branch whose settings reach the central database itself is
// refused before anything, listed among the failures and summarized as
// failed; the others are written.
TEST_F(Several, ABranchThatIsTheCentralIsRefusedAndTheOthersWritten) {
  seedCentral(1, 300);
  const std::string settings =
      ts::settingsCopy("espelho.cnf", {{"filial-espelho", "host", "127.0.0.1"},
                                       {"filial-espelho", "port", std::to_string(ts::servers().centralPort)},
                                       {"filial-espelho", "database", ts::database()},
                                       {"filial-espelho", "user", "root"},
                                       {"filial-espelho", "password", ts::password()}});
  db::Endpoints espelho(settings, db::Branch{"filial-espelho", "Espelho"});
  window.others = {&espelho};
  // Left out before writing: one box at the end, the window idle again.
  EXPECT_EQ(run(Algorithm::Batched), Outcome::LeftOut);
  ASSERT_EQ(window.warnings.size(), 1u);
  EXPECT_NE(window.warnings[0].find("A cópia não terminou em 1 de 2 filiais:\nA Filial Espelho e a Central são o "
                                    "mesmo servidor e o mesmo banco ("),
            std::string::npos)
      << window.warnings[0];
  EXPECT_TRUE(window.enabled);
  EXPECT_EQ(window.status(), "CONCLUÍDO EM 1 DE 2 FILIAIS");
  EXPECT_EQ(branch().size(), 300u);
  EXPECT_EQ(ts::rows("central", "select count(*) from cadprod").at(0), "300") << "the centre untouched";
  ASSERT_EQ(window.summaries.size(), 2u);
  EXPECT_EQ(window.summaries[0].result, BranchSummary::Result::Done);
  EXPECT_EQ(window.summaries[1].result, BranchSummary::Result::Failed);
}

// Two branch groups that reach one table (Juazeiro's by TCP, another by the
// branch server's socket): whichever takes the table's lock first writes it,
// the other is refused naming both; a branch that another run is writing is
// refused too. Nothing is shown until the end, in one box; the others are
// written and the window is idle again.
TEST_F(Several, BranchesThatShareATableOrThatAnotherRunWritesAreRefused) {
  seedCentral(1, 500);
  auto others = branches({"filial-petrolina", "filial-crato"});
  const std::string socket =
      ts::settingsCopy("socket.cnf", {{"filial-socket", "host", "localhost"},
                                      {"filial-socket", "socket", ts::servers().dir + "/branch/mysqld.sock"},
                                      {"filial-socket", "database", ts::database()},
                                      {"filial-socket", "user", "root"}});
  db::Endpoints viaSocket(socket, db::Branch{"filial-socket", "Socket"});
  window.others.push_back(&viaSocket);
  auto other = ts::connect("central");
  other->execute("use " + ts::database("crato"));
  ASSERT_TRUE(db::takeWriterLock(*other, kBranchTable).taken);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::LeftOut);
  ASSERT_EQ(window.warnings.size(), 1u);
  const std::string what = window.warnings[0];
  EXPECT_NE(what.find("A cópia não terminou em 2 de 4 filiais:"), std::string::npos) << what;
  EXPECT_NE(what.find("A Filial Crato já está sendo atualizada por outra execução (sessão " +
                      std::to_string(other->sessionId())),
            std::string::npos)
      << what;
  ASSERT_EQ(window.summaries.size(), 4u);
  const bool juazeiroWrote = window.summaries[0].result == BranchSummary::Result::Done;
  const std::string refused = juazeiroWrote
                                  ? "A Filial Socket e a Filial Juazeiro são o mesmo servidor e o mesmo banco"
                                  : "A Filial Juazeiro e a Filial Socket são o mesmo servidor e o mesmo banco";
  EXPECT_NE(what.find(refused + " (servidor "), std::string::npos) << what;
  EXPECT_EQ(window.summaries[3].result, juazeiroWrote ? BranchSummary::Result::Failed : BranchSummary::Result::Done);
  EXPECT_EQ(window.summaries[1].result, BranchSummary::Result::Done);
  EXPECT_EQ(window.summaries[2].result, BranchSummary::Result::Failed);
  EXPECT_EQ(branch().size(), 500u) << "the shared table written once, whole";
  EXPECT_TRUE(rowsOf("filial-crato", "crato").empty());
  EXPECT_EQ(rowsOf("filial-petrolina", "petrolina").size(), 500u);
  EXPECT_TRUE(window.enabled);
  // The table's lock was let go.
  EXPECT_TRUE(db::takeWriterLock(*ts::connect("juazeiro"), kBranchTable).taken);
}

// Only a further branch ticked: it runs alone, with the single-branch texts
// naming it.
TEST_F(Several, OneFurtherBranchAloneSpeaksOfItself) {
  seedCentral(1, 1200);
  auto others = branches({"filial-petrolina"});
  window.ticked = false;  // JUAZEIRO unticked
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  EXPECT_EQ(rowsOf("filial-petrolina", "petrolina").size(), 1200u);
  EXPECT_TRUE(branch().empty());
  EXPECT_EQ(window.status(), "CONCLUÍDO COM SUCESSO...");
  bool comparing = false;
  for (const std::string& s : window.statuses) comparing |= s == "COMPARANDO COM A FILIAL PETROLINA...";
  EXPECT_TRUE(comparing);
  ASSERT_EQ(window.summaries.size(), 1u);
  EXPECT_EQ(window.summaries[0].label, "Filial Petrolina");
}

}  // namespace
}  // namespace replication
