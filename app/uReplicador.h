#pragma once

#include <QStringList>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/progress_rate.h"
#include "app/window.h"
#include "db/endpoints.h"
#include "replication/run.h"
#include "replication/run_window.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QPushButton;
class Gauge;

// The main window "REPLICADOR MARIVEL": the button that starts a run, the
// branch check box, the status line and the gauge, and the two endpoints the
// run works on. Owns its controls (Qt parent) and its endpoints (members);
// nothing connects until the button is clicked. The run talks to the window
// through replication::RunWindow.
// Qt's own words in its dialogs (Yes, No, Show Details...) in Portuguese,
// whatever the desktop's language: installed on the application.
void installPortugueseQtTexts();

// A branch's box: its name whole, or elided with the whole name as a tool tip.
void setBranchBoxText(QCheckBox* box, const QString& name);

class TForm1 : public QWidget, public replication::RunWindow {
  Q_OBJECT

 public:
  // `settingsFile`: the option file with the groups [central] and [juazeiro].
  explicit TForm1(const std::string& settingsFile, QWidget* parent = nullptr);
  ~TForm1() override;

  // Controls and endpoints, in the order of the form's design. High DPI: Qt 6
  // scales this pixel layout per monitor (device-independent pixels).
  QPushButton* btnAtualizar;
  db::Endpoints endpoints;
  db::Connection& Origem = endpoints.Origem;
  db::Query& qryProduto = endpoints.qryProduto;
  db::Connection& Juazeiro = endpoints.Juazeiro;
  db::Query& qryJuazeiro = endpoints.qryJuazeiro;
  QCheckBox* cbJuazeiro;
  Gauge* Gauge1;
  QLabel* lblStatus;
  // The last run's summary, a line per branch, in the empty middle area;
  // blank until a run ends.
  QLabel* lblResumo;
  // The further branches of the settings file ([filial-*]), each with its
  // ticked box beside or below JUAZEIRO and endpoints of its own.
  std::vector<QCheckBox*> cbFiliais;
  std::vector<std::unique_ptr<db::Endpoints>> filiais;

  // The button's click: refuses an unsafe settings file (checked here, at
  // every click, not at start, so fixing the file needs no restart), then runs
  // the replication. A failure ends in an error box with its message and leaves
  // the controls disabled; a close asked for during the run closes the window
  // once the run has stopped.
  void btnAtualizarClick();

  // The last run's summary, as the run gave it.
  const std::vector<replication::BranchSummary>& lastSummary() const { return lastSummary_; }
  // The summary's lines as text, without their marks.
  const QStringList& summaryLines() const { return summaryLines_; }

  // How the last click's run ended; empty when it failed or did not start.
  std::optional<replication::Outcome> lastOutcome() const { return lastOutcome_; }

  // replication::RunWindow
  bool ask(const std::string& text, const std::string& caption) override;
  void warn(const std::string& text, const std::string& caption) override;
  void connectionFailed(const std::string& reason) override;
  void setStatus(const std::string& text) override;
  void setGaugeMax(int value) override;
  void setGaugeMin(int value) override;
  void setGaugeProgress(int value) override;
  void runBegins() override;
  void comparing(std::optional<double> lastSeconds, int products) override;
  void failedBeforeBranches(std::chrono::system_clock::time_point start, const std::string& why) override;
  void runRefused() override;
  void setControlsEnabled(bool enabled) override;
  bool branchTicked() override;
  std::vector<db::Endpoints*> otherBranches() override;
  void processEvents() override;
  bool closing() override { return closeRequested_; }
  void summary(const std::vector<replication::BranchSummary>& branches) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::string settingsFile_;
  bool running_ = false;
  bool closeRequested_ = false;
  bool placed_ = false;
  std::optional<replication::Outcome> lastOutcome_;
  // What the window showed before the click, shown again when the click
  // ends as refused (No, a connection that did not open).
  struct Shown {
    QString status, summary;
    int gaugeMin = 0, gaugeMax = 100, gaugeProgress = 0;
  };
  Shown before_;
  QStringList summaryLines_, linesBefore_;
  std::vector<replication::BranchSummary> lastSummary_;
  std::string runId_;  // of the run under way, taken at its start
  void remember();
  void showAgain();
  ProgressRate rate_;
  ComparisonEstimate compare_;
  std::string reason_;  // why the last connection failed, for the next warning's details
};
