#pragma once

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "db/endpoints.h"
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

// Waits for `f`, letting the window repaint and take input every 50 ms: on a
// slow link one round trip is long. Calls `onClose` once if the window closes
// meanwhile (to cut what the work waits on). Rethrows what the work threw.
// Pumps once more when the work is done, so that waits in a row never leave
// the window longer than one interval.
template <typename T, typename OnClose>
T waitPumping(RunWindow& window, std::future<T>& f, OnClose onClose) {
  bool closed = false;
  while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    window.processEvents();
    if (!closed && window.closing()) {
      closed = true;
      onClose();
    }
  }
  window.processEvents();
  return f.get();
}

template <typename T>
T waitPumping(RunWindow& window, std::future<T>& f) {
  return waitPumping(window, f, [] {});
}

// Runs `work` on a worker thread and waits for it as above. Meanwhile the
// worker alone touches what `work` uses.
template <typename Work>
auto offThread(RunWindow& window, Work work) {
  auto f = std::async(std::launch::async, std::move(work));
  return waitPumping(window, f);
}

}  // namespace replication
