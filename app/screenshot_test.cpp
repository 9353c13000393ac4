// The window after a run on a real X server, saved where REPLICADOR_SCREENSHOT says.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTest>

#include "app/gauge.h"
#include "app/test_helpers.h"
#include "app/test_products.h"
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
  std::cout << "screenshot: " << path.toStdString() << " (" << shot.width() << "x" << shot.height()
            << ", platform " << QGuiApplication::platformName().toStdString() << ")\n";
}

}  // namespace
