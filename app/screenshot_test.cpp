// The window after a run on a real X server, saved where REPLICADOR_SCREENSHOT says.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <string>
#include <vector>

#include "app/gauge.h"
#include "app/test_helpers.h"
#include "app/test_products.h"
#include "app/test_settings.h"
#include "app/uReplicador.h"
#include "bench/proxy.h"
#include "testing/test_servers.h"

namespace {

QImage save(QWidget& form, const QString& path) {
  QCoreApplication::processEvents();
  const QImage shot = form.grab().toImage();
  EXPECT_TRUE(shot.save(path, "PNG")) << path.toStdString();
  std::cout << "screenshot: " << path.toStdString() << " (" << shot.width() << "x" << shot.height() << ")\n";
  return shot;
}

TEST(Screenshot, WindowAfterARun) {
  const QString path = qEnvironmentVariable("REPLICADOR_SCREENSHOT");
  ASSERT_FALSE(path.isEmpty()) << "REPLICADOR_SCREENSHOT names the PNG to write";
  app_testing::testApp();
  testing_support::recreateCadprod();
  app_testing::insertProducts("central", 1, 250);
  app_testing::insertProducts("juazeiro", 1, 20, 3.5);

  TForm1 form(testing_support::servers().settingsFile);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QDir().mkpath(QFileInfo(path).absolutePath());
  save(form, QString(path).replace(".png", "-antes.png"));
  app_testing::BoxAnswerer boxes({QMessageBox::Yes, QMessageBox::No});
  QTest::mouseClick(form.btnAtualizar, Qt::LeftButton);
  ASSERT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  QCoreApplication::processEvents();
  const QImage shot = save(form, path);
  std::cout << "platform " << QGuiApplication::platformName().toStdString() << "\n";

  // No: not a pixel changes.
  QTest::mouseClick(form.btnAtualizar, Qt::LeftButton);
  ASSERT_EQ(boxes.seen().size(), 2u);
  QCoreApplication::processEvents();
  const QImage afterNo = save(form, QString(path).replace(".png", "-nao.png"));
  EXPECT_EQ(afterNo, shot) << "the window changed after No";
}

// A long run over a slow link: while products move, the free area shows
// the rate and the time left. The two lanes commit their batches in pairs,
// the gauge moving at each pair's end: three pairs, so that one moves the
// gauge two seconds or more after the first even when a busy machine holds
// the first pair back (with two, the rate showed only if the second pair
// came two seconds after the first).
TEST(Screenshot, WindowDuringALongRunShowsTheRate) {
  const QString path = qEnvironmentVariable("REPLICADOR_SCREENSHOT").replace(".png", "-progresso.png");
  app_testing::testApp();
  namespace ts = testing_support;
  ts::recreateCadprod();
  app_testing::insertProducts("central", 1, 6000);
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(5), 400);
  const std::string real = app_testing::readFile(ts::servers().settingsFile);
  const app_testing::TempSettings slow(
      app_testing::withSetting(real, "juazeiro", "port", std::to_string(proxy.port())));
  TForm1 form(slow.path());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QString seen;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (seen.isEmpty() && form.lblResumo->text().contains("produtos/s; faltam cerca de ")) {
      seen = form.lblResumo->text();
      save(form, path);
    }
  });
  watch.start(50);
  app_testing::BoxAnswerer boxes({QMessageBox::Yes});
  QTest::mouseClick(form.btnAtualizar, Qt::LeftButton);
  EXPECT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_FALSE(seen.isEmpty()) << "no rate shown during the run";
  std::cout << "during the run: " << seen.toStdString() << "\n";
  EXPECT_EQ(app_testing::products("juazeiro").size(), 6000u);
}

// Four branches (further databases on the test branch server, and one that
// does not answer): a real click writes the three that open before any box
// shows; the one box at the end lists the failed one, the summary marks it.
TEST(Screenshot, WindowWithThreeBranchesAfterARun) {
  const QString path = qEnvironmentVariable("REPLICADOR_SCREENSHOT").replace(".png", "-filiais.png");
  ASSERT_FALSE(path.isEmpty());
  app_testing::testApp();
  namespace ts = testing_support;
  ts::recreateCadprod();
  app_testing::insertProducts("central", 1, 300);
  std::string more;
  const std::string real = app_testing::readFile(ts::servers().settingsFile);
  for (const char* name : {"petrolina", "crato"}) {
    const std::string db = ts::database(name);
    ts::exec("juazeiro", "create database " + db);
    ts::exec("juazeiro", "create table " + db + ".cadprod like " + ts::database() + ".cadprod");
    more += std::string("\n[filial-") + name + "]\nhost=127.0.0.1\nport=" + std::to_string(ts::servers().branchPort) +
            "\ndatabase=" + db + "\nuser=root\npassword=" + app_testing::passwordIn(real) + "\n";
  }
  app_testing::ClosedPort closed;
  more += "\n[filial-santa-cruz-do-capibaribe]\nnome=Santa Cruz do Capibaribe\nhost=127.0.0.1\nport=" +
          std::to_string(closed.port()) + "\nuser=root\npassword=" + app_testing::passwordIn(real) + "\n";
  const app_testing::TempSettings settings(real + more);

  TForm1 form(settings.path());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_EQ(form.cbFiliais.size(), 3u);
  EXPECT_EQ(form.cbFiliais[0]->text(), "PETROLINA");
  EXPECT_EQ(form.cbFiliais[1]->text(), "CRATO");
  const QCheckBox* longName = form.cbFiliais[2];
  EXPECT_EQ(longName->toolTip(), "SANTA CRUZ DO CAPIBARIBE") << "the whole name, as a tool tip";
  EXPECT_TRUE(longName->text().endsWith(QChar(0x2026))) << longName->text().toStdString();
  EXPECT_LE(longName->fontMetrics().horizontalAdvance(longName->text()), longName->width());
  // What the three good branches held when the one box came, before it was answered.
  std::vector<std::string> atTheBox;
  app_testing::BoxAnswerer boxes({QMessageBox::Yes, QMessageBox::Ok}, [&](int n) {
    if (n != 1) return;
    atTheBox.push_back(ts::rows("juazeiro", "select count(*) from cadprod").at(0));
    for (const char* name : {"petrolina", "crato"})
      atTheBox.push_back(ts::rows("juazeiro", "select count(*) from " + ts::database(name) + ".cadprod").at(0));
  });
  QTest::mouseClick(form.btnAtualizar, Qt::LeftButton);
  ASSERT_EQ(boxes.seen().size(), 2u) << "the question and one box at the end";
  EXPECT_EQ(boxes.seen()[1].icon, QMessageBox::Warning);
  EXPECT_TRUE(boxes.seen()[1].text.contains("Não foi possível conectar na Filial Santa Cruz do Capibaribe"))
      << boxes.seen()[1].text.toStdString();
  EXPECT_EQ(atTheBox, (std::vector<std::string>{"300", "300", "300"})) << "written without any key press";
  EXPECT_EQ(form.lblStatus->text(), "CONCLUÍDO EM 3 DE 4 FILIAIS");
  EXPECT_TRUE(form.btnAtualizar->isEnabled());
  const QStringList lines = form.summaryLines();
  ASSERT_EQ(lines.size(), 4);
  EXPECT_TRUE(lines[0].startsWith("Filial Juazeiro: concluído em ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("Filial Petrolina: concluído em ")) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].contains("300 inseridos")) << lines[2].toStdString();
  EXPECT_TRUE(lines[3].startsWith("Filial Santa Cruz do Capibaribe: não conectou")) << lines[3].toStdString();
  EXPECT_EQ(form.lblResumo->text().count("#c00000"), 1) << "one red mark";
  EXPECT_EQ(form.lblResumo->text().count("#1a7f37"), 3) << "three green ones";
  save(form, path);
}

}  // namespace
