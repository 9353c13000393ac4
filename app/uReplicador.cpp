#include "app/uReplicador.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>
#include <exception>
#include <iostream>

#include "app/form_layout.h"
#include "app/gauge.h"
#include "app/history.h"
#include "db/branches.h"
#include "db/error.h"
#include "db/settings.h"

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Tahoma 8 pt at 96 dpi is an 11-pixel em. A pixel size keeps the text in step
// with the fixed pixel layout; Qt scales both by the screen's device pixel
// ratio, per monitor.
QFont formFont() {
  QFont font(QStringLiteral("Tahoma"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

}  // namespace

TForm1::TForm1(const std::string& settingsFile, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      btnAtualizar(new QPushButton(QStringLiteral("Atualizar"), this)),
      endpoints(settingsFile),
      cbJuazeiro(new QCheckBox(QStringLiteral("JUAZEIRO"), this)),
      Gauge1(new Gauge(this)),
      lblStatus(new QLabel(this)),
      lblResumo(new QLabel(this)),
      settingsFile_(settingsFile) {
  setWindowTitle(QStringLiteral("REPLICADOR MARIVEL"));
  setFixedSize(589, 202);
  setFont(formFont());
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);

  btnAtualizar->setGeometry(11, 8, 75, 25);
  cbJuazeiro->setGeometry(351, 12, 97, 17);
  cbJuazeiro->setChecked(true);
  setTabOrder(btnAtualizar, cbJuazeiro);

  QFont bold = font();
  bold.setBold(true);
  lblStatus->setFont(bold);
  QPalette navy = lblStatus->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  lblStatus->setPalette(navy);
  lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblStatus->setGeometry(0, 168, width(), 13);

  const std::vector<db::Branch> further = [&] {
    std::vector<db::Branch> v;
    for (const db::Branch& b : db::branchesIn(settingsFile))
      if (b.group != "juazeiro") v.push_back(b);
    return v;
  }();
  const FormLayout layout = formLayout(further.size());
  for (std::size_t i = 0; i < further.size(); ++i) {
    auto* box = new QCheckBox(qs(db::upper(further[i].name)), this);
    const FormRect& r = layout.boxes[i];
    box->setGeometry(r.x, r.y, r.w, r.h);
    box->setChecked(true);
    setTabOrder(cbFiliais.empty() ? static_cast<QWidget*>(cbJuazeiro) : cbFiliais.back(), box);
    cbFiliais.push_back(box);
    filiais.push_back(std::make_unique<db::Endpoints>(settingsFile, further[i]));
  }
  if (layout.height != height()) {
    setFixedSize(589, layout.height);
    lblStatus->move(0, layout.statusTop);
  }
  lblResumo->setGeometry(layout.summary.x, layout.summary.y, layout.summary.w, layout.summary.h);
  lblResumo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblResumo->setWordWrap(true);
  lblResumo->setTextInteractionFlags(Qt::TextSelectableByMouse);

  Gauge1->setForeColor(QColor(0, 0, 128));
  Gauge1->setGeometry(0, height() - 21, width(), 21);

  connect(btnAtualizar, &QPushButton::clicked, this, &TForm1::btnAtualizarClick);
}

TForm1::~TForm1() = default;

void TForm1::btnAtualizarClick() {
  if (running_) return;
  lastOutcome_.reset();
  try {
    checkTickedSettings(settingsFile_, *this);
  } catch (const std::exception& e) {
    QMessageBox::critical(this, QString::fromLatin1(kAppName), qs(e.what()));
    return;
  }

  running_ = true;
  lblResumo->clear();
  try {
    lastOutcome_ = replication::btnAtualizarClick(endpoints, *this);
  } catch (const std::exception& e) {
    setControlsEnabled(false);
    QMessageBox::critical(this, QString::fromLatin1(kAppName), qs(e.what()));
  } catch (...) {
    setControlsEnabled(false);
    QMessageBox::critical(this, QString::fromLatin1(kAppName), QStringLiteral("Falha desconhecida"));
  }
  running_ = false;
  if (closeRequested_) close();
}

bool TForm1::ask(const std::string& text, const std::string& caption) {
  return QMessageBox::question(this, qs(caption), qs(text), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

void TForm1::warn(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::Warning, qs(caption), qs(text), QMessageBox::Ok, this);
  // The fixed text stays as it is; why, for whoever opens the details.
  if (!reason_.empty()) box.setDetailedText(qs(reason_));
  reason_.clear();
  box.exec();
}

void TForm1::connectionFailed(const std::string& reason) {
  std::cerr << reason << std::endl;
  reason_ = reason;
}

void TForm1::summary(const std::vector<replication::BranchSummary>& branches) {
  QStringList lines;
  for (const auto& b : branches) lines << qs(replication::summaryLine(b));
  lblResumo->setText(lines.join(QLatin1Char('\n')));
  if (const std::string why = appendHistory(historyPath(), branches); !why.empty()) std::cerr << why << std::endl;
}

void TForm1::setStatus(const std::string& text) { lblStatus->setText(qs(text)); }
void TForm1::setGaugeMax(int value) { Gauge1->setMaxValue(value); }
void TForm1::setGaugeMin(int value) { Gauge1->setMinValue(value); }
void TForm1::setGaugeProgress(int value) { Gauge1->setProgress(value); }

void TForm1::setControlsEnabled(bool enabled) {
  btnAtualizar->setEnabled(enabled);
  cbJuazeiro->setEnabled(enabled);
  for (QCheckBox* box : cbFiliais) box->setEnabled(enabled);
}

bool TForm1::branchTicked() { return cbJuazeiro->isChecked(); }

std::vector<db::Endpoints*> TForm1::otherBranches() {
  std::vector<db::Endpoints*> ticked;
  for (std::size_t i = 0; i < cbFiliais.size(); ++i)
    if (cbFiliais[i]->isChecked()) ticked.push_back(filiais[i].get());
  return ticked;
}

void TForm1::processEvents() { QCoreApplication::processEvents(); }

void TForm1::closeEvent(QCloseEvent* event) {
  // Closing under a working run would destroy the endpoints it is using: ask
  // the run to stop between products, and close once it has returned.
  if (running_) {
    closeRequested_ = true;
    event->ignore();
    return;
  }
  event->accept();
}

void TForm1::showEvent(QShowEvent* event) {
  // Centred on the desktop when first shown, frame included, as the frame is
  // known only by then.
  if (!placed_) {
    placed_ = true;
    if (const QScreen* s = screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(s->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  QWidget::showEvent(event);
}
