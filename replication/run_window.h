#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/endpoints.h"
#include "replication/progress.h"
#include "replication/summary.h"

namespace replication {

// What the run needs of the window it reports to. The run never sees a widget:
// the real window, the headless runner and the tests' fake implement this.
class RunWindow {
 public:
  virtual ~RunWindow() = default;

  // Yes/No question (question icon, Yes the default). True when Yes.
  virtual bool ask(const std::string& text, const std::string& caption) = 0;
  // Warning with an OK button.
  virtual void warn(const std::string& text, const std::string& caption) = 0;
  // Why a connection failed (library message, never the password), shown
  // beside the fixed warning: the window may log it, the headless run prints it.
  virtual void connectionFailed(const std::string& reason) { (void)reason; }

  virtual void setStatus(const std::string& text) = 0;
  // A gauge keeps min <= progress <= max: setting the maximum below the
  // progress cuts the progress down to it.
  virtual void setGaugeMax(int value) = 0;
  virtual void setGaugeMin(int value) = 0;
  virtual void setGaugeProgress(int value) = 0;

  // The answer was Yes: the window shows at once that the run is connecting
  // (kConectando, the gauge at 0), remembering what it showed before.
  virtual void runBegins() {}
  // The run ended before writing anything as a refused click does (a
  // connection that did not open, a branch left out alone): the window shows
  // again what it showed before runBegins, its controls enabled.
  virtual void runRefused() {}

  // The run that began at `start` ended before any branch, as `why` says
  // (the central server did not open): no summary follows. For the history.
  virtual void failedBeforeBranches(std::chrono::system_clock::time_point start, const std::string& why) {
    (void)start;
    (void)why;
  }

  // The comparison of a branch alone begins (Progress::comparing).
  virtual void comparing(std::optional<double> lastSeconds, int products) {
    (void)lastSeconds;
    (void)products;
  }

  // Enables or disables the button and the check box together.
  virtual void setControlsEnabled(bool enabled) = 0;
  virtual bool branchTicked() = 0;

  // Lets the window repaint and handle input.
  virtual void processEvents() = 0;
  // True once the operator closed the window: the run stops between products.
  virtual bool closing() { return false; }

  // The ticked branches besides Juazeiro, each with endpoints of its own
  // (their central side unused): the run then writes them all at once.
  virtual std::vector<db::Endpoints*> otherBranches() { return {}; }

  // What the run did on each ticked branch, once it has ended (done, failed
  // or interrupted), before a failure reaches the caller.
  virtual void summary(const std::vector<BranchSummary>& branches) { (void)branches; }

  // Whether the endpoints stay open after the run, for the next one (the
  // window's do): the run then lets go, once it has ended, of the branch
  // tables' locks it holds on them. A caller that closes them at once
  // spares that round trip, the server letting go with the session.
  virtual bool keepsConnections() { return true; }
};

// A branch walked on the window's own thread reports to the window itself.
class WindowProgress : public Progress {
 public:
  explicit WindowProgress(RunWindow& w) : w_(w) {}
  void setStatus(const std::string& text) override { w_.setStatus(text); }
  void setPosition(int recNo) override { w_.setGaugeProgress(recNo); }
  void connectionFailed(const std::string& reason) override { w_.connectionFailed(reason); }
  void processEvents() override { w_.processEvents(); }
  bool closing() override { return w_.closing(); }
  void comparing(std::optional<double> lastSeconds, int products) override { w_.comparing(lastSeconds, products); }

 private:
  RunWindow& w_;
};

}  // namespace replication
