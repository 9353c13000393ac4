#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/options.h"
#include "app/progress_rate.h"
#include "db/connection.h"
#include "db/endpoints.h"
#include "replication/run_window.h"

// The run's window for --run: no question (running is the answer Yes), the
// branch ticked unless --no-branch, status on `out`, warnings and connection
// failures on `err`. Status lines are held back to a few a second; the first
// is always printed, and finish() prints the last one. On a terminal the
// status is one line redrawn in place.
class HeadlessRun : public replication::RunWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStatusInterval{250};

  // How much it says on `out`: the statuses, the progress and the summary;
  // the summary only; or nothing (one JSON object is printed at the end by
  // whoever runs it, from summaries()).
  enum class Speech { Normal, Quiet, Json };
  static constexpr std::chrono::seconds kRateInterval{5};

  HeadlessRun(std::ostream& out, std::ostream& err, bool branch, bool terminal,
              std::function<Clock::time_point()> now = Clock::now, Speech speech = Speech::Normal);

  bool ask(const std::string& text, const std::string& caption) override;
  void warn(const std::string& text, const std::string& caption) override;
  void connectionFailed(const std::string& reason) override;
  void setStatus(const std::string& text) override;
  // The products' rate and the time left ride on a product status, every
  // kRateInterval or so (a terminal's redrawn line, always).
  void setGaugeMax(int value) override;
  void setGaugeMin(int) override {}
  void setGaugeProgress(int value) override;
  void runBegins() override;
  void setControlsEnabled(bool) override {}
  bool branchTicked() override { return branch_; }
  std::vector<db::Endpoints*> otherBranches() override { return others_; }
  void setOtherBranches(std::vector<db::Endpoints*> others) { others_ = std::move(others); }
  // While a comparison goes, its estimate rides on its status every
  // kRateInterval or so.
  void processEvents() override;
  void comparing(std::optional<double> lastSeconds, int products) override;
  // The history's line for a run without branches (historyPath, as summary).
  void failedBeforeBranches(std::chrono::system_clock::time_point start, const std::string& why) override;
  // True once Ctrl-C or SIGTERM arrived (platform::installStopHandlers).
  bool closing() override;
  // After the last status: a line per branch on `out`, appended to the run
  // history (`historyPath`, empty for none); a plain-text warning on `err`.
  void summary(const std::vector<replication::BranchSummary>& branches) override;
  void setHistoryPath(std::string path) { historyPath_ = std::move(path); }
  const std::string& runId() const { return runId_; }
  // What the run summarized (empty when it ended before any branch), and
  // what it said on `err`, for whoever reports the run elsewhere.
  const std::vector<replication::BranchSummary>& summaries() const { return summaries_; }
  const std::string& said() const { return said_; }
  void say(const std::string& line);
  // The process ends after the run, and its connections with it.
  bool keepsConnections() override { return false; }

  // Prints a status that was held back and ends a redrawn line.
  void finish();

 private:
  void print(const std::string& text);
  void endLine();

  std::ostream& out_;
  std::ostream& err_;
  bool branch_;
  bool terminal_;
  std::function<Clock::time_point()> now_;
  std::string pending_;
  bool hasPending_ = false;
  bool printedAny_ = false;
  bool lineOpen_ = false;
  Clock::time_point lastPrint_{};
  std::string historyPath_;
  std::vector<db::Endpoints*> others_;
  Speech speech_;
  ProgressRate rate_;
  ComparisonEstimate compare_;
  Clock::time_point rateShown_{};
  std::string status_;  // the last status given
  std::string runId_ = newRunId();
  std::vector<replication::BranchSummary> summaries_;
  std::string said_;
};

// For standard error, when a branch on another machine was reached in plain
// text: what travelled readable and how to turn TLS on; empty otherwise.
std::string plainTextWarning(const std::string& label, const std::string& group, const db::Connection::Link& link);

// The whole --run: checks the settings file, opens the endpoints through the
// run and reports, every run leaving history lines. Returns the process exit
// status (0 only when the run is done). `report`, when given, gets what a
// failed run said on `err` and its summary, for the system's log.
int runHeadless(const Options& options, std::ostream& out, std::ostream& err, bool terminal,
                std::string* report = nullptr);

// The --json object: the run and, per branch, its result, counts, bytes,
// seconds, reconnections, TLS and failure.
std::string runJson(const std::string& runId, std::chrono::system_clock::time_point start, int status,
                    const std::vector<replication::BranchSummary>& branches, const std::string& failure);

// The whole --preview: the chosen branches compared with the centre, nothing
// written; per branch its counts and up to 50 products (all with --all).
// Returns 0 when every branch is up to date, 3 when something would be
// written, 1 when a server did not open or failed, 2 for refused settings.
int runPreview(const Options& options, std::ostream& out, std::ostream& err);
