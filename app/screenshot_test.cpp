// The window after a run on a real X server, saved where REPLICADOR_SCREENSHOT says.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTest>

#include "app/gauge.h"
#include "app/test_helpers.h"
#include "app/test_products.h"
#include "app/test_settings.h"
#include "app/uReplicador.h"
#include "testing/test_servers.h"

namespace {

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
  app_testing::BoxAnswerer boxes({QMessageBox::Yes});
  QTest::mouseClick(form.btnAtualizar, Qt::LeftButton);
  ASSERT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  QCoreApplication::processEvents();

  QDir().mkpath(QFileInfo(path).absolutePath());
  const QImage shot = form.grab().toImage();
  ASSERT_TRUE(shot.save(path, "PNG")) << path.toStdString();
  std::cout << "screenshot: " << path.toStdString() << " (" << shot.width() << "x" << shot.height() << ", platform "
            << QGuiApplication::platformName().toStdString() << ")\n";
}

// Three branches (further databases on the test branch server): a real click
// writes them all and the window shows a summary line for each.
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
  const app_testing::TempSettings settings(real + more);

  TForm1 form(settings.path());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_EQ(form.cbFiliais.size(), 2u);
  EXPECT_EQ(form.cbFiliais[0]->text(), "PETROLINA");
  EXPECT_EQ(form.cbFiliais[1]->text(), "CRATO");
  app_testing::BoxAnswerer boxes({QMessageBox::Yes});
  QTest::mouseClick(form.btnAtualizar, Qt::LeftButton);
  EXPECT_EQ(boxes.seen().size(), 1u) << "the question only";
  ASSERT_EQ(form.lblStatus->text(), "CONCLUÍDO COM SUCESSO...");
  const QStringList lines = form.summaryLines();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith("Filial Juazeiro: concluído em ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("Filial Petrolina: concluído em ")) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].contains("300 inseridos")) << lines[2].toStdString();
  for (const char* name : {"petrolina", "crato"})
    EXPECT_EQ(ts::rows("juazeiro", "select count(*) from " + ts::database(name) + ".cadprod").at(0), "300");
  QCoreApplication::processEvents();

  const QImage shot = form.grab().toImage();
  ASSERT_TRUE(shot.save(path, "PNG")) << path.toStdString();
  std::cout << "screenshot: " << path.toStdString() << " (" << shot.width() << "x" << shot.height() << ")\n";
}

}  // namespace
