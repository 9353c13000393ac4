#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "db/writer_lock.h"
#include "replication/branch_table.h"
#include "replication/central_read.h"
#include "replication/comparison_time.h"
#include "replication/hash_cache.h"
#include "replication/run_fixture.h"
#include "replication/statement.h"
#include "replication/summary.h"
#include "sample/cadprod_schema.h"
#include "testing/scratch_dir.h"

namespace replication {
namespace {

using testing_support::exec;
using testing_support::rows;

// Another session holding the row of `key` in an open transaction, as a
// clerk's would: its row alone (sessions open at READ COMMITTED, so no gap
// lock holds an insert beside it).
std::unique_ptr<db::Connection> holdingRow(int key) {
  auto holder = testing_support::connect("juazeiro");
  exec(*holder, "begin");
  exec(*holder, "select * from cadprod where codprod = " + std::to_string(key) + " for update");
  return holder;
}

// Every behaviour of the run holds for both algorithms.
class Run : public RunFixture, public ::testing::WithParamInterface<Algorithm> {};

INSTANTIATE_TEST_SUITE_P(Algorithms, Run,
                         ::testing::Values(Algorithm::PerProduct, Algorithm::Batched, Algorithm::BatchedWithoutArrays),
                         algorithmCaseName);

TEST_P(Run, InsertsMissingUpdatesPresentAndLeavesBranchOnlyRows) {
  seedCentral(1, 5);
  exec("juazeiro",
       "insert into cadprod (codprod, pcompra, descricao) values "
       "(2, 99, 'velho A'), (2, 98, 'velho B'), (4, 97, 'velho'), (900, 1, 'só na filial')");

  EXPECT_EQ(run(GetParam()), Outcome::Done);

  const std::vector<std::string> want = {
      "1|1.2500|1.5000|Produto 1|1|275.000|5102|2024-03-15 12:00:00",
      "2|2.2500|2.5000|Produto 2|2|275.000|5102|2024-03-15 12:00:00",
      "2|2.2500|2.5000|Produto 2|2|275.000|5102|2024-03-15 12:00:00",
      "3|3.2500|3.5000|Produto 3|3|275.000|5102|2024-03-15 12:00:00",
      "4|4.2500|4.5000|Produto 4|4|275.000|5102|2024-03-15 12:00:00",
      "5|5.2500|5.5000|Produto 5|5|275.000|5102|2024-03-15 12:00:00",
      "900|1.0000|NULL|só na filial|NULL|NULL|NULL|NULL",
  };
  EXPECT_EQ(branch(), want);
  EXPECT_EQ(window.questions, 1);
  EXPECT_EQ(window.questionText, "Deseja atualizar as filiais?");
  EXPECT_EQ(window.questionCaption, "Atenção");
  EXPECT_TRUE(window.warnings.empty());
  EXPECT_EQ(window.status(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_EQ(window.statuses.front(), "PRODUTOS");
  EXPECT_EQ(window.gaugeMax, 5);
  EXPECT_EQ(window.gaugeProgress, 5);
  EXPECT_TRUE(window.enabled);
}

// A central table that cannot be read, or lacks a column the run reads, is
// the centre's failure: said as such, in the history's line of the centre,
// and no branch is failed or written for it.
TEST_P(Run, ACentralTableShortOfAColumnIsTheCentresFailure) {
  seedCentral(1, 20);
  struct Case {
    const char* name;
    std::string sql;
    std::string says;
  };
  const Case cases[] = {
      {"a column missing", "alter table cadprod drop column peso",
       "A tabela cadprod da Central não tem a coluna peso: nada foi escrito; confira a tabela da Central"},
      {"the table missing", "drop table cadprod", "Falha ao ler a tabela cadprod da Central: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("central", c.sql);
    window = FakeWindow{};
    try {
      run(GetParam());
      ADD_FAILURE() << "the run went on";
    } catch (const CentralFailure& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
      ASSERT_EQ(window.failuresBefore.size(), 1u);
      EXPECT_EQ(window.failuresBefore[0], e.what());
    }
    EXPECT_TRUE(window.summaries.empty()) << "no branch failed";
    EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod"), std::vector<std::string>{"0"});
  }
}

TEST_P(Run, NullsTravelAsZeroEmptyTextAndDoubleZero) {
  exec("central", "insert into cadprod (codprod) values (7)");
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(branch("codprod, pcompra, descricao, codsecao, CFOPVenda, und, dtcadastro"),
            std::vector<std::string>{"7|0.0000||0|00||1899-12-30 00:00:00"});
}

TEST_P(Run, CentralDuplicateKeyIsInsertedThenUpdated) {
  exec("central",
       "insert into cadprod (codprod, pcompra, descricao) values (3, 1, 'primeiro'), "
       "(3, 2, 'segundo'), (4, 5, 'outro')");
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(branch("codprod, pcompra, descricao"), (std::vector<std::string>{"3|2.0000|segundo", "4|5.0000|outro"}));
}

TEST_P(Run, UnicodeArrivesByteForByte) {
  const std::string text = "Sabonete Líquido Açaí — 香水 🧴 ñ";
  exec("central", "insert into cadprod (codprod, descricao, Referencia) values (1, '" + text + "', 'Coração')");
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(branch("descricao, Referencia"), std::vector<std::string>{text + "|Coração"});
}

TEST_P(Run, FailureAtSeventhOfTwoHundredFiftyKeepsTheSixBefore) {
  exec("central", "alter table cadprod modify descricao varchar(600)");
  seedCentral(1, 250);
  exec("central", "update cadprod set descricao = repeat('x', 500) where codprod = 7");

  try {
    run(GetParam());
    FAIL() << "the refused statement did not surface";
  } catch (const ProductError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("codprod=7"), std::string::npos) << what;
    EXPECT_NE(what.find("PRODUTOS 7 de 250"), std::string::npos) << what;
    EXPECT_NE(what.find("Data too long for column 'descricao'"), std::string::npos) << what;
    EXPECT_EQ(e.recNo(), 7);
  }
  EXPECT_EQ(rows("juazeiro", "select codprod from cadprod order by codprod"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(window.status(), "PRODUTOS 7 de 250");
  EXPECT_EQ(window.gaugeProgress, 7);
  EXPECT_FALSE(window.enabled) << "a failed run leaves the controls disabled";
}

TEST_P(Run, EmptyCentralTable) {
  window.gaugeProgress = 40;  // left by an earlier run
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(window.statuses, (std::vector<std::string>{"PRODUTOS", "CONCLUÍDO COM SUCESSO..."}));
  EXPECT_EQ(window.gaugeMax, 0);
  EXPECT_EQ(window.gaugeProgress, 0);
  EXPECT_TRUE(branch().empty());
}

TEST_P(Run, SingleProductFillsTheGauge) {
  seedCentral(1, 1);
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(window.gaugeMax, 1);
  EXPECT_EQ(window.gaugeProgress, 1);
}

TEST_P(Run, BranchUntickedWritesNothingAndNeverConnects) {
  seedCentral(1, 3);
  window.ticked = false;
  Juazeiro.setSettingsFile("/nonexistent/replicador.cnf");  // it must not even be tried
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_FALSE(Juazeiro.Connected());
  EXPECT_TRUE(window.warnings.empty());
  EXPECT_EQ(window.statuses, (std::vector<std::string>{"PRODUTOS", "PRODUTOS 1 de 3", "PRODUTOS 2 de 3",
                                                       "PRODUTOS 3 de 3", "CONCLUÍDO COM SUCESSO..."}));
  EXPECT_EQ(window.gaugeProgress, 3);
  EXPECT_TRUE(branch().empty());
}

TEST_P(Run, AnswerNoDoesNothing) {
  seedCentral(1, 3);
  window.answerYes = false;
  EXPECT_EQ(run(GetParam()), Outcome::Aborted);
  EXPECT_FALSE(Origem.Connected());
  EXPECT_FALSE(Juazeiro.Connected());
  EXPECT_TRUE(window.statuses.empty());
  EXPECT_TRUE(window.warnings.empty());
  EXPECT_TRUE(branch().empty());
  EXPECT_EQ(window.begins, 0) << "No: the window was never told a run began";
}

class UnreachableServers : public Run {
 protected:
  // A settings file pointing at a closed loopback port, no password inside.
  std::string deadSettings() {
    const std::string path = (scratch_.path() / "dead.cnf").string();
    std::ofstream(path) << "[central]\nhost=127.0.0.1\nport=9\n[juazeiro]\nhost=127.0.0.1\nport=9\n";
    return path;
  }
  const testing_support::ScratchDir scratch_{"replicador-inalcancavel"};
};

INSTANTIATE_TEST_SUITE_P(Algorithms, UnreachableServers, ::testing::Values(Algorithm::PerProduct, Algorithm::Batched),
                         algorithmCaseName);

TEST_P(UnreachableServers, CentralWarnsAndTriesNothingElse) {
  Origem.setSettingsFile(deadSettings());
  EXPECT_EQ(run(GetParam()), Outcome::Aborted);
  EXPECT_EQ(window.warnings, std::vector<std::string>{"Atenção: Não foi possível conectar na Central"});
  ASSERT_EQ(window.reasons.size(), 1u);
  EXPECT_NE(window.reasons[0].find("Central"), std::string::npos) << window.reasons[0];
  EXPECT_FALSE(Juazeiro.Connected());
  EXPECT_TRUE(window.enabled);
  EXPECT_TRUE(window.statuses.empty());
  // The window shows again what it showed, and hears why for the history.
  EXPECT_EQ(window.begins, 1);
  EXPECT_EQ(window.refusals, 1);
  ASSERT_EQ(window.failuresBefore.size(), 1u);
  EXPECT_EQ(window.failuresBefore[0].rfind("Não foi possível conectar na Central (", 0), 0u)
      << window.failuresBefore[0];
  EXPECT_NE(window.failuresBefore[0].find(window.reasons[0]), std::string::npos) << window.failuresBefore[0];
  EXPECT_EQ(window.warningsBeforeFailure, 0u) << "the run's end is when it failed, not when its box closed";
  EXPECT_TRUE(window.summaries.empty());
}

TEST_P(UnreachableServers, BranchWarnsAndKeepsCentralOpen) {
  Juazeiro.setSettingsFile(deadSettings());
  EXPECT_EQ(run(GetParam()), Outcome::Aborted);
  EXPECT_EQ(window.warnings, std::vector<std::string>{"Atenção: Não foi possível conectar na Filial Juazeiro"});
  EXPECT_TRUE(Origem.Connected());
  EXPECT_TRUE(window.enabled);
  EXPECT_TRUE(window.statuses.empty());
  EXPECT_EQ(window.refusals, 1);
  EXPECT_TRUE(window.failuresBefore.empty()) << "the branch's failure is in its summary";
  ASSERT_EQ(window.summaries.size(), 1u);
  EXPECT_EQ(window.summaries[0].result, BranchSummary::Result::NotConnected);
}

// A branch that connected at one click and not at the next: its summary
// says nothing of the link it no longer has.
TEST_P(UnreachableServers, ABranchThatDidNotConnectHasNoLink) {
  const std::string reachable = Juazeiro.settingsFile();
  ASSERT_EQ(run(GetParam()), Outcome::Done);
  ASSERT_TRUE(window.summaries.at(0).link.opened);
  Juazeiro.setSettingsFile(deadSettings());
  window = FakeWindow{};
  EXPECT_EQ(run(GetParam()), Outcome::Aborted);
  ASSERT_EQ(window.summaries.size(), 1u);
  EXPECT_FALSE(window.summaries[0].link.opened);
  EXPECT_EQ(summaryLine(window.summaries[0]).find("TLS"), std::string::npos) << summaryLine(window.summaries[0]);
  Juazeiro.setSettingsFile(reachable);
}

// A branch group that reaches the central server (its port copied) must never
// write the master catalogue.
TEST_P(Run, BranchThatIsTheCentralServerIsRefusedBeforeAnyWrite) {
  seedCentral(1, 3);
  const auto before = rows("central", "select * from cadprod order by codprod");
  const std::string port = std::to_string(testing_support::servers().centralPort);
  {
    FakeWindow w;
    Juazeiro.setSettingsFile(testing_support::settingsCopy("mesmo.cnf", {{"juazeiro", "port", port}}));
    EXPECT_EQ(btnAtualizarClick(endpoints, w, GetParam()), Outcome::Aborted);
    ASSERT_EQ(w.warnings.size(), 1u);
    EXPECT_NE(w.warnings[0].find("são o mesmo servidor e o mesmo banco"), std::string::npos) << w.warnings[0];
    EXPECT_NE(w.warnings[0].find("porta " + port), std::string::npos) << w.warnings[0];
    EXPECT_TRUE(w.enabled);
    EXPECT_TRUE(w.statuses.empty());
    EXPECT_EQ(rows("central", "select * from cadprod order by codprod"), before);
  }
  // The same server with another database is another table: allowed.
  const std::string other = testing_support::database("outra_loja");
  exec("central", "create database " + other);
  exec("central", sample::cadprodCreateTable(other + ".cadprod"));
  Juazeiro.setSettingsFile(
      testing_support::settingsCopy("outro_banco.cnf", {{"juazeiro", "port", port}, {"juazeiro", "database", other}}));
  FakeWindow w;
  EXPECT_EQ(btnAtualizarClick(endpoints, w, GetParam()), Outcome::Done);
  EXPECT_EQ(rows("central", "select count(*) from " + other + ".cadprod"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows("central", "select * from cadprod order by codprod"), before);
}

// Another run writing the branch (its table's lock held on the branch
// server, from whatever machine): this one is refused at once, with a
// warning naming that run's session, and writes nothing. The lock a run
// takes is let go when it ends, its connections kept open for the next.
TEST_P(Run, BranchThatAnotherRunIsWritingIsRefusedAtOnce) {
  seedCentral(1, 50);
  auto other = testing_support::connect("juazeiro");
  ASSERT_TRUE(db::takeWriterLock(*other, kBranchTable).taken);
  EXPECT_EQ(run(GetParam()), Outcome::Aborted);
  ASSERT_EQ(window.warnings.size(), 1u);
  const std::string& warning = window.warnings[0];
  EXPECT_EQ(warning.rfind("Atenção: A Filial Juazeiro já está sendo atualizada por outra execução (sessão " +
                              std::to_string(other->sessionId()) + " de root em 127.0.0.1:",
                          0),
            0u)
      << warning;
  EXPECT_NE(warning.find(", desde "), std::string::npos) << warning;
  EXPECT_NE(warning.find("): nada foi escrito nela agora; tente de novo quando a outra terminar ("), std::string::npos)
      << warning;
  EXPECT_TRUE(window.enabled);
  EXPECT_TRUE(window.statuses.empty());
  EXPECT_TRUE(branch("codprod").empty());
  ASSERT_EQ(window.summaries.size(), 1u);
  EXPECT_EQ(window.summaries[0].result, BranchSummary::Result::Failed);
  EXPECT_EQ("Atenção: " + window.summaries[0].failure, warning);

  db::releaseLocks(*other);
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(branch("codprod").size(), 50u);
  EXPECT_TRUE(Juazeiro.Connected());
  EXPECT_TRUE(db::takeWriterLock(*other, kBranchTable).taken) << "kept after the run";
}

// A table whose engine undoes nothing (MyISAM) is written product by
// product: a product it refuses stops the run exactly there, with the
// counts of what landed, and the summary says why.
TEST_P(Run, BranchWithoutTransactionsStopsExactlyAtTheRefusedProduct) {
  exec("juazeiro", "alter table cadprod engine=MyISAM, add unique key (ean13)");
  seedCentral(1, 100);
  exec("central", "update cadprod set ean13 = if(codprod = 42, '41', codprod)");
  try {
    run(GetParam());
    ADD_FAILURE() << "the run ended as done";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.recNo(), 42) << e.what();
    EXPECT_NE(std::string(e.what()).find("Duplicate entry"), std::string::npos) << e.what();
  }
  EXPECT_EQ(branch("codprod").size(), 41u);
  ASSERT_EQ(window.summaries.size(), 1u);
  EXPECT_EQ(window.summaries[0].inserted, 41);
  EXPECT_EQ(window.summaries[0].updated, 0);
  EXPECT_NE(summaryLine(window.summaries[0])
                .find("; a filial não suporta transações (motor MyISAM): gravada "
                      "produto a produto;"),
            std::string::npos)
      << summaryLine(window.summaries[0]);
  // A failed run lets go of the branch too, its connection kept open.
  EXPECT_TRUE(Juazeiro.Connected());
  EXPECT_TRUE(db::takeWriterLock(*testing_support::connect("juazeiro"), kBranchTable).taken);
}

TEST_P(Run, KeysThatAreNotPlainNumbersAreRefusedBeforeReachingTheBranch) {
  struct Case {
    const char* key;  // SQL literal for a text codprod on the central table
    const char* named;
  };
  const Case kCases[] = {
      {"'1 or 1=1'", "'1 or 1=1'"},
      {"'2; drop table cadprod'", "'2; drop table cadprod'"},
      {"''", "''"},
      {"'0x10'", "'0x10'"},
      {"NULL", "NULL"},
      {"concat(char(27), '[2J1')", "'\\x1b[2J1'"},  // a terminal control sequence, escaped
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    testing_support::recreateCadprod();
    exec("central", "alter table cadprod modify codprod varchar(40)");
    exec("central", std::string("insert into cadprod (codprod, descricao) values ('5', 'antes'), (") + c.key +
                        ", 'ruim'), ('6', 'depois')");
    exec("juazeiro", "insert into cadprod (codprod, descricao) values (1, 'intacto'), (5, 'velho')");
    FakeWindow w;
    try {
      btnAtualizarClick(endpoints, w, GetParam());
      ADD_FAILURE() << "the key was accepted";
    } catch (const ProductError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.named), std::string::npos) << what;
      EXPECT_NE(what.find("PRODUTOS 2 de 3"), std::string::npos) << what;
    }
    EXPECT_EQ(w.status(), "PRODUTOS 2 de 3");
    EXPECT_EQ(rows("juazeiro", "select codprod, descricao from cadprod order by codprod"),
              (std::vector<std::string>{"1|intacto", "5|antes"}));
  }
}

// A key the branch's codprod cannot hold exactly would land on another
// product, or be clamped into a new duplicate on every run.
TEST_P(Run, KeysTheBranchColumnCannotHoldAreRefusedBeforeReachingIt) {
  struct Case {
    const char* branchType;
    const char* key;
    const char* says;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"INT", "12.5", "(INT): tem parte decimal"},
      {"INT", "3000000000", "(INT): fora do intervalo"},
      {"INT UNSIGNED", "-3", "(INT UNSIGNED): é negativo"},
      {"TINYINT", "300", "(TINYINT): fora do intervalo"},
      {"DECIMAL(5,1)", "12.25", "(DECIMAL(5,1)): tem mais casas decimais"},
      {"DECIMAL(5,1)", "123456", "(DECIMAL(5,1)): fora do intervalo"},
      {"VARCHAR(3)", "12345", "(VARCHAR(3)): é longo demais"},
      {"INT", "12.000", nullptr},
      {"DECIMAL(6,2)", "12.50", nullptr},
      {"BIGINT", "9223372036854775807", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.branchType) + " <- " + c.key);
    testing_support::recreateCadprod();
    exec("central", "alter table cadprod modify codprod varchar(40)");
    exec("juazeiro", std::string("alter table cadprod modify codprod ") + c.branchType);
    exec("central", std::string("insert into cadprod (codprod, descricao) values ('5', 'antes'), ('") + c.key +
                        "', 'chave'), ('6', 'depois')");
    exec("juazeiro", "insert into cadprod (codprod, descricao) values (13, 'intacto')");
    FakeWindow w;
    if (!c.says) {
      EXPECT_EQ(btnAtualizarClick(endpoints, w, GetParam()), Outcome::Done);
      EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod where descricao = 'chave'"),
                std::vector<std::string>{"1"});
      continue;
    }
    try {
      btnAtualizarClick(endpoints, w, GetParam());
      ADD_FAILURE() << "the key was accepted";
    } catch (const ProductError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_NE(what.find("PRODUTOS 2 de 3"), std::string::npos) << what;
      EXPECT_NE(what.find("nada foi enviado à filial"), std::string::npos) << what;
    }
    EXPECT_EQ(rows("juazeiro", "select descricao from cadprod order by descricao"),
              (std::vector<std::string>{"antes", "intacto"}));
  }
}

// Batches are sized by the branch's packet limit, so a server with a small
// one takes the whole catalogue; a single product above it is named.
TEST_P(Run, BatchesFitTheBranchPacketLimit) {
  const testing_support::ServerWide alone;  // a global limit
  const std::string old = rows("juazeiro", "select @@global.max_allowed_packet").at(0);
  exec("juazeiro", "set global max_allowed_packet = 1048576");
  struct Restore {
    std::string value;
    ~Restore() { exec("juazeiro", "set global max_allowed_packet = " + value); }
  } restore{old};
  exec("central", "alter table cadprod modify descricao mediumtext");
  exec("juazeiro", "alter table cadprod modify descricao mediumtext");
  // 1,500 products of about 1.5 kB: 1.5 MB a thousand.
  exec("central",
       "insert into cadprod (codprod, descricao) "
       "select seq, concat(seq, repeat('ã', 750)) from seq_1_to_1500");
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select count(*), sum(length(descricao)) from cadprod"),
            rows("central", "select count(*), sum(length(descricao)) from cadprod"));

  exec("central", "update cadprod set descricao = repeat('x', 1200000) where codprod = 700");
  testing_support::exec("juazeiro", "delete from cadprod where codprod >= 650");
  try {
    run(GetParam());
    ADD_FAILURE() << "a product larger than the limit was sent";
  } catch (const ProductError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("codprod=700"), std::string::npos) << what;
    EXPECT_NE(what.find("max_allowed_packet = 1048576"), std::string::npos) << what;
    EXPECT_EQ(e.recNo(), 700);
  }
  EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod"), std::vector<std::string>{"699"});
}

// A branch without strict mode cuts, replaces or clamps what it cannot hold,
// silently: the run reads the server's warnings and lists those products at
// the end, each with its column, while they still count as written.
TEST_P(Run, ValuesTheBranchChangedAreReportedAtTheEnd) {
  const testing_support::ServerWide alone;  // the global sql_mode
  const std::string old = rows("juazeiro", "select @@global.sql_mode").at(0);
  exec("juazeiro", "set global sql_mode = ''");
  struct Restore {
    std::string value;
    ~Restore() { exec("juazeiro", "set global sql_mode = '" + value + "'"); }
  } restore{old};
  exec("juazeiro",
       "alter table cadprod modify descricao varchar(5), "
       "modify Referencia varchar(20) character set latin1, modify pcompra decimal(5,2)");
  seedCentral(1, 1500);
  exec("central", "update cadprod set pcompra = 1");
  exec("central", "update cadprod set descricao = 'curto' where codprod not in (10, 1200)");
  exec("central", "update cadprod set Referencia = 'Batom 💄' where codprod = 700");
  exec("central", "update cadprod set pcompra = 123456.78 where codprod = 1400");

  EXPECT_EQ(run(GetParam()), Outcome::DoneWithChanges);
  EXPECT_EQ(window.status(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_TRUE(window.enabled);
  ASSERT_EQ(window.warnings.size(), 1u);
  const std::string& w = window.warnings[0];
  EXPECT_NE(w.find("alterados por ela"), std::string::npos) << w;
  EXPECT_NE(w.find(" 4 produtos:"), std::string::npos) << w;
  for (const char* named : {"codprod=10 (PRODUTOS 10 de 1500): Warning 1265: Data truncated for column 'descricao'",
                            "codprod=1200 (PRODUTOS 1200 de 1500)", "codprod=700 (PRODUTOS 700 de 1500)", "Referencia",
                            "codprod=1400 (PRODUTOS 1400 de 1500)", "'pcompra'"})
    EXPECT_NE(w.find(named), std::string::npos) << named << "\n" << w;
  EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod"), std::vector<std::string>{"1500"});
}

// A product locked by another session ends the run there, within the lock
// limit of the settings, with a message that says so.
TEST_P(Run, ProductLockedByAnotherSessionIsNamedWithinTheLimit) {
  seedCentral(1, 5);
  exec("juazeiro", "insert into cadprod (codprod, descricao) values (1, 'velho'), (3, 'velho'), (5, 'velho')");
  Juazeiro.setSettingsFile(testing_support::settingsCopy("trava.cnf", {{"juazeiro", "lock-wait-timeout", "1"}}));
  auto holder = holdingRow(3);
  try {
    run(GetParam());
    ADD_FAILURE() << "the locked product was written";
  } catch (const ProductError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("codprod=3 (PRODUTOS 3 de 5): a tabela ou as linhas do produto estão travadas por "
                        "outra sessão (esperou 1 s): "),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("Lock wait timeout exceeded"), std::string::npos) << what;
  }
  exec(*holder, "rollback");
  EXPECT_EQ(rows("juazeiro", "select codprod, descricao from cadprod order by codprod"),
            (std::vector<std::string>{"1|Produto 1", "2|Produto 2", "3|velho", "5|velho"}));
}

// A batch that waits out the lock limit on a product another session holds
// fails on that product after that one wait, the products before it
// written: not replayed product by product, the locked one waiting again.
TEST_F(RunFixture, ALockedProductInABatchIsNamedAfterOneWait) {
  seedCentral(1, 500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  exec("juazeiro", "update cadprod set pcompra = pcompra + 1");
  Juazeiro.setSettingsFile(testing_support::settingsCopy("trava.cnf", {{"juazeiro", "lock-wait-timeout", "3"}}));
  auto holder = holdingRow(300);
  const auto began = std::chrono::steady_clock::now();
  FakeWindow w;
  try {
    btnAtualizarClick(endpoints, w, Algorithm::Batched);
    ADD_FAILURE() << "the locked product was written";
  } catch (const ProductError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Produto codprod=300 (PRODUTOS 300 de 500): a tabela ou as linhas do "
                                          "produto estão travadas por outra sessão (esperou 3 s): ",
                                          0),
              0u)
        << e.what();
    EXPECT_EQ(e.recNo(), 300);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("[ lock     ] failed %.1f s after the click, against a 3 s lock limit\n", seconds);
  EXPECT_LT(seconds, 5.5) << "a second wait of 3 s";
  exec(*holder, "rollback");
  EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod where pcompra = codprod + 0.25"),
            std::vector<std::string>{"299"});
  ASSERT_EQ(w.summaries.size(), 1u);
  EXPECT_EQ(w.summaries[0].updated, 299);
}

// A row a clerk's open transaction holds does not hold the comparison up:
// the branch's rows are hashed without shared locks, and an up-to-date
// branch is done without waiting for the lock limit.
TEST_F(RunFixture, ARowAnotherSessionHoldsDoesNotStallTheComparison) {
  seedCentral(1, 3000);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  Juazeiro.setSettingsFile(testing_support::settingsCopy("trava.cnf", {{"juazeiro", "lock-wait-timeout", "20"}}));
  auto holder = holdingRow(1500);
  const auto began = std::chrono::steady_clock::now();
  FakeWindow w;
  EXPECT_EQ(btnAtualizarClick(endpoints, w, Algorithm::Batched), Outcome::Done) << w.status();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("[ lock     ] up to date in %.1f s beside a row held, against a 20 s lock limit\n", seconds);
  EXPECT_LT(seconds, 15.0) << "the comparison waited for the lock limit";
  exec(*holder, "rollback");
  ASSERT_EQ(w.summaries.size(), 1u);
  EXPECT_EQ(w.summaries[0].unchanged, 3000);
}

// Closing the window while the branch keeps a write waiting (here a row locked
// by another session, as a silent link would) abandons that write at once
// instead of waiting out the limit: nothing of it is committed.
TEST_P(Run, ClosingWhileAWriteWaitsAbandonsIt) {
  struct ClosesLater : FakeWindow {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool closing() override { return std::chrono::steady_clock::now() >= at; }
  } w;
  seedCentral(1, 3000);
  exec("juazeiro", "insert into cadprod (codprod, descricao) values (1500, 'velho')");
  auto holder = holdingRow(1500);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(btnAtualizarClick(endpoints, w, GetParam()), Outcome::Interrupted);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  exec(*holder, "rollback");

  EXPECT_LT(seconds, 20.0) << "the lock's 30 s were waited out";
  // A batch's transaction dies with its connection; a single statement in
  // autocommit may still finish on the server once the lock goes: whole.
  const auto waited = rows("juazeiro", "select descricao from cadprod where codprod = 1500");
  if (GetParam() == Algorithm::PerProduct) {
    EXPECT_TRUE(waited == std::vector<std::string>{"velho"} || waited == std::vector<std::string>{"Produto 1500"});
  } else {
    EXPECT_EQ(waited, std::vector<std::string>{"velho"});
  }
  // Only whole products, none after the waiting one.
  EXPECT_TRUE(rows("juazeiro",
                   "select 1 from cadprod where codprod <> 1500 and "
                   "(descricao is null or dtcadastro is null)")
                  .empty());
  EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod where codprod > 1500"), std::vector<std::string>{"0"});
}

TEST_P(Run, PlainNumberKeysInTextColumnsKeepTheirNumericMeaning) {
  exec("central", "alter table cadprod modify codprod varchar(40)");
  exec("juazeiro", "alter table cadprod modify codprod varchar(40)");
  exec("central", "insert into cadprod (codprod, descricao) values ('012', 'novo'), ('-3', 'neg'), ('4.50', 'dec')");
  exec("juazeiro", "insert into cadprod (codprod, descricao) values ('12', 'velho'), ('4.5', 'velho')");
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select codprod, descricao from cadprod order by descricao, codprod"),
            (std::vector<std::string>{"4.5|dec", "-3|neg", "12|novo"}));
}

// Central text keys that spell one number ('123.0' and '123', '0007' and
// '7', '+13' and '13') are one product on an integer branch column: one row
// each, whichever comes first and whichever way each is written, as the
// product-by-product reference leaves it; the later central row's values.
TEST_P(Run, TextKeysThatSpellOneNumberAreOneProduct) {
  exec("central", "alter table cadprod modify codprod varchar(40)");
  exec("central",
       "insert into cadprod (codprod, descricao) values ('123.0', 'a'), ('123', 'b'), ('7', 'c'), ('0007', 'd'), "
       "('+13', 'e'), ('13', 'f'), ('20', 'g'), ('20.00', 'h')");
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select codprod, descricao from cadprod order by codprod, descricao"),
            (std::vector<std::string>{"7|d", "13|f", "20|h", "123|b"}));
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod"), std::vector<std::string>{"4"}) << "and again";
}

TEST_P(Run, SecondRunReusesConnectionsAndSeesNewCentralRows) {
  seedCentral(1, 2);
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  const auto id = rows(Origem, "select connection_id()");
  seedCentral(3, 3);
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_EQ(rows(Origem, "select connection_id()"), id);
  EXPECT_EQ(window.questions, 2);
  EXPECT_EQ(branch("codprod").size(), 3u);
}

TEST_P(Run, ReusedConnectionKilledByTheServerIsReopened) {
  seedCentral(1, 2);
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  const auto id = rows(Juazeiro, "select connection_id()").at(0);
  exec("juazeiro", "kill " + id);
  seedCentral(3, 4);
  EXPECT_EQ(run(GetParam()), Outcome::Done);
  EXPECT_TRUE(window.warnings.empty());
  EXPECT_EQ(branch("codprod").size(), 4u);
}

TEST_P(Run, ClosingTheWindowStopsBetweenProducts) {
  seedCentral(1, 2000);
  window.closeAfterPumps = 9;  // the central rows arriving pump a few times too
  EXPECT_EQ(run(GetParam()), Outcome::Interrupted);
  // A batch still in flight when the window closes is abandoned, so the
  // batched runs may have written none.
  const auto written = branch("codprod");
  if (GetParam() == Algorithm::PerProduct) {
    EXPECT_GE(written.size(), 1u);
  }
  EXPECT_LT(written.size(), 2000u);
  // Whole products only: every written row carries all its values.
  EXPECT_TRUE(rows("juazeiro", "select 1 from cadprod where descricao is null or dtcadastro is null").empty());
}

// Only a table that keeps its own rows is written: a view (here of the
// central table itself, from another database of the central server), one
// of another server, one that merges others. Each is refused with the
// reason before anything is written, and what lies behind it is untouched.
TEST(BranchStorage, TablesThatKeepNoRowsOfTheirOwnAreRefused) {
  namespace ts = testing_support;
  const ts::ServerWide alone;  // a plugin for the whole server
  ts::recreateCadprod();
  db::Endpoints endpoints(ts::servers().settingsFile);
  ts::exec("central", "insert into cadprod (codprod, peso, CFOPVenda) values (1, 2.28, '5.405'), (2, 1.5, '')");
  const auto central = ts::rows("central", "select * from cadprod order by codprod");
  if (ts::rows("juazeiro", "select count(*) from information_schema.engines where engine = 'FEDERATED'").at(0) == "0")
    ts::exec("juazeiro", "install soname 'ha_federatedx'");
  const std::string password = ts::password();
  const std::string x = ts::database("x");
  struct Case {
    const char* name;
    const char* group;  // the server it lives on
    std::vector<std::string> make;
    std::string why;
    std::string behind;  // what must stay as it was
  };
  const std::string centralUrl = "mysql://root:" + password +
                                 "@127.0.0.1:" + std::to_string(ts::servers().centralPort) + "/" + ts::database() +
                                 "/cadprod";
  std::string federated = sample::cadprodCreateTable(x + ".cadprod");
  federated.replace(federated.find("ENGINE=InnoDB"), 13, "ENGINE=FEDERATED CONNECTION='" + centralUrl + "'");
  const Case cases[] = {
      {"a view of the central table",
       "central",
       {"create view " + x + ".cadprod as select * from " + ts::database() + ".cadprod"},
       "é uma visão (VIEW), não uma tabela que guarda as próprias linhas",
       "central"},
      {"the central table through FEDERATED",
       "juazeiro",
       {federated},
       "usa o motor FEDERATED, que guarda as linhas em outro servidor",
       "central"},
      {"a MERGE of another table",
       "juazeiro",
       {"create table " + x + ".parte like " + ts::database() + ".cadprod", "alter table " + x + ".parte engine=MyISAM",
        "create table " + x + ".cadprod like " + x + ".parte",
        "alter table " + x + ".cadprod engine=MERGE union=(" + x + ".parte) insert_method=last"},
       "usa o motor MRG_MyISAM, que guarda as linhas nas tabelas que junta",
       "parte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::exec(c.group, "drop database if exists " + x);
    ts::exec(c.group, "create database " + x);
    for (const std::string& sql : c.make) ts::exec(c.group, sql);
    const int port = std::string(c.group) == "central" ? ts::servers().centralPort : ts::servers().branchPort;
    endpoints.Juazeiro.setSettingsFile(
        ts::settingsCopy("tabela.cnf", {{"juazeiro", "port", std::to_string(port)}, {"juazeiro", "database", x}}));
    FakeWindow w;
    EXPECT_EQ(btnAtualizarClick(endpoints, w), Outcome::Aborted);
    EXPECT_EQ(w.warnings, std::vector<std::string>{"Atenção: A tabela cadprod da Filial Juazeiro " + c.why +
                                                   ": nada foi escrito; corrija as configurações."});
    EXPECT_TRUE(w.enabled);
    ASSERT_EQ(w.summaries.size(), 1u);
    EXPECT_EQ(w.summaries[0].result, BranchSummary::Result::Failed);
    EXPECT_EQ(ts::rows("central", "select * from cadprod order by codprod"), central);
    if (c.behind == "parte") {
      EXPECT_TRUE(ts::rows("juazeiro", "select * from " + x + ".parte").empty());
    }
    ts::exec(c.group, "drop database " + x);
  }
}

}  // namespace
// Each comparison's time is kept for the next one's estimate: the first run
// knows none, the second is told the first's, and another branch group is
// another estimate.
TEST_F(RunFixture, TheLastComparisonsTimeIsToldToTheNext) {
  const testing_support::ScratchDir folder("replicador-comparacoes");
  struct Reset {
    ~Reset() { setHashCacheFolder("", ""); }
  } reset;
  setHashCacheFolder((folder.path() / "dados").string(), "test");
  seedCentral(1, 500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  ASSERT_EQ(window.comparisons.size(), 1u);
  EXPECT_FALSE(window.comparisons[0].has_value());
  FakeWindow again;
  ASSERT_EQ(btnAtualizarClick(endpoints, again, Algorithm::Batched), Outcome::Done);
  ASSERT_EQ(again.comparisons.size(), 1u);
  ASSERT_TRUE(again.comparisons[0].has_value());
  EXPECT_GE(*again.comparisons[0], 0.0);
  EXPECT_LT(*again.comparisons[0], 60.0);
  EXPECT_TRUE(lastComparison(Juazeiro.settingsFile() + "#juazeiro").has_value()) << "kept by the branch's group";
  EXPECT_FALSE(lastComparison(Juazeiro.settingsFile() + "#filial-outra").has_value());
  keepComparison("um grupo\tcom tab", 12.5);
  EXPECT_EQ(lastComparison("um grupo\tcom tab"), 12.5);
  keepComparison("um grupo\tcom tab", 3);
  EXPECT_EQ(lastComparison("um grupo\tcom tab"), 3.0) << "the last one counts";
  // Years of runs later the file is written again, a line a branch.
  const std::string longName(300, 'x');
  for (int i = 0; i < 250; ++i) keepComparison(longName, i);
  EXPECT_EQ(lastComparison(longName), 249.0);
  EXPECT_EQ(lastComparison("um grupo\tcom tab"), 3.0);
  EXPECT_LT(std::filesystem::file_size(folder.path() / "dados" / "comparacoes.log"), 64u << 10);
}

// Whatever the branch needs and wherever it needs it, inserted + updated +
// unchanged is every central product and the gauge ends full: the products
// that need nothing after the last batch written count as unchanged too.
TEST_F(RunFixture, CountsAddUpToEveryProductAndTheGaugeEndsFull) {
  constexpr int kProducts = 10000;  // more than a batch passes over
  struct Case {
    const char* name;
    std::vector<int> changed, missing;
  };
  const Case cases[] = {
      {"up to date", {}, {}},
      {"one changed early", {100}, {}},
      {"one changed in the middle", {5000}, {}},
      {"one missing at the end", {}, {kProducts}},
      {"changed early, missing late", {7, 8000}, {9990}},
  };
  seedCentral(1, kProducts);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k : c.changed)
      testing_support::exec("juazeiro",
                            "update cadprod set pcompra = pcompra + 1 where codprod = " + std::to_string(k));
    for (int k : c.missing)
      testing_support::exec("juazeiro", "delete from cadprod where codprod = " + std::to_string(k));
    FakeWindow w;
    ASSERT_EQ(btnAtualizarClick(endpoints, w, Algorithm::Batched), Outcome::Done);
    ASSERT_EQ(w.summaries.size(), 1u);
    const BranchSummary& s = w.summaries[0];
    EXPECT_EQ(s.inserted, static_cast<int>(c.missing.size()));
    EXPECT_EQ(s.updated, static_cast<int>(c.changed.size()));
    EXPECT_EQ(s.inserted + s.updated + s.unchanged, kProducts);
    EXPECT_EQ(w.gaugeProgress, w.gaugeMax);
    EXPECT_EQ(w.gaugeMax, kProducts);
    EXPECT_EQ(w.status(), "CONCLUÍDO COM SUCESSO...");
  }
}

// A run that fails on a product counts what it settled before it: those
// that needed nothing included.
TEST_F(RunFixture, AFailedRunCountsTheUnchangedBeforeItsFailure) {
  constexpr int kProducts = 3000;
  testing_support::exec("central", "alter table cadprod modify descricao varchar(600)");
  seedCentral(1, kProducts);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  // The one product that changed is too long for the branch.
  testing_support::exec("central", "update cadprod set descricao = repeat('x', 500) where codprod = 2990");
  FakeWindow w;
  EXPECT_THROW(btnAtualizarClick(endpoints, w, Algorithm::Batched), ProductError);
  ASSERT_EQ(w.summaries.size(), 1u);
  const BranchSummary& s = w.summaries[0];
  EXPECT_EQ(s.result, BranchSummary::Result::Failed);
  EXPECT_EQ(s.inserted + s.updated, 0);
  EXPECT_EQ(s.unchanged, 2989);
}

}  // namespace replication
