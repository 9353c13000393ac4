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
#include <QStyle>
#include <QStyleOptionButton>
#include <QTranslator>
#include <algorithm>
#include <cstring>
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

// Qt's words that its dialogs and the selectable summary show.
class PortugueseQtTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char* disambiguation, int n) const override {
    (void)disambiguation;
    (void)n;
    struct Text {
      const char* context;
      const char* source;
      const char* text;
    };
    static const Text kTexts[] = {
        {"QPlatformTheme", "&Yes", "&Sim"},
        {"QPlatformTheme", "&No", "&Não"},
        {"QPlatformTheme", "Yes to &All", "Sim para &todos"},
        {"QPlatformTheme", "N&o to All", "Nã&o para todos"},
        {"QPlatformTheme", "OK", "OK"},
        {"QPlatformTheme", "Cancel", "Cancelar"},
        {"QPlatformTheme", "Close", "Fechar"},
        {"QGnomeTheme", "&OK", "&OK"},
        {"QGnomeTheme", "&Cancel", "&Cancelar"},
        {"QGnomeTheme", "&Close", "&Fechar"},
        {"QMessageBox", "Show Details...", "Mostrar detalhes..."},
        {"QMessageBox", "Hide Details...", "Ocultar detalhes..."},
        {"QWidgetTextControl", "&Copy", "&Copiar"},
        {"QWidgetTextControl", "Copy &Link Location", "Copiar &endereço do link"},
        {"QWidgetTextControl", "Select All", "Selecionar tudo"},
    };
    for (const Text& t : kTexts)
      if (std::strcmp(context, t.context) == 0 && std::strcmp(source, t.source) == 0) return QString::fromUtf8(t.text);
    return {};
  }
};

// A mark and a colour for each result, so that the summary shows at a glance
// which branch did not end well.
QString resultMark(replication::BranchSummary::Result r) {
  using R = replication::BranchSummary::Result;
  switch (r) {
    case R::Done: return QStringLiteral("<span style=\"color:#1a7f37\">&#x2714;</span>");
    case R::Interrupted: return QStringLiteral("<span style=\"color:#b35900\">&#x25A0;</span>");
    case R::Failed:
    case R::NotConnected: break;
  }
  return QStringLiteral("<span style=\"color:#c00000\">&#x2716;</span>");
}

}  // namespace

void installPortugueseQtTexts() {
  static PortugueseQtTexts* texts = nullptr;
  if (texts || !QCoreApplication::instance()) return;
  texts = new PortugueseQtTexts(QCoreApplication::instance());
  QCoreApplication::installTranslator(texts);
}

void setBranchBoxText(QCheckBox* box, const QString& name) {
  QStyleOptionButton option;
  option.initFrom(box);
  const QStyle* style = box->style();
  const int room = box->width() - style->pixelMetric(QStyle::PM_IndicatorWidth, &option, box) -
                   style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, box) - 2;
  const QString shown = box->fontMetrics().elidedText(name, Qt::ElideRight, room);
  box->setText(shown);
  box->setToolTip(shown == name ? QString() : name);
}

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
    auto* box = new QCheckBox(this);
    const FormRect& r = layout.boxes[i];
    box->setGeometry(r.x, r.y, r.w, r.h);
    setBranchBoxText(box, qs(db::upper(further[i].name)));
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
  lblResumo->setTextFormat(Qt::RichText);
  lblResumo->setTextInteractionFlags(Qt::TextSelectableByMouse);

  Gauge1->setForeColor(QColor(0, 0, 128));
  Gauge1->setGeometry(0, height() - 21, width(), 21);

  connect(btnAtualizar, &QPushButton::clicked, this, &TForm1::btnAtualizarClick);
}

TForm1::~TForm1() = default;

void TForm1::btnAtualizarClick() {
  if (running_) return;
  lastOutcome_.reset();
  remember();
  // From the click on: what is ticked now is what the run writes.
  setControlsEnabled(false);
  try {
    checkTickedSettings(settingsFile_, *this);
  } catch (const std::exception& e) {
    QMessageBox::critical(this, QString::fromLatin1(kAppName), qs(e.what()));
    showAgain();
    return;
  }

  running_ = true;
  try {
    lastOutcome_ = replication::btnAtualizarClick(endpoints, *this);
    // No, or refused before anything: as before the click.
    if (lastOutcome_ == replication::Outcome::Aborted) showAgain();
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

void TForm1::remember() {
  before_ = {lblStatus->text(), lblResumo->text(), Gauge1->minValue(), Gauge1->maxValue(), Gauge1->progress()};
  linesBefore_ = summaryLines_;
}

void TForm1::showAgain() {
  lblStatus->setText(before_.status);
  lblResumo->setText(before_.summary);
  summaryLines_ = linesBefore_;
  Gauge1->setMinValue(before_.gaugeMin);
  Gauge1->setMaxValue(before_.gaugeMax);
  Gauge1->setProgress(before_.gaugeProgress);
  setControlsEnabled(true);
}

void TForm1::runBegins() {
  runId_ = newRunId();  // the click's time, as the headless run's id
  lblResumo->clear();
  summaryLines_.clear();
  Gauge1->setProgress(Gauge1->minValue());
  setStatus(std::string(replication::kConectando));
  rate_.restart(Gauge1->maxValue(), ProgressRate::Clock::now());
}

void TForm1::runRefused() { showAgain(); }

void TForm1::failedBeforeBranches(std::chrono::system_clock::time_point start, const std::string& why) {
  if (const std::string no = appendRunFailure(historyPath(), start, why, runId_); !no.empty())
    std::cerr << no << std::endl;
}

void TForm1::comparing(std::optional<double> lastSeconds, int products) {
  compare_.begin(lastSeconds, products, ProgressRate::Clock::now());
}

void TForm1::summary(const std::vector<replication::BranchSummary>& branches) {
  lastSummary_ = branches;
  compare_.end();
  QStringList lines;
  summaryLines_.clear();
  for (const auto& b : branches) summaryLines_ << qs(replication::summaryLine(b));
  for (const auto& b : branches)
    lines << resultMark(b.result) + QStringLiteral("&nbsp;") + qs(replication::summaryLine(b)).toHtmlEscaped();
  lblResumo->setText(lines.join(QStringLiteral("<br>")));
  if (const std::string why = appendHistory(historyPath(), branches, runId_); !why.empty())
    std::cerr << why << std::endl;
}

void TForm1::setStatus(const std::string& text) { lblStatus->setText(qs(text)); }
void TForm1::setGaugeMax(int value) {
  Gauge1->setMaxValue(value);
  rate_.restart(value, ProgressRate::Clock::now());
}
void TForm1::setGaugeMin(int value) { Gauge1->setMinValue(value); }
void TForm1::setGaugeProgress(int value) {
  Gauge1->setProgress(value);
  compare_.end();
  if (!running_) return;
  // The free area tells the rate and the time left while products move.
  if (!rate_.at(value, ProgressRate::Clock::now())) return;
  const QString rate = qs(rate_.text());
  if (!rate.isEmpty() && rate != lblResumo->text()) lblResumo->setText(rate);
}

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

void TForm1::processEvents() {
  QCoreApplication::processEvents();
  // While the comparison goes, nothing moves: the free area tells about how
  // long it has left.
  if (compare_.going())
    if (const QString text = qs(compare_.text(ProgressRate::Clock::now()));
        !text.isEmpty() && text != lblResumo->text())
      lblResumo->setText(text);
}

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
