#include "replication/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/writer_lock.h"
#include "replication/branch_connections.h"
#include "replication/branch_table.h"
#include "replication/branch_walk.h"
#include "replication/central_read.h"
#include "replication/preview.h"
#include "replication/product_step.h"
#include "replication/run_branch.h"
#include "replication/run_together.h"
#include "replication/stored_form.h"

namespace replication {

namespace {

// The window closed while work was cut short.
struct Stopped {};

// Says how an attempt to open an endpoint ended: true when it opened; a
// failure is only the fixed warning (and the reason, beside it, for whoever
// reads it).
bool reportOpening(std::exception_ptr failure, std::string_view warning, RunWindow& window) {
  if (window.closing()) return false;
  if (!failure) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& ex) {
    window.connectionFailed(ex.what());
  }
  window.warn(std::string(warning), std::string(kAtencao));
  return false;
}

// Opens `c` off the window's thread; closing the window cuts the attempt.
std::future<std::exception_ptr> opening(db::Connection& c) {
  return std::async(std::launch::async, [&c]() -> std::exception_ptr {
    try {
      c.SetConnected(true);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  });
}

// Waits for `f` as waitPumping does, the run stopping when the window closes.
template <typename T, typename Cut>
T waitOrStop(RunWindow& window, std::future<T>& f, const Cut& cut) {
  try {
    if constexpr (std::is_void_v<T>) {
      waitPumping(window, f, cut);
      if (window.closing()) throw Stopped{};
    } else {
      T result = waitPumping(window, f, cut);
      if (window.closing()) throw Stopped{};
      return result;
    }
  } catch (const db::Error&) {
    if (window.closing()) throw Stopped{};
    throw;
  }
}

// Lets go of the branch tables' locks the run may hold, all at once, when
// it is over however it ended, on connections still open: the window keeps
// its connections between runs, and another run of those branches must not
// find them taken. Closing cuts them (the server lets go with the session).
struct LettingGo {
  std::vector<db::Endpoints*> branches;
  RunWindow& window;
  ~LettingGo() {
    if (window.closing() || !window.keepsConnections()) return;
    std::vector<std::future<void>> released;
    for (db::Endpoints* b : branches)
      if (b->Juazeiro.Connected())
        released.push_back(std::async(std::launch::async, [&c = b->Juazeiro] { db::releaseLocks(c); }));
    for (std::future<void>& r : released) {
      try {
        waitPumping(window, r, [this] {
          for (db::Endpoints* b : branches) b->Juazeiro.cancel();
        });
      } catch (const db::Error&) {
        // Gone with its connection.
      }
    }
  }
};

// The run's branches, from the click to what each did.
class Run {
 public:
  // `preview`: nothing is to be written, only foretold (previewAll).
  Run(db::Endpoints& central, std::vector<db::Endpoints*> ticked, RunWindow& window, Algorithm algorithm,
      bool preview = false)
      : central_(central), window_(window), algorithm_(algorithm), preview_(preview) {
    for (db::Endpoints* b : ticked) branches_.emplace_back(*b);
  }

  // Each branch through the same steps (openBranch, prepareBranch,
  // walkBranch): opened, checked, planned, compared and written, every
  // branch at the same time on its own connections; the central table read
  // once, meanwhile. A branch alone walks on the window's thread, and what
  // would leave it out ends the run as a refused click does (Aborted), its
  // warning shown at once; several each on a thread of their own
  // (runTogether), left out with their warning listed in one box at the end.
  Outcome go() {
    CentralRead ahead(central_, true);
    if (!lone()) return runTogether(central_, branches_, window_, algorithm_, ahead) ? end() : Outcome::Interrupted;
    open();
    if (window_.closing()) return Outcome::Interrupted;
    if (!branches_[0].ready()) return leftOut(ahead);
    prepare(ahead);
    if (!branches_[0].ready()) return leftOut(ahead);
    const std::optional<int> total = readCentral(central_, window_, &ahead);
    if (!total) return Outcome::Interrupted;
    walk(*total);
    return end();
  }

  // What a run would do on each branch, nothing written: the same opening,
  // checks (but the tables' locks) and comparison. Each branch's preview,
  // or why it has none; empty when the window closed.
  std::vector<BranchForetold> previewAll(std::size_t limit) {
    CentralRead ahead(central_, true);
    open();
    if (window_.closing()) return {};
    prepare(ahead);
    if (!readCentral(central_, window_, &ahead)) return {};
    std::vector<BranchForetold> out;
    for (RunBranch& b : branches_) {
      BranchForetold f{b.label(), std::nullopt, b.warning, !b.ready()};
      if (b.ready()) {
        shareCentralRows(b, central_);
        auto foretold =
            std::async(std::launch::async, [&b, limit] { return previewBranch(*b.endpoints, b.table, b.plan, limit); });
        try {
          f.preview = waitOrStop(window_, foretold, [this] { cutAll(); });
        } catch (const db::Error& ex) {
          f.failure = ex.what();
        }
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  // What each branch did, in order, once the run has ended however it ended
  // (`failure`, when it failed). A branch alone that is the central server
  // itself was refused before anything: no summary.
  std::vector<BranchSummary> summaries(const std::string& failure = "") const {
    std::vector<BranchSummary> out;
    for (const RunBranch& b : branches_)
      if (b.state != RunBranch::State::SameServer || !lone()) out.push_back(summarize(b, failure));
    return out;
  }

 private:
  bool lone() const { return branches_.size() == 1; }

  void cutAll() {
    for (RunBranch& b : branches_) b.connections->cut();
  }

  // A branch alone that is left out: nothing more is tried. The central
  // read ends (the connection stays open for the next run), its rows let go.
  Outcome leftOut(CentralRead& ahead) {
    ahead.discard(window_);
    return Outcome::Aborted;
  }

  // Every branch opens at the same time: on a slow link an opening is
  // several round trips, and one after another they add up. One that does
  // not open gives its warning.
  void open() {
    std::vector<std::future<std::exception_ptr>> attempts;
    for (RunBranch& b : branches_) attempts.push_back(std::async(std::launch::async, [&b] { return openBranch(b); }));
    for (std::size_t i = 0; i < branches_.size(); ++i) {
      RunBranch& b = branches_[i];
      const std::exception_ptr failure = waitPumping(window_, attempts[i], [this] { cutAll(); });
      if (window_.closing()) continue;  // the others are cut too; wait for them
      const std::string warning = notConnectedWarning(b.label());
      if (failure) b.ended = std::chrono::system_clock::now();
      if (!reportOpening(failure, warning, window_)) {
        b.state = RunBranch::State::NotConnected;
        b.warning = warning;
        continue;
      }
    }
  }

  // Every opened branch readied at once, through the same steps as beside
  // others (prepareBranch; for a preview, nothing locked); one left out is
  // warned of at once, in the branches' order.
  void prepare(CentralRead& ahead) {
    std::vector<RunBranch*> of;
    std::vector<std::future<void>> readied;
    for (RunBranch& b : branches_) {
      if (!b.ready()) continue;
      of.push_back(&b);
      readied.push_back(std::async(std::launch::async, [this, &b, &ahead] {
        BranchSiblings none;  // a branch alone, or previews: nothing shared
        prepareBranch(b, Preparing{algorithm_, preview_, &ahead}, none);
      }));
    }
    for (std::size_t k = 0; k < of.size(); ++k) {
      waitOrStop(window_, readied[k], [this] {
        cutAll();
        central_.Origem.cancel();  // a mark still awaited
      });
      if (!of[k]->ready()) window_.warn(of[k]->warning, std::string(kAtencao));
    }
    ahead.checked();
  }

  BranchWalk walkOf(RunBranch& b, SharedHashes* hashes) {
    return BranchWalk{*b.endpoints, *b.connections, b.table, *b.lock, b.plan, hashes, b.bytesBefore};
  }

  // A branch alone, on the window's thread.
  void walk(int total) {
    std::vector<RunBranch*> walking;
    for (RunBranch& b : branches_) {
      if (!b.ready()) continue;
      walking.push_back(&b);
      shareCentralRows(b, central_);
    }
    WindowProgress progress(window_);
    BranchWalk w = walkOf(*walking[0], nullptr);
    walking[0]->result = walkBranch(w, progress, total);
    walking[0]->ended = std::chrono::system_clock::now();
  }

  // Done only when every branch is. A branch alone: its failure as it is;
  // several: one error naming each failed branch with its product and
  // message. The branches' own changes, listed in one warning.
  Outcome end() {
    if (window_.closing()) return Outcome::Interrupted;
    std::vector<std::string> failures, changed;
    bool walkFailed = false;
    for (const RunBranch& b : branches_) {
      if (!b.ready()) {
        failures.push_back(b.warning);
        continue;
      }
      if (!b.result) return Outcome::Interrupted;
      const BranchResult& r = *b.result;
      if (r.failure) {
        if (lone()) std::rethrow_exception(r.failure);
        walkFailed = true;
        try {
          std::rethrow_exception(r.failure);
        } catch (const std::exception& ex) {
          failures.push_back(ex.what());
        }
        continue;
      }
      if (r.outcome == Outcome::Interrupted) return Outcome::Interrupted;
      for (const std::string& c : r.landed.changed) changed.push_back(lone() ? c : b.label() + ": " + c);
    }
    if (!failures.empty()) {
      // The branches left out before their walks first, as they were warned of.
      std::stable_partition(failures.begin(), failures.end(), [&](const std::string& f) {
        return std::any_of(branches_.begin(), branches_.end(),
                           [&](const RunBranch& b) { return !b.ready() && b.warning == f; });
      });
      std::string text = "A cópia não terminou em " + std::to_string(failures.size()) + " de " +
                         std::to_string(branches_.size()) + " filiais:";
      for (const std::string& f : failures) text += "\n" + f;
      if (walkFailed) throw db::Error(text);
      // Only branches that were left out before writing anything: the run
      // ends as a click whose connection failed does, the others written.
      window_.setControlsEnabled(true);
      window_.setStatus(
          doneInStatus(static_cast<int>(branches_.size() - failures.size()), static_cast<int>(branches_.size())));
      if (!changed.empty()) text += "\n\n" + changedSummary(changed);
      warning_ = text;
      return Outcome::LeftOut;
    }
    window_.setControlsEnabled(true);
    window_.setStatus(std::string(kConcluido));
    if (!changed.empty()) {
      warning_ = changedSummary(changed);
      return Outcome::DoneWithChanges;
    }
    return Outcome::Done;
  }

 public:
  // What the end of the run has to say in a box, once its summary shows.
  const std::string& warning() const { return warning_; }

 private:
  db::Endpoints& central_;
  RunWindow& window_;
  Algorithm algorithm_;
  bool preview_;
  std::vector<RunBranch> branches_;
  std::string warning_;
};

// No branch ticked: every product is walked, status and gauge, nothing
// written.
Outcome withoutBranches(db::Endpoints& e, RunWindow& window) {
  CentralRead ahead(e, false);
  const std::optional<int> total = readCentral(e, window, &ahead);
  if (!total) return Outcome::Interrupted;
  WindowProgress progress(window);
  if (walkProducts(e, progress, *total, nullptr, -1) == Outcome::Interrupted) return Outcome::Interrupted;
  window.setControlsEnabled(true);
  window.setStatus(std::string(kConcluido));
  return Outcome::Done;
}

}  // namespace

std::vector<BranchForetold> previewBranches(db::Endpoints& e, RunWindow& window, std::size_t limit) {
  auto attempt = opening(e.Origem);
  const std::exception_ptr failure = waitPumping(window, attempt, [&e] { e.Origem.cancel(); });
  if (!reportOpening(failure, kSemCentral, window)) return {};
  std::vector<db::Endpoints*> ticked = window.otherBranches();
  if (window.branchTicked()) ticked.insert(ticked.begin(), &e);
  try {
    return Run(e, ticked, window, Algorithm::Batched, true).previewAll(limit);
  } catch (const Stopped&) {
    return {};
  }
}

Outcome btnAtualizarClick(db::Endpoints& e, RunWindow& window, Algorithm algorithm) {
  if (!window.ask(std::string(kPergunta), std::string(kAtencao))) return Outcome::Aborted;
  const auto start = std::chrono::system_clock::now();
  window.runBegins();
  {
    auto attempt = opening(e.Origem);
    const std::exception_ptr failure = waitPumping(window, attempt, [&e] { e.Origem.cancel(); });
    if (failure && !window.closing()) {
      // Kept before the warning: the run ended then, not once its box closed.
      std::string why(kSemCentral);
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& ex) {
        why += std::string(" (") + ex.what() + ")";
      }
      window.failedBeforeBranches(start, why);
    }
    if (!reportOpening(failure, kSemCentral, window)) {
      if (window.closing()) return Outcome::Interrupted;
      window.runRefused();
      return Outcome::Aborted;
    }
  }
  // Juazeiro first when ticked, then each further branch ticked.
  std::vector<db::Endpoints*> ticked = window.otherBranches();
  if (window.branchTicked()) ticked.insert(ticked.begin(), &e);
  if (ticked.empty()) return withoutBranches(e, window);

  const LettingGo letGo{ticked, window};
  Run run(e, ticked, window, algorithm);
  Outcome outcome;
  try {
    outcome = run.go();
  } catch (const Stopped&) {
    outcome = Outcome::Interrupted;
  } catch (const CentralFailure& ex) {
    // No branch was written or failed: the run failed at the centre.
    window.failedBeforeBranches(start, ex.what());
    throw;
  } catch (const std::exception& ex) {
    window.summary(run.summaries(ex.what()));
    throw;
  }
  if (outcome == Outcome::Aborted) window.runRefused();
  window.summary(run.summaries());
  if (!run.warning().empty()) window.warn(run.warning(), std::string(kAtencao));
  return outcome;
}

}  // namespace replication
