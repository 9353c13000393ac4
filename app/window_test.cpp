#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <iostream>
#include <sstream>

#include "app/gauge.h"
#include "app/test_helpers.h"
#include "app/test_products.h"
#include "app/test_settings.h"
#include "app/uReplicador.h"
#include "db/query.h"
#include "testing/test_servers.h"

namespace {

using app_testing::BoxAnswerer;
using app_testing::SeenBox;
using QMB = QMessageBox;
namespace ts = testing_support;

// Captures what the window writes to standard error.
class CaptureStderr {
 public:
  CaptureStderr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CaptureStderr() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

// The real window on the test servers' settings, its button clicked with the mouse.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    app_testing::testApp();
    ts::recreateCadprod();
  }

  static void click(TForm1& form) { QTest::mouseClick(form.btnAtualizar, Qt::LeftButton); }

  static void expectQuestion(const SeenBox& b) {
    EXPECT_EQ(b.icon, QMB::Question);
    EXPECT_EQ(b.title, "Atenção");
    EXPECT_EQ(b.text, "Deseja atualizar as filiais?");
    EXPECT_EQ(b.buttons, QMB::Yes | QMB::No);
    EXPECT_EQ(b.defaultButton, QMB::Yes);
    QStringList texts = b.buttonTexts;
    texts.sort();
    EXPECT_EQ(texts, QStringList({"&Não", "&Sim"})) << "Portuguese whatever the desktop's language";
  }

  static void expectIdle(TForm1& form) {
    EXPECT_TRUE(form.btnAtualizar->isEnabled());
    EXPECT_TRUE(form.cbJuazeiro->isEnabled());
  }
};

TEST_F(Window, YesCopiesEveryProductToTheBranch) {
  app_testing::insertProducts("central", 1, 40);
  app_testing::insertProducts("juazeiro", 5, 1, 100);  // on the branch at another price
  app_testing::insertProducts("juazeiro", 999, 1);     // only on the branch
  TForm1 form(ts::servers().settingsFile);
  form.show();
  BoxAnswerer boxes({QMB::Yes});

  click(form);

  ASSERT_EQ(boxes.seen().size(), 1u);
  expectQuestion(boxes.seen()[0]);
  EXPECT_EQ(form.lastOutcome(), replication::Outcome::Done);
  EXPECT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_EQ(form.Gauge1->maxValue(), 40);
  EXPECT_EQ(form.Gauge1->progress(), 40);
  EXPECT_EQ(form.Gauge1->percentDone(), 100);
  expectIdle(form);

  auto want = app_testing::products("central");
  want.push_back(app_testing::products("juazeiro").back());  // 999 left alone
  EXPECT_EQ(app_testing::products("juazeiro"), want);
}

TEST_F(Window, ASecondClickAsksAgainAndReadsTheCentralTableAfresh) {
  app_testing::insertProducts("central", 1, 3);
  TForm1 form(ts::servers().settingsFile);
  form.show();
  BoxAnswerer boxes({QMB::Yes, QMB::Yes});

  click(form);
  app_testing::insertProducts("central", 4, 2);
  ts::exec("central", "update cadprod set punit = 9.99 where codprod = 1");
  click(form);

  ASSERT_EQ(boxes.seen().size(), 2u);
  expectQuestion(boxes.seen()[1]);
  EXPECT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_EQ(form.Gauge1->maxValue(), 5);
  EXPECT_EQ(form.Gauge1->progress(), 5);
  EXPECT_EQ(app_testing::products("juazeiro"), app_testing::products("central"));
}

TEST_F(Window, NoConnectsNothingAndChangesNothing) {
  app_testing::insertProducts("central", 1, 5);
  TForm1 form(ts::servers().settingsFile);
  form.show();
  BoxAnswerer boxes({QMB::No});

  click(form);

  ASSERT_EQ(boxes.seen().size(), 1u);
  expectQuestion(boxes.seen()[0]);
  EXPECT_EQ(form.lastOutcome(), replication::Outcome::Aborted);
  EXPECT_FALSE(form.Origem.Connected());
  EXPECT_FALSE(form.Juazeiro.Connected());
  EXPECT_EQ(form.lblStatus->text(), "");
  EXPECT_EQ(form.Gauge1->maxValue(), 100);
  EXPECT_EQ(form.Gauge1->progress(), 0);
  expectIdle(form);
  EXPECT_TRUE(app_testing::products("juazeiro").empty());
}

// The window never shows what is no longer true: from the click its boxes
// are disabled; after No it is exactly as before; from Yes the status and
// the gauge show the phase at once, never the last run's end.
TEST_F(Window, ShowsThePhaseFromYesAndNothingChangesAfterNo) {
  struct Seen {
    QString status;
    int progress;
    bool boxEnabled;
    QString summary;
  };
  struct Watched : TForm1 {
    using TForm1::TForm1;
    std::vector<Seen> seen;
    void setStatus(const std::string& text) override {
      TForm1::setStatus(text);
      seen.push_back({lblStatus->text(), Gauge1->progress(), cbJuazeiro->isEnabled(), lblResumo->text()});
    }
  };
  app_testing::insertProducts("central", 1, 30);
  Watched form(ts::servers().settingsFile);
  form.show();
  {
    BoxAnswerer boxes({QMB::Yes});
    click(form);
  }
  ASSERT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  const QString summary = form.lblResumo->text();
  const QStringList lines = form.summaryLines();
  ASSERT_EQ(lines.size(), 1);

  bool disabledWhileAsked = false;
  {
    BoxAnswerer boxes({QMB::No}, [&](int) { disabledWhileAsked = !form.cbJuazeiro->isEnabled(); });
    form.seen.clear();
    click(form);
  }
  EXPECT_TRUE(disabledWhileAsked) << "the boxes are disabled from the click on";
  EXPECT_TRUE(form.seen.empty());
  EXPECT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_EQ(form.Gauge1->progress(), 30);
  EXPECT_EQ(form.lblResumo->text(), summary);
  EXPECT_EQ(form.summaryLines(), lines);
  expectIdle(form);

  ts::exec("central", "update cadprod set punit = punit + 1 where codprod = 7");
  {
    BoxAnswerer boxes({QMB::Yes});
    click(form);
  }
  ASSERT_GE(form.seen.size(), 3u);
  EXPECT_EQ(form.seen[0].status, "CONECTANDO...");
  EXPECT_EQ(form.seen[0].progress, 0) << "the gauge at 0 until products move";
  EXPECT_FALSE(form.seen[0].boxEnabled);
  EXPECT_TRUE(form.seen[0].summary.isEmpty()) << "the last run's summary is gone once the run begins";
  for (std::size_t i = 0; i + 1 < form.seen.size(); ++i) {
    EXPECT_FALSE(form.seen[i].status.startsWith("CONCLU")) << i;
    if (form.seen[i].status.startsWith("COMPARANDO")) {
      EXPECT_EQ(form.seen[i].progress, 0);
    }
  }
  EXPECT_EQ(form.seen.back().status, "CONCLUÍDO COM SUCESSO...");
  EXPECT_TRUE(form.summaryLines().at(0).contains("1 atualizados")) << form.summaryLines().at(0).toStdString();
}

// The window keeps its connections between clicks: the second click's bytes
// are that run's own, as the branch server counts them on the connection,
// not the connection's lifetime.
TEST_F(Window, EachClickCountsItsOwnBytes) {
  app_testing::insertProducts("central", 1, 3000);
  TForm1 form(ts::servers().settingsFile);
  form.show();
  const auto serverCount = [&] {
    db::Query q(form.Juazeiro);
    q.SQL.setText(
        "select sum(variable_value) from information_schema.session_status "
        "where variable_name in ('BYTES_RECEIVED', 'BYTES_SENT')");
    q.Open();
    return std::stoll(std::string(q.Fields(0).raw()));
  };
  BoxAnswerer boxes({QMB::Yes, QMB::Yes});
  click(form);
  ASSERT_EQ(form.lastSummary().size(), 1u);
  const std::int64_t first = form.lastSummary()[0].bytes;
  ASSERT_GT(first, 3000 * 100) << "3,000 products written";
  ASSERT_TRUE(form.Juazeiro.Connected());
  const long long before = serverCount();
  click(form);
  const long long after = serverCount();
  ASSERT_EQ(form.lastSummary().size(), 1u);
  const std::int64_t second = form.lastSummary()[0].bytes;
  EXPECT_EQ(form.lastSummary()[0].unchanged, 3000);
  // The probes' own few hundred bytes aside.
  EXPECT_GE(second + 1000, after - before);
  EXPECT_LT(second, first / 4) << "the second click counted the first one's too";
}

TEST_F(Window, UnreachableServerWarnsAndLeavesTheWindowIdle) {
  struct Case {
    const char* group;  // the endpoint whose port refuses
    const char* warning;
    bool centralOpen;
  };
  const Case cases[] = {
      {"central", "Não foi possível conectar na Central", false},
      {"juazeiro", "Não foi possível conectar na Filial Juazeiro", true},
  };
  const std::string real = app_testing::readFile(ts::servers().settingsFile);
  for (const Case& c : cases) {
    app_testing::ClosedPort closed;
    app_testing::TempSettings settings(app_testing::withSetting(real, c.group, "port", std::to_string(closed.port())));
    TForm1 form(settings.path());
    form.show();
    BoxAnswerer boxes({QMB::Yes, QMB::Ok});
    CaptureStderr err;

    click(form);

    ASSERT_EQ(boxes.seen().size(), 2u) << c.group;
    const SeenBox& w = boxes.seen()[1];
    EXPECT_EQ(w.icon, QMB::Warning) << c.group;
    EXPECT_EQ(w.title, "Atenção") << c.group;
    EXPECT_EQ(w.text, c.warning) << c.group;
    EXPECT_EQ(w.buttons, QMB::Ok) << c.group;
    EXPECT_EQ(form.lastOutcome(), replication::Outcome::Aborted) << c.group;
    EXPECT_EQ(form.Origem.Connected(), c.centralOpen) << c.group;
    EXPECT_FALSE(form.Juazeiro.Connected()) << c.group;
    EXPECT_EQ(form.lblStatus->text(), "") << c.group;
    expectIdle(form);

    // The library's reason goes to standard error and to the box's details,
    // never with the password.
    EXPECT_NE(err.text().find("Can't connect"), std::string::npos) << c.group << ": " << err.text();
    EXPECT_EQ(err.text().find(app_testing::passwordIn(real)), std::string::npos) << c.group;
    EXPECT_TRUE(w.details.contains("Can't connect")) << c.group << ": " << w.details.toStdString();
    EXPECT_TRUE(w.buttonTexts.contains("Mostrar detalhes...")) << w.buttonTexts.join(", ").toStdString();
    EXPECT_FALSE(w.details.contains(QString::fromStdString(app_testing::passwordIn(real)))) << c.group;
  }
}

TEST_F(Window, UntickedBranchIsNeitherOpenedNorWritten) {
  app_testing::insertProducts("central", 1, 12);
  TForm1 form(ts::servers().settingsFile);
  form.show();
  form.cbJuazeiro->setChecked(false);
  BoxAnswerer boxes({QMB::Yes});

  click(form);

  EXPECT_EQ(form.lastOutcome(), replication::Outcome::Done);
  EXPECT_TRUE(form.Origem.Connected());
  EXPECT_FALSE(form.Juazeiro.Connected());
  EXPECT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_EQ(form.Gauge1->percentDone(), 100);
  EXPECT_TRUE(app_testing::products("juazeiro").empty());
}

TEST_F(Window, RefusedStatementShowsTheServersMessageAndTheWindowSticks) {
  app_testing::insertProducts("central", 1, 10);
  ts::exec("juazeiro", "alter table cadprod add constraint nao_sete check (codprod <> 7)");
  TForm1 form(ts::servers().settingsFile);
  form.show();
  BoxAnswerer boxes({QMB::Yes, QMB::Ok});

  click(form);

  ASSERT_EQ(boxes.seen().size(), 2u);
  const SeenBox& error = boxes.seen()[1];
  EXPECT_EQ(error.icon, QMB::Critical);
  EXPECT_NE(error.text.indexOf("nao_sete"), -1) << error.text.toStdString();
  EXPECT_FALSE(form.lastOutcome().has_value());
  EXPECT_EQ(form.lblStatus->text(), "PRODUTOS 7 de 10");
  EXPECT_EQ(form.Gauge1->progress(), 7) << "one ahead of the work, as after product 6";
  EXPECT_FALSE(form.btnAtualizar->isEnabled());
  EXPECT_FALSE(form.cbJuazeiro->isEnabled());

  const auto central = app_testing::products("central");
  EXPECT_EQ(app_testing::products("juazeiro"), std::vector<std::string>(central.begin(), central.begin() + 6));

  click(form);  // Stuck: the disabled button starts nothing
  EXPECT_EQ(boxes.seen().size(), 2u);
}

TEST_F(Window, WrongSettingsFileIsRefusedAtTheClick) {
  const std::string real = app_testing::readFile(ts::servers().settingsFile);
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* says;
  };
  std::string misspelled = real;
  misspelled.replace(misspelled.find("[juazeiro]"), 10, "[Juazeiro]");
  const Case cases[] = {
      {"password readable by others", real, 0644, "chmod 600"},
      {"branch group misspelled", misspelled, 0600, "grupo [Juazeiro] desconhecido"},
      {"port not a number", app_testing::withSetting(real, "central", "port", "43407abc"), 0600,
       "não é um número de porta"},
  };
  for (const Case& c : cases) {
    app_testing::TempSettings settings(c.text, c.mode);
    TForm1 form(settings.path());
    form.show();
    BoxAnswerer boxes({QMB::Ok});

    click(form);

    ASSERT_EQ(boxes.seen().size(), 1u) << c.name << ": no question before the refusal";
    EXPECT_EQ(boxes.seen()[0].icon, QMB::Critical) << c.name;
    const std::string text = boxes.seen()[0].text.toStdString();
    EXPECT_NE(text.find(settings.path()), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(form.Origem.Connected()) << c.name;
    EXPECT_FALSE(form.lastOutcome().has_value()) << c.name;
    expectIdle(form);
  }
}

TEST_F(Window, ClosingDuringARunStopsBetweenProductsAndCloses) {
  constexpr int kProducts = 6000;  // several batches of the run
  app_testing::insertProducts("central", 1, kProducts);
  TForm1 form(ts::servers().settingsFile);
  form.show();
  BoxAnswerer boxes({QMB::Yes});
  // The operator closes the window once the gauge has moved; the check runs
  // whenever the run lets events through.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (form.Gauge1->progress() > 0 && form.isVisible() && !form.closing()) {
      form.close();
      EXPECT_TRUE(form.isVisible()) << "the window waits for the run";
      EXPECT_TRUE(form.closing());
    }
  });
  closer.start(0);

  // The click comes from the program's event loop, which ends when the last
  // window closes: the program exits once the run has stopped.
  QApplication::setQuitOnLastWindowClosed(true);
  QTimer::singleShot(0, &form, [&] {
    click(form);
    if (form.isVisible()) QCoreApplication::exit(1);  // the close was lost
  });
  const int exitCode = QApplication::exec();
  QApplication::setQuitOnLastWindowClosed(false);

  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(form.lastOutcome(), replication::Outcome::Interrupted);
  EXPECT_FALSE(form.isVisible()) << "closed once the run stopped";
  EXPECT_EQ(boxes.seen().size(), 1u);

  // Whole products only: the branch holds the first k central rows exactly.
  const auto central = app_testing::products("central");
  const auto branch = app_testing::products("juazeiro");
  EXPECT_GT(branch.size(), 0u);
  EXPECT_LT(branch.size(), std::size_t{kProducts});
  EXPECT_EQ(branch, std::vector<std::string>(central.begin(), central.begin() + branch.size()));
}

// The window clicked while a headless run writes the branch (the nightly
// timer): its run is refused with the warning naming that run and writes
// nothing, the window stays idle; the other run ends with every product once.
TEST_F(Window, ClickWhileAnotherRunWritesTheBranchIsRefused) {
  app_testing::insertProducts("central", 1, 20000);
  const auto hold = app_testing::holdInsertOf(15000);
  QProcess headless;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("REPLICADOR_CONFIG");
  headless.setProcessEnvironment(env);
  headless.start(QStringLiteral(REPLICADOR_EXE),
                 {"--run", "--config", QString::fromStdString(ts::servers().settingsFile)});
  ASSERT_TRUE(app_testing::insertHeld()) << headless.readAllStandardError().toStdString();

  TForm1 form(ts::servers().settingsFile);
  form.show();
  {
    BoxAnswerer boxes({QMB::Yes, QMB::Ok});
    click(form);
    ASSERT_EQ(boxes.seen().size(), 2u);
    EXPECT_EQ(boxes.seen()[1].icon, QMB::Warning);
    EXPECT_EQ(boxes.seen()[1].title, "Atenção");
    EXPECT_TRUE(
        boxes.seen()[1].text.startsWith("A Filial Juazeiro já está sendo atualizada por outra execução (sessão "))
        << boxes.seen()[1].text.toStdString();
  }
  EXPECT_EQ(form.lastOutcome(), replication::Outcome::Aborted);
  expectIdle(form);
  app_testing::letGo(*hold);
  ASSERT_TRUE(headless.waitForFinished(120000));
  EXPECT_EQ(headless.exitCode(), 0) << headless.readAllStandardError().toStdString();
  EXPECT_EQ(ts::rows("juazeiro", "select count(*), count(distinct codprod) from cadprod"),
            std::vector<std::string>{"20000|20000"});
}

}  // namespace
