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

  // Each branch through the same steps: opened, checked, compared and
  // written, every branch at the same time on its own connections; the
  // central table read once, meanwhile. A branch alone walks on the
  // window's thread, and what would leave it out ends the run as a refused
  // click does (Aborted); several are each left out with their warning, and
  // listed in one error at the end.
  Outcome go() {
    CentralRead ahead(central_, true);
    if (!lone()) return runTogether(central_, branches_, window_, algorithm_, ahead) ? end() : Outcome::Interrupted;
    open();
    if (window_.closing()) return Outcome::Interrupted;
    if (lone() && !branches_[0].ready()) return leftOut(ahead);
    refuseCentral(ahead);
    readTables();
    refuseTables();
    lock();
    if (lone() && !branches_[0].ready()) return leftOut(ahead);
    hashEarly();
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
    refuseCentral(ahead);
    readTables();
    refuseTables();
    if (!readCentral(central_, window_, &ahead)) return {};
    std::vector<BranchForetold> out;
    for (RunBranch& b : branches_) {
      BranchForetold f{b.label(), std::nullopt, b.warning, !b.ready()};
      if (b.ready()) {
        shareCentralRows(b, central_);
        auto foretold =
            std::async(std::launch::async, [&b, limit] { return previewBranch(*b.endpoints, b.table, limit); });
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
  // not open gives its warning. The second connection of each starts
  // opening as soon as the first has.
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
      if (algorithm_ != Algorithm::PerProduct && !preview_) b.connections->openSecond();
    }
  }

  void refuse(RunBranch& b, RunBranch::State state, const std::string& text) {
    b.leaveOut(state, text);
    window_.warn(text, std::string(kAtencao));
  }

  // Refuses, with its warning, each opened branch that reaches the central
  // server's own database: it would overwrite the master catalogue with the
  // copy's conversions. The servers tell, asked while the central table
  // arrives (see CentralRead); a central read that failed fails the run
  // where it is taken, before anything is written.
  void refuseCentral(CentralRead& ahead) {
    std::vector<db::Connection*> connections;
    std::vector<RunBranch*> of;
    for (RunBranch& b : branches_)
      if (b.ready()) {
        connections.push_back(&b.connection());
        of.push_back(&b);
      }
    if (connections.empty()) return;
    const std::optional<db::CentralMark> mark = ahead.mark(window_);
    if (window_.closing()) throw Stopped{};
    if (!mark) return;
    auto asked = std::async(std::launch::async, [&] { return db::sameAsMarked(*mark, connections); });
    const std::vector<std::string> same = waitOrStop(window_, asked, [this] { cutAll(); });
    ahead.checked();
    for (std::size_t k = 0; k < same.size(); ++k)
      if (!same[k].empty()) refuse(*of[k], RunBranch::State::SameServer, sameServerWarning(of[k]->label(), same[k]));
  }

  // Every branch's table read at the same time, its lock asked for in the
  // same round trip (not for a preview).
  void readTables() {
    std::vector<std::future<std::pair<BranchTable, std::optional<db::WriterLock>>>> tables;
    for (RunBranch& b : branches_)
      if (b.ready())
        tables.push_back(std::async(std::launch::async, [&c = b.connection(), preview = preview_] {
          std::optional<db::WriterLock> lock;
          BranchTable table = readBranchTable(c, preview ? nullptr : &lock);
          return std::pair{std::move(table), std::move(lock)};
        }));
    auto table = tables.begin();
    for (RunBranch& b : branches_) {
      if (!b.ready()) continue;
      auto read = waitOrStop(window_, *table++, [this] { cutAll(); });
      b.table = std::move(read.first);
      b.lock = std::move(read.second);
    }
  }

  // Refuses, with its warning, each branch whose table cannot take the
  // products.
  void refuseTables() {
    for (RunBranch& b : branches_)
      if (b.ready())
        if (const std::string why = storageRefusal(b.table); !why.empty())
          refuse(b, RunBranch::State::Refused, refusedTableWarning(b.label(), why));
  }

  // Refuses a branch whose table another run is writing, and two of this run
  // that reach one table (the servers tell, as for the central check),
  // before anything is written or hashed. A lock the table's reading could
  // not ask for is asked now.
  void lock() {
    std::vector<RunBranch*> of;
    std::vector<std::future<db::WriterLock>> locks;
    for (RunBranch& b : branches_) {
      if (!b.ready()) continue;
      of.push_back(&b);
      std::promise<db::WriterLock> known;
      if (b.lock) known.set_value(*b.lock);
      locks.push_back(b.lock ? known.get_future() : std::async(std::launch::async, [&c = b.connection()] {
        return db::takeWriterLock(c, kBranchTable);
      }));
    }
    for (std::size_t k = 0; k < of.size(); ++k) of[k]->lock = waitOrStop(window_, locks[k], [this] { cutAll(); });
    for (RunBranch* b : of) {
      const db::WriterLock& lock = *b->lock;
      if (lock.taken) continue;
      const auto same = std::find_if(of.begin(), of.end(), [&](const RunBranch* o) {
        return o != b && lock.holder && o->connection().sessionId() == lock.holder->session;
      });
      if (same == of.end()) {
        refuse(*b, RunBranch::State::Busy, busyWarning(b->label(), lock));
        continue;
      }
      RunBranch& other = **same;
      refuse(*b, RunBranch::State::Refused, sameBranchWarning(b->label(), other.label(), lock.where));
      if (other.ready())
        refuse(other, RunBranch::State::Refused, sameBranchWarning(other.label(), b->label(), lock.where));
    }
  }

  // Each branch's hashing for the comparison begins on its second connection
  // while the central table arrives. Branches on one server (the same host
  // name, port and data folder) hash on one connection each: that server's
  // cores are busy with the other branches.
  void hashEarly() {
    std::map<std::string, int> servers;
    for (const RunBranch& b : branches_)
      if (b.ready() && !b.table.server.empty()) ++servers[b.table.server];
    for (RunBranch& b : branches_) {
      if (!b.ready()) continue;
      b.sharedServer = !b.table.server.empty() && servers[b.table.server] > 1;
      const BranchTable& t = b.table;
      if (algorithm_ != Algorithm::PerProduct && b.connection().isMariaDB() && writtenInBatches(t))
        b.connections->hashEarly(t.declared, digestFor(b.connection()), !b.sharedServer);
    }
  }

  BranchWalk walkOf(RunBranch& b, SharedHashes* hashes) {
    return BranchWalk{*b.endpoints, *b.connections, b.table,        *b.lock,
                      algorithm_,   hashes,         b.sharedServer, b.bytesBefore};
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
    if (!reportOpening(failure, kSemCentral, window)) {
      if (window.closing()) return Outcome::Interrupted;
      window.runRefused();
      std::string why(kSemCentral);
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& ex) {
        why += std::string(" (") + ex.what() + ")";
      }
      window.failedBeforeBranches(start, why);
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
