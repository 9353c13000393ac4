#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <fstream>

#include "app/gauge.h"
#include "app/test_helpers.h"
#include "app/uReplicador.h"
#include "testing/scratch_dir.h"

namespace {

const QColor kNavy(0, 0, 128);

// The window as it opens, with both servers unreachable: a settings file that
// does not even exist.
class Layout : public ::testing::Test {
 protected:
  Layout() { form.show(); }
  QApplication& app = app_testing::testApp();
  TForm1 form{"/nonexistent/replicador.cnf"};
};

TEST_F(Layout, WindowSettings) {
  EXPECT_EQ(form.windowTitle(), "REPLICADOR MARIVEL");
  EXPECT_EQ(form.size(), QSize(589, 202));
  EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the border is fixed";
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
  EXPECT_TRUE(form.autoFillBackground());
  EXPECT_EQ(form.font().family(), "Tahoma");
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.font().styleHint(), QFont::SansSerif);
  EXPECT_FALSE(form.font().bold());

  const QRect desktop = form.screen()->availableGeometry();
  EXPECT_LE((form.frameGeometry().center() - desktop.center()).manhattanLength(), 1) << "centred on the desktop";
}

TEST_F(Layout, ControlsStandWhereTheDesignPutsThem) {
  struct Case {
    const char* name;
    QWidget* widget;
    QRect geometry;
  };
  const Case cases[] = {
      {"btnAtualizar", form.btnAtualizar, QRect(11, 8, 75, 25)},
      {"cbJuazeiro", form.cbJuazeiro, QRect(351, 12, 97, 17)},
      {"lblStatus", form.lblStatus, QRect(0, 168, 589, 13)},
      {"Gauge1", form.Gauge1, QRect(0, 181, 589, 21)},
      // Blank until a run ends: the window looks as designed before.
      {"lblResumo", form.lblResumo, QRect(11, 44, 567, 116)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.widget->geometry(), c.geometry) << c.name;
    EXPECT_EQ(c.widget->parentWidget(), &form) << c.name;
    EXPECT_TRUE(c.widget->isVisible()) << c.name;
  }
  EXPECT_EQ(form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 5) << "no other controls";
  EXPECT_TRUE(form.lblResumo->text().isEmpty());
}

TEST_F(Layout, StartState) {
  EXPECT_EQ(form.btnAtualizar->text(), "Atualizar");
  EXPECT_TRUE(form.btnAtualizar->isEnabled());
  EXPECT_EQ(form.cbJuazeiro->text(), "JUAZEIRO");
  EXPECT_TRUE(form.cbJuazeiro->isChecked());
  EXPECT_TRUE(form.cbJuazeiro->isEnabled());
  EXPECT_EQ(form.lblStatus->text(), "");
  EXPECT_EQ(form.Gauge1->minValue(), 0);
  EXPECT_EQ(form.Gauge1->maxValue(), 100);
  EXPECT_EQ(form.Gauge1->progress(), 0);
  EXPECT_EQ(form.btnAtualizar->nextInFocusChain(), form.cbJuazeiro) << "tab order";

  EXPECT_FALSE(form.Origem.Connected());
  EXPECT_FALSE(form.Juazeiro.Connected());
  EXPECT_FALSE(form.qryProduto.Active());
  EXPECT_EQ(form.qryProduto.SQL.Text(), "select * from cadprod");
  EXPECT_EQ(form.Origem.label(), "Central");
  EXPECT_EQ(form.Juazeiro.label(), "Filial Juazeiro");
  EXPECT_EQ(form.Origem.group(), "central");
  EXPECT_EQ(form.Juazeiro.group(), "juazeiro");
}

TEST_F(Layout, StatusLineAndGaugeAreBoldNavy) {
  EXPECT_TRUE(form.lblStatus->font().bold());
  EXPECT_EQ(form.lblStatus->font().pixelSize(), 11);
  EXPECT_EQ(form.lblStatus->palette().color(QPalette::WindowText), kNavy);
  EXPECT_EQ(form.Gauge1->foreColor(), kNavy);
}

TEST_F(Layout, WindowInterfaceDrivesTheControls) {
  replication::RunWindow& w = form;
  w.setStatus("PRODUTOS 7 de 250");
  w.setGaugeMax(250);
  w.setGaugeMin(0);
  w.setGaugeProgress(7);
  w.setControlsEnabled(false);
  EXPECT_EQ(form.lblStatus->text(), "PRODUTOS 7 de 250");
  EXPECT_EQ(form.Gauge1->percentDone(), 2);
  EXPECT_FALSE(form.btnAtualizar->isEnabled());
  EXPECT_FALSE(form.cbJuazeiro->isEnabled());

  form.cbJuazeiro->setChecked(false);
  EXPECT_FALSE(w.branchTicked());
  EXPECT_FALSE(w.closing());
}

TEST_F(Layout, ClosingWhileIdleCloses) {
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.isVisible());
}

// Further branches in the settings file: a ticked box each, beside and below
// JUAZEIRO, none overlapping; the window grows only when they do not fit.
TEST(LayoutWithBranches, BoxesFillTheEmptyAreaAndTheWindowGrowsOnlyWhenNeeded) {
  QApplication& app = app_testing::testApp();
  (void)app;
  struct Case {
    int further;
    QSize size;
  };
  const testing_support::ScratchDir dir("replicador-filiais");
  for (const Case c : {Case{2, QSize(589, 202)}, Case{7, QSize(589, 374)}}) {
    const std::string path = (dir.path() / ("filiais-" + std::to_string(c.further) + ".cnf")).string();
    {
      std::ofstream out(path);
      out << "[central]\nhost=127.0.0.1\n[juazeiro]\nhost=127.0.0.1\n";
      for (int i = 0; i < c.further; ++i) out << "[filial-loja" << i << "]\nhost=127.0.0.1\n";
    }
    TForm1 form(path);
    form.show();
    SCOPED_TRACE(c.further);
    EXPECT_EQ(form.size(), c.size);
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the border stays fixed";
    ASSERT_EQ(form.cbFiliais.size(), static_cast<std::size_t>(c.further));
    EXPECT_EQ(form.cbFiliais[0]->text(), "LOJA0");
    EXPECT_EQ(form.cbFiliais[0]->geometry(), QRect(460, 12, 97, 17)) << "beside JUAZEIRO";
    EXPECT_EQ(form.cbFiliais[1]->geometry(), QRect(351, 34, 97, 17)) << "below it";
    std::vector<QWidget*> all{form.btnAtualizar, form.cbJuazeiro, form.lblResumo, form.lblStatus, form.Gauge1};
    for (QCheckBox* box : form.cbFiliais) {
      EXPECT_TRUE(box->isChecked());
      EXPECT_TRUE(box->isVisible());
      all.push_back(box);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(form.rect().contains(all[i]->geometry())) << i;
      for (std::size_t j = i + 1; j < all.size(); ++j)
        EXPECT_FALSE(all[i]->geometry().intersects(all[j]->geometry())) << i << " and " << j;
    }
    EXPECT_GE(form.lblResumo->height(), 28 * (c.further + 1)) << "a line for each branch, wrapped once";
    EXPECT_EQ(form.Gauge1->geometry().bottom(), form.height() - 1);
    form.setControlsEnabled(false);
    for (QCheckBox* box : form.cbFiliais) EXPECT_FALSE(box->isEnabled());
    EXPECT_EQ(form.otherBranches().size(), static_cast<std::size_t>(c.further));
    form.cbFiliais[0]->setChecked(false);
    EXPECT_EQ(form.otherBranches().size(), static_cast<std::size_t>(c.further - 1));
  }
}

}  // namespace
