#include "replication/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/branches.h"
#include "db/printable.h"
#include "db/writer_lock.h"

#include "replication/batched_run.h"
#include "replication/branch_table.h"
#include "replication/product_step.h"
#include "replication/spare_branch.h"
#include "replication/statement.h"
#include "replication/stored_form.h"
#include "replication/summary.h"
#include "replication/survey.h"

namespace replication {

namespace {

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

// Opens one endpoint, the window live.
bool open(db::Connection& c, std::string_view warning, RunWindow& window) {
  auto attempt = opening(c);
  return reportOpening(waitPumping(window, attempt, [&c] { c.cancel(); }), warning, window);
}

// The products the branch stored with changes of its own, for the end-of-run
// warning; a long list is cut, the count always whole.
std::string changedSummary(const std::vector<std::string>& changed) {
  constexpr std::size_t kShown = 30;
  std::string text = std::string(kFilialAlterou) + " " + std::to_string(changed.size()) + " " +
                     (changed.size() == 1 ? "produto" : "produtos") + ":";
  for (std::size_t i = 0; i < changed.size() && i < kShown; ++i) text += "\n" + changed[i];
  if (changed.size() > kShown) text += "\n… e mais " + std::to_string(changed.size() - kShown);
  return text;
}

// The window closed while work was cut short.
struct Stopped {};

// Runs `work` off the window's thread; closing the window cuts `cut`, so
// that a silent link does not hold the close, and ends the run (Stopped).
template <typename Work>
auto cutOnClose(RunWindow& window, db::Connection& cut, Work work) {
  auto f = std::async(std::launch::async, std::move(work));
  try {
    auto result = waitPumping(window, f, [&cut] { cut.cancel(); });
    if (window.closing()) throw Stopped{};
    return result;
  } catch (const db::Error&) {
    if (window.closing()) throw Stopped{};
    throw;
  }
}

// Waits the attempt's time, the window live, then opens the branch again.
// The last attempt's failure to open propagates; an earlier one waits for the
// next. False when the window closed meanwhile.
bool reconnect(db::Connection& branch, BranchSide& side, RunWindow& window, const std::vector<unsigned>& waits,
               std::size_t& attempt, int from, int total, std::exception_ptr lost) {
  std::vector<unsigned long> old = side.sessions;
  old.push_back(branch.sessionId());
  side.sessions.clear();
  for (;; ++attempt) {
    window.setStatus(
        reconnectingStatus(branch.label(), static_cast<int>(attempt) + 1, static_cast<int>(waits.size()), from, total));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waits[attempt]);
    while (std::chrono::steady_clock::now() < until) {
      if (window.closing()) return false;
      window.processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window.closing()) return false;
    db::WriterLock lock;
    try {
      auto opened = std::async(std::launch::async, [&branch, &old] {
        branch.SetConnected(false);
        branch.SetConnected(true);
        // The sessions of a link that went silent may still hold the rows
        // of the batch that was in flight, and the table's lock. Ids grow
        // for as long as the server runs: a larger one than ours is from
        // before a restart.
        std::vector<unsigned long> ended;
        for (const unsigned long id : old) {
          if (id == 0 || id >= branch.sessionId()) continue;
          ended.push_back(id);
          try {
            branch.execute("kill connection " + std::to_string(id));
          } catch (const db::Error&) {
            // Already gone.
          }
        }
        // The table is this run's again only once its lock is: the ended
        // sessions let it go as they end, another run may have taken it.
        return db::takeWriterLock(branch, kBranchTable, branch.lockWaitTimeout(), ended);
      });
      lock = waitPumping(window, opened, [&branch] { branch.cancel(); });
    } catch (const db::Error& ex) {
      window.connectionFailed(ex.what());
      if (window.closing()) return false;
      // Every attempt failed: the run ends on the product that was lost.
      if (attempt + 1 == waits.size()) std::rethrow_exception(lost);
      continue;
    }
    if (window.closing()) return false;
    if (!lock.taken) throw db::Error(takenWhileReconnecting(branch.label(), lock, from, total));
    side.lock = std::move(lock);
    return true;
  }
}

// Adds what the branch's own connection carried to the extra lanes' count
// (taken as they closed), on the walk's thread; closing cuts it.
void countTraffic(db::Endpoints& b, RunWindow& window, BranchSide& side) {
  auto asked = std::async(std::launch::async, [&b] { return sessionBytes(b.Juazeiro); });
  const std::int64_t own = waitPumping(window, asked, [&b] { b.Juazeiro.cancel(); });
  if (own < 0) return;
  side.bytes += own;
  side.trafficCounted = true;
}

// Rethrows the failure in flight; when it leaves a batch whose commit was
// never answered, saying that those products may or may not have landed.
[[noreturn]] void failWithUncertainty(const std::optional<BranchSide>& side, int total) {
  if (!side || !side->uncertain) throw;
  const auto [first, last] = *side->uncertain;
  const std::string note = "; o lote de PRODUTOS " + std::to_string(first) + " a " + std::to_string(last) + " de " +
                           std::to_string(total) +
                           " foi enviado para confirmação e a resposta da filial não chegou: esses produtos "
                           "podem ou não ter sido gravados (os anteriores estão gravados)";
  try {
    throw;
  } catch (const ProductError& ex) {
    throw ProductError(ex.what() + note, ex.recNo(), ex.connectionLost());
  } catch (const db::Error& ex) {
    throw db::Error(ex.what() + note, ex.code());
  }
}

// One branch's walk over the central products (`b.qryProduto`, read
// already), by batches or product by product; a lost connection is opened
// again as the settings say, each attempt going on from the first product not
// yet committed. `side` is empty for an unticked branch (nothing written).
// The traffic is counted when the walk ends on a connection still there.
Outcome walkBranch(db::Endpoints& b, RunWindow& window, Algorithm algorithm, int total,
                   std::optional<BranchSide>& side) {
  const std::vector<unsigned> waits = side ? b.Juazeiro.reconnectWaits() : std::vector<unsigned>{};
  int from = 1;
  std::exception_ptr lost;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      if (total > 0) b.qryProduto.SetRecNo(from);
      std::optional<Outcome> outcome;
      if (algorithm != Algorithm::PerProduct && side)
        outcome = walkBatched(b, window, total, *side, algorithm == Algorithm::Batched);
      if (!outcome) outcome = walkProducts(b, window, total, side ? &*side : nullptr, -1);
      if (side && *outcome != Outcome::Interrupted) countTraffic(b, window, *side);
      return *outcome;
    } catch (const ProductError& ex) {
      if (window.closing()) return Outcome::Interrupted;
      if (!ex.connectionLost()) {
        countTraffic(b, window, *side);
        throw;
      }
      if (attempt == waits.size()) failWithUncertainty(side, total);
      from = ex.recNo();
      lost = std::current_exception();
    } catch (const db::Error& ex) {
      if (window.closing()) return Outcome::Interrupted;
      // Before any write of this attempt (the comparison, the lanes' set-up).
      if (!ex.connectionLost() || attempt == waits.size()) failWithUncertainty(side, total);
      lost = std::current_exception();
    }
    try {
      if (!reconnect(b.Juazeiro, *side, window, waits, attempt, from, total, lost)) return Outcome::Interrupted;
    } catch (const ProductError&) {
      failWithUncertainty(side, total);
    }
  }
}

// How opening a branch went: ready to write, or why not (its warning, shown
// already).
struct Opened {
  // Refused: the branch table cannot take the products (storageRefusal), or
  // another branch of the run reaches it too; Busy: another run writes it.
  enum class Kind { Ready, NotConnected, SameServer, Refused, Busy, Closed } kind = Kind::Ready;
  std::string warning;
  bool ready() const { return kind == Kind::Ready; }
};

// What a branch's summary needs of a run as it goes.
struct Tally {
  db::Endpoints* endpoints = nullptr;
  std::chrono::system_clock::time_point start;
  Opened opened;
  std::optional<BranchSide> side;
  // With several branches, how each walk ended: an outcome, or a failure.
  std::optional<Outcome> outcome;
  bool failed = false;
  std::string failure;
  // Its second connection, opening since the first opened (batched runs).
  std::unique_ptr<SpareBranch> spare;
};

BranchSummary summarize(const Tally& t, std::optional<Outcome> outcome, const std::string& failure) {
  const db::Connection& branch = t.endpoints->Juazeiro;
  BranchSummary s;
  s.label = branch.label();
  s.group = branch.group();
  s.start = t.start;
  s.link = branch.link();
  if (t.opened.kind == Opened::Kind::NotConnected) {
    s.result = BranchSummary::Result::NotConnected;
    s.failure = t.opened.warning;
  } else if (!t.opened.ready()) {
    s.result = BranchSummary::Result::Failed;
    s.failure = t.opened.warning;
  } else if (!outcome) {
    s.result = BranchSummary::Result::Failed;
    s.failure = failure;
  } else if (*outcome == Outcome::Interrupted) {
    s.result = BranchSummary::Result::Interrupted;
  }
  if (t.side) {
    s.inserted = t.side->inserted;
    s.updated = t.side->updated;
    s.unchanged = std::max(0, t.side->settled - 1 - t.side->inserted - t.side->updated);
    if (t.side->trafficCounted) s.bytes = t.side->bytes;
    s.nonTransactional = !t.side->table.transactional;
    s.engine = t.side->table.engine;
  }
  s.end = std::chrono::system_clock::now();
  return s;
}

// The central table read on a thread of its own from the start of a run,
// while the branch opens (several round trips on a slow link); nothing of it
// shows until readCentral takes it. Left untaken otherwise (the window
// closed, a failure), it is cut.
//
// `mark`: the central session first takes the lock by which a branch is told
// apart from it (db::markCentral), so that the branch can be checked while
// the table arrives; the lock is let go once the read has ended and
// checked() was called.
class CentralRead {
 public:
  explicit CentralRead(db::Endpoints& e, bool mark = false) : e_(e), marks_(mark) {
    e.qryProduto.Close();
    if (mark) marked_ = marking_.get_future();
    read_ = std::async(std::launch::async, [this, mark, checked = checked_.get_future()] {
      std::optional<db::CentralMark> held;
      if (mark) {
        try {
          held = db::markCentral(e_.Origem);
          marking_.set_value(*held);
        } catch (...) {
          marking_.set_exception(std::current_exception());
          throw;
        }
      }
      std::exception_ptr failed;
      try {
        e_.qryProduto.Open();
      } catch (...) {
        failed = std::current_exception();
      }
      if (held) {
        checked.wait();
        try {
          db::unmarkCentral(e_.Origem, *held);
        } catch (const db::Error&) {
          // A lost connection took the lock with it; the rows are here.
        }
      }
      if (failed) std::rethrow_exception(failed);
    });
  }
  ~CentralRead() {
    checked();
    if (!read_.valid()) return;
    e_.Origem.cancel();  // the next run opens it again
    read_.wait();
  }

  bool marks() const { return marks_; }
  // The mark once taken (made with `mark`; asked once), the window live;
  // nothing when taking it failed (the read fails then too, where it is
  // taken) or the window closed.
  std::optional<db::CentralMark> mark(RunWindow& window) {
    try {
      return waitPumping(window, marked_, [this] { e_.Origem.cancel(); });
    } catch (...) {
      return std::nullopt;
    }
  }
  // The branch is checked: the lock may go.
  void checked() {
    std::lock_guard lock(m_);
    if (!checkedSet_) checked_.set_value();
    checkedSet_ = true;
  }
  CentralRead(const CentralRead&) = delete;
  CentralRead& operator=(const CentralRead&) = delete;

  // Waits for the read to end, the window live (closing the window cuts it),
  // so that the central connection is free for other questions; keeps how it
  // ended for readCentral. False when it failed.
  bool settle(RunWindow& window) {
    checked();
    if (read_.valid()) {
      try {
        waitPumping(window, read_, [this] { e_.Origem.cancel(); });
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    return !failure_;
  }
  // A run that ends before it writes: the read ends (the central connection
  // stays open for the next run) and its rows are let go.
  void discard(RunWindow& window) {
    settle(window);
    e_.qryProduto.Close();
  }
  std::future<void> take() {
    checked();
    if (read_.valid()) return std::move(read_);
    std::promise<void> settled;
    if (failure_)
      settled.set_exception(failure_);
    else
      settled.set_value();
    return settled.get_future();
  }

 private:
  db::Endpoints& e_;
  const bool marks_;
  std::promise<db::CentralMark> marking_;
  std::future<db::CentralMark> marked_;  // valid when made with `mark`
  std::mutex m_;
  std::promise<void> checked_;
  bool checkedSet_ = false;
  std::future<void> read_;
  std::exception_ptr failure_;
};

// Disables the controls and reads the central table off the window's
// thread, status and gauge ready for the walk: the number of products, or
// nothing when the window closed meanwhile (the read is cut).
std::optional<int> readCentral(db::Endpoints& e, RunWindow& window, CentralRead* ahead = nullptr) {
  window.setControlsEnabled(false);
  db::Query& qryProduto = e.qryProduto;
  std::future<void> read;
  if (ahead) {
    read = ahead->take();
  } else {
    qryProduto.Close();
    // A large catalogue takes a while to arrive, and a silent link longer.
    read = std::async(std::launch::async, [&qryProduto] { qryProduto.Open(); });
  }
  try {
    waitPumping(window, read, [&e] { e.Origem.cancel(); });
  } catch (const db::Error&) {
    if (window.closing()) return std::nullopt;
    throw;
  }
  if (window.closing()) return std::nullopt;
  const int QtRegistros = qryProduto.RecordCount();
  window.setStatus(std::string(kProdutos));
  window.setGaugeMax(QtRegistros);
  window.setGaugeMin(0);
  return QtRegistros;
}

// The branch's hashing for the comparison begins on its second connection,
// while the central table is still arriving; on a branch checked already.
// `spread` as for surveyBranch.
void hashEarly(SpareBranch* spare, db::Connection& branch, const BranchTable& table, bool spread = true) {
  if (spare && branch.isMariaDB() && table.key && batchableKey(*table.key) && !table.declared.empty() &&
      table.transactional)
    spare->hashEarly(table.declared, digestFor(branch), spread);
}

// What a branch must show before it is written: its table, and that table's
// lock taken.
struct Admitted {
  BranchTable table;
  db::WriterLock lock;
};

// Opens a branch and checks that it is not the central server itself.
// `attempt`: the branch was opened already (with others, at the same time),
// and this is how that ended; the checks are then the caller's (refuseCentral,
// admitBranches). `admitted`: the table read into it meanwhile, while the
// central table may still be arriving, checked, and its lock taken.
Opened openBranch(db::Endpoints& central, db::Endpoints& b, RunWindow& window,
                  std::optional<std::exception_ptr> attempt = std::nullopt, CentralRead* ahead = nullptr,
                  SpareBranch* spare = nullptr, Admitted* admitted = nullptr) {
  const std::string notConnected = notConnectedWarning(b.Juazeiro.label());
  if (attempt ? !reportOpening(*attempt, notConnected, window) : !open(b.Juazeiro, notConnected, window))
    return window.closing() ? Opened{Opened::Kind::Closed, ""} : Opened{Opened::Kind::NotConnected, notConnected};
  if (spare) spare->start(b);
  if (attempt) return {};
  // The table's lock is asked for with its first reading (one round trip
  // less on a slow link); one refused below is let go with the others at
  // the end of the run.
  std::optional<db::WriterLock> lock;
  if (admitted)
    admitted->table = cutOnClose(window, b.Juazeiro, [&b, &lock] { return readBranchTable(b.Juazeiro, &lock); });
  // A branch group that reaches the central server would overwrite the
  // master catalogue with the copy's conversions. Asked while the central
  // table arrives, when the read holds the central side of the check; a
  // central read that failed fails the run where it is taken, before
  // anything is written.
  std::string same;
  if (ahead && ahead->marks()) {
    const std::optional<db::CentralMark> mark = ahead->mark(window);
    if (window.closing()) return {Opened::Kind::Closed, ""};
    if (!mark) return {};
    same = cutOnClose(window, b.Juazeiro, [&] { return db::sameAsMarked(*mark, {&b.Juazeiro}).front(); });
    ahead->checked();
  } else {
    // The check asks the central connection too.
    if (ahead && !ahead->settle(window)) return {};
    if (window.closing()) return {Opened::Kind::Closed, ""};
    same = cutOnClose(window, b.Juazeiro, [&] { return db::sameServerAndDatabase(central.Origem, b.Juazeiro); });
  }
  if (!same.empty()) {
    const std::string text = sameServerWarning(b.Juazeiro.label(), same);
    window.warn(text, std::string(kAtencao));
    return {Opened::Kind::SameServer, text};
  }
  if (!admitted) return {};
  if (const std::string why = storageRefusal(admitted->table); !why.empty()) {
    const std::string text = refusedTableWarning(b.Juazeiro.label(), why);
    window.warn(text, std::string(kAtencao));
    return {Opened::Kind::Refused, text};
  }
  // Before the branch's rows are first hashed: what another run writes
  // until it lets go must be seen.
  admitted->lock =
      lock ? *lock : cutOnClose(window, b.Juazeiro, [&b] { return db::takeWriterLock(b.Juazeiro, kBranchTable); });
  if (!admitted->lock.taken) {
    const std::string text = busyWarning(b.Juazeiro.label(), admitted->lock);
    window.warn(text, std::string(kAtencao));
    return {Opened::Kind::Busy, text};
  }
  hashEarly(spare, b.Juazeiro, admitted->table);
  return {};
}

// The run with Juazeiro alone, or no branch.
Outcome oneBranch(db::Endpoints& e, RunWindow& window, Algorithm algorithm, std::optional<Tally>& tally) {
  const bool branch = window.branchTicked();
  SpareBranch spare;
  Admitted admitted;
  CentralRead ahead(e, branch);
  if (branch) {
    tally.emplace();
    tally->endpoints = &e;
    tally->start = std::chrono::system_clock::now();
    tally->opened = openBranch(e, e, window, std::nullopt, &ahead,
                               algorithm == Algorithm::PerProduct ? nullptr : &spare, &admitted);
    switch (tally->opened.kind) {
      case Opened::Kind::Ready: break;
      case Opened::Kind::NotConnected:
      case Opened::Kind::Refused:
      case Opened::Kind::Busy: ahead.discard(window); return Outcome::Aborted;  // summarized
      case Opened::Kind::SameServer:
        ahead.discard(window);
        tally.reset();  // refused before anything
        return Outcome::Aborted;
      case Opened::Kind::Closed: tally.reset(); return Outcome::Interrupted;
    }
  }
  const std::optional<int> QtRegistros = readCentral(e, window, &ahead);
  if (!QtRegistros) return Outcome::Interrupted;

  std::optional<BranchSide> none;
  std::optional<BranchSide>& side = branch ? tally->side : none;
  if (branch) {
    side.emplace();
    side->table = std::move(admitted.table);
    side->lock = std::move(admitted.lock);
    side->spare = &spare;
  }
  if (walkBranch(e, window, algorithm, *QtRegistros, side) == Outcome::Interrupted) return Outcome::Interrupted;

  window.setControlsEnabled(true);
  window.setStatus(std::string(kConcluido));
  if (side && !side->changed.empty()) {
    window.warn(changedSummary(side->changed), std::string(kAtencao));
    return Outcome::DoneWithChanges;
  }
  return Outcome::Done;
}

// A branch's walk on a thread of its own: what it tells the window is kept
// for the window's thread to show, and closing reaches it through a flag.
class BranchWindow : public RunWindow {
 public:
  explicit BranchWindow(const std::atomic<bool>& closing) : closing_(closing) {}
  bool ask(const std::string&, const std::string&) override { return true; }
  void warn(const std::string&, const std::string&) override {}
  void connectionFailed(const std::string& reason) override {
    std::lock_guard lock(m_);
    reasons_.push_back(reason);
  }
  void setStatus(const std::string& text) override {
    std::lock_guard lock(m_);
    statuses_.push_back(text);
  }
  void setGaugeMax(int) override {}
  void setGaugeMin(int) override {}
  void setGaugeProgress(int value) override { position_ = value; }
  void setControlsEnabled(bool) override {}
  bool branchTicked() override { return true; }
  void processEvents() override {}
  bool closing() override { return closing_; }

  int position() const { return position_; }
  // The statuses set since the last call, in order.
  std::vector<std::string> takeStatuses() {
    std::lock_guard lock(m_);
    return std::exchange(statuses_, {});
  }
  std::vector<std::string> takeReasons() {
    std::lock_guard lock(m_);
    return std::exchange(reasons_, {});
  }

 private:
  const std::atomic<bool>& closing_;
  mutable std::mutex m_;
  std::vector<std::string> statuses_;
  std::vector<std::string> reasons_;
  std::atomic<int> position_{0};
};

// Refuses, with its warning, each opened branch that reaches the central
// server's own database (see openBranch), asking them all at once. A central
// read that failed fails the run where it is taken.
template <typename Cut>
void refuseCentral(const std::vector<db::Endpoints*>& ticked, std::vector<Tally>& tallies, RunWindow& window,
                   CentralRead& ahead, const Cut& cutAll) {
  std::vector<db::Connection*> branches;
  std::vector<Tally*> of;
  for (std::size_t i = 0; i < ticked.size(); ++i)
    if (tallies[i].opened.ready()) {
      branches.push_back(&ticked[i]->Juazeiro);
      of.push_back(&tallies[i]);
    }
  if (branches.empty()) return;
  // Asked while the central table arrives (see CentralRead).
  const std::optional<db::CentralMark> mark = ahead.mark(window);
  if (window.closing()) throw Stopped{};
  if (!mark) return;
  auto asked = std::async(std::launch::async, [&] { return db::sameAsMarked(*mark, branches); });
  std::vector<std::string> same;
  try {
    same = waitPumping(window, asked, cutAll);
  } catch (const db::Error&) {
    if (window.closing()) throw Stopped{};
    throw;
  }
  ahead.checked();
  if (window.closing()) throw Stopped{};
  for (std::size_t k = 0; k < same.size(); ++k) {
    if (same[k].empty()) continue;
    const std::string text = sameServerWarning(of[k]->endpoints->Juazeiro.label(), same[k]);
    window.warn(text, std::string(kAtencao));
    of[k]->opened = {Opened::Kind::SameServer, text};
  }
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

// Refuses, with its warning, each branch whose table cannot take the
// products, then takes the others' tables' locks, all at once: a branch
// whose table another run is writing is refused, and so are two branches
// of this run that reach one table (the servers tell, as for the central
// check), before anything is written or hashed.
template <typename Cut>
void admitBranches(std::vector<Tally>& tallies, std::vector<std::optional<db::WriterLock>>& asked, RunWindow& window,
                   const Cut& cutAll) {
  const auto refuse = [&window](Tally& t, Opened::Kind kind, const std::string& text) {
    window.warn(text, std::string(kAtencao));
    t.opened = {kind, text};
  };
  for (Tally& t : tallies)
    if (t.side)
      if (const std::string why = storageRefusal(t.side->table); !why.empty())
        refuse(t, Opened::Kind::Refused, refusedTableWarning(t.endpoints->Juazeiro.label(), why));
  std::vector<Tally*> of;
  std::vector<std::future<db::WriterLock>> locks;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    Tally& t = tallies[i];
    if (!t.side || !t.opened.ready()) continue;
    of.push_back(&t);
    // Asked for already, unless the table could not be read then.
    std::promise<db::WriterLock> known;
    if (asked[i]) known.set_value(*asked[i]);
    locks.push_back(asked[i] ? known.get_future() : std::async(std::launch::async, [&b = t.endpoints->Juazeiro] {
      return db::takeWriterLock(b, kBranchTable);
    }));
  }
  for (std::size_t k = 0; k < of.size(); ++k) of[k]->side->lock = waitOrStop(window, locks[k], cutAll);
  for (Tally* t : of) {
    const db::WriterLock& lock = t->side->lock;
    if (lock.taken) continue;
    const db::Connection& branch = t->endpoints->Juazeiro;
    const auto same = std::find_if(of.begin(), of.end(), [&](const Tally* o) {
      return o != t && lock.holder && o->endpoints->Juazeiro.sessionId() == lock.holder->session;
    });
    if (same == of.end()) {
      refuse(*t, Opened::Kind::Busy, busyWarning(branch.label(), lock));
      continue;
    }
    Tally& other = **same;
    refuse(*t, Opened::Kind::Refused, sameBranchWarning(branch.label(), other.endpoints->Juazeiro.label(), lock.where));
    if (!other.opened.ready()) continue;
    refuse(other, Opened::Kind::Refused,
           sameBranchWarning(other.endpoints->Juazeiro.label(), branch.label(), lock.where));
  }
  for (Tally& t : tallies)
    if (!t.opened.ready()) t.side.reset();
}

// The run with several branches, or one that is not Juazeiro: each ticked
// branch is opened (one that does not gives its warning and is left out),
// the central table is read once, and every branch is compared and written
// at the same time on its own connections. The status line follows the
// slowest. Done only when every branch is; otherwise one error names each
// failed branch with its product and message.
Outcome severalBranches(db::Endpoints& e, const std::vector<db::Endpoints*>& ticked, RunWindow& window,
                        Algorithm algorithm, std::vector<Tally>& tallies) {
  // Every branch opens at the same time: on a slow link an opening is
  // several round trips, and one after another they add up. The central
  // table is read meanwhile.
  CentralRead ahead(e, true);
  const auto cutAll = [&ticked] {
    for (db::Endpoints* b : ticked) b->Juazeiro.cancel();
  };
  std::vector<std::future<std::exception_ptr>> attempts;
  for (db::Endpoints* b : ticked) {
    Tally& t = tallies.emplace_back();
    t.endpoints = b;
    t.start = std::chrono::system_clock::now();
    attempts.push_back(opening(b->Juazeiro));
  }
  for (std::size_t i = 0; i < ticked.size(); ++i) {
    const std::exception_ptr failure = waitPumping(window, attempts[i], cutAll);
    if (window.closing()) continue;  // the others are cut too; wait for them
    if (algorithm != Algorithm::PerProduct) tallies[i].spare = std::make_unique<SpareBranch>();
    tallies[i].opened = openBranch(e, *ticked[i], window, failure, nullptr, tallies[i].spare.get());
  }
  if (window.closing()) return Outcome::Interrupted;
  refuseCentral(ticked, tallies, window, ahead, cutAll);
  // The branches' tables are read at the same time as well, and each
  // branch's hashing begins while the central table arrives.
  // Each table's lock asked for with its reading, as openBranch does.
  std::vector<std::future<std::pair<BranchTable, std::optional<db::WriterLock>>>> tables;
  for (Tally& t : tallies)
    if (t.opened.ready())
      tables.push_back(std::async(std::launch::async, [&b = t.endpoints->Juazeiro] {
        std::optional<db::WriterLock> lock;
        BranchTable table = readBranchTable(b, &lock);
        return std::pair{std::move(table), std::move(lock)};
      }));
  auto table = tables.begin();
  std::vector<std::optional<db::WriterLock>> locks;  // by tally
  for (Tally& t : tallies) {
    locks.emplace_back();
    if (!t.opened.ready()) continue;
    auto read = waitOrStop(window, *table++, cutAll);
    t.side.emplace();
    t.side->table = std::move(read.first);
    locks.back() = std::move(read.second);
  }
  admitBranches(tallies, locks, window, cutAll);
  std::map<std::string, int> servers;  // branches per server
  for (const Tally& t : tallies)
    if (t.side && !t.side->table.server.empty()) ++servers[t.side->table.server];
  for (Tally& t : tallies) {
    if (!t.side) continue;
    t.side->sharedServer = !t.side->table.server.empty() && servers[t.side->table.server] > 1;
    hashEarly(t.spare.get(), t.endpoints->Juazeiro, t.side->table, !t.side->sharedServer);
  }
  const std::optional<int> read = readCentral(e, window, &ahead);
  if (!read) return Outcome::Interrupted;
  const int total = *read;

  struct Running {
    Tally* tally;
    std::unique_ptr<BranchWindow> window;
    std::future<Outcome> outcome;
  };
  std::atomic<bool> closing{false};
  SharedHashes hashes;
  // Wakes the window's thread as soon as a walk ends, instead of at its next
  // look; told before the walk's future is ready.
  struct Ends {
    std::mutex m;
    std::condition_variable cv;
    std::vector<char> ended;  // by walk, in the order of `running`
  } ends;
  struct OnEnd {
    Ends& ends;
    std::size_t index;
    ~OnEnd() {
      {
        std::lock_guard lock(ends.m);
        ends.ended[index] = 1;
      }
      ends.cv.notify_all();
    }
  };
  ends.ended.assign(tallies.size(), 0);
  std::vector<Running> running;
  // Leaving early (a failure here) stops the walks before their futures wait.
  struct StopOnUnwind {
    std::atomic<bool>& closing;
    int exceptions = std::uncaught_exceptions();
    ~StopOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) closing = true;
    }
  } stopOnUnwind{closing};
  for (Tally& t : tallies) {
    if (!t.opened.ready()) continue;
    db::Endpoints& b = *t.endpoints;
    if (&b != &e) b.qryProduto.OpenSharing(e.qryProduto);
    t.side->hashes = &hashes;
    t.side->spare = t.spare.get();
    auto w = std::make_unique<BranchWindow>(closing);
    const std::size_t index = running.size();
    auto outcome = std::async(std::launch::async, [&b, &w = *w, algorithm, total, &side = t.side, &ends, index] {
      const OnEnd signal{ends, index};
      return walkBranch(b, w, algorithm, total, side);
    });
    running.push_back({&t, std::move(w), std::move(outcome)});
  }

  // The window's thread shows the slowest branch until all have ended; a
  // branch alone, every status it sets.
  for (;;) {
    window.processEvents();
    if (window.closing()) closing = true;
    std::vector<char> ended;
    {
      std::lock_guard lock(ends.m);
      ended = ends.ended;
    }
    const Running* slowest = nullptr;
    for (std::size_t i = 0; i < running.size(); ++i) {
      const Running& r = running[i];
      if (!ended[i] && (!slowest || r.window->position() < slowest->window->position())) slowest = &r;
    }
    for (const Running& r : running) {
      for (const std::string& reason : r.window->takeReasons()) window.connectionFailed(reason);
      const std::vector<std::string> statuses = r.window->takeStatuses();
      if (running.size() == 1)
        for (const std::string& text : statuses) window.setStatus(text);
    }
    if (!slowest) break;
    if (running.size() > 1) {
      const int at = std::max(1, slowest->window->position());
      window.setStatus(productStatus(std::min(at, total), total) +
                       " (mais lenta: " + slowest->tally->endpoints->Juazeiro.label() + ")");
    }
    window.setGaugeProgress(slowest->window->position());
    std::unique_lock lock(ends.m);
    ends.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return ends.ended != ended; });
  }
  if (!running.empty()) {
    int least = total;
    for (const Running& r : running) least = std::min(least, r.window->position());
    window.setGaugeProgress(least);
  }

  std::vector<std::string> failures;
  std::vector<std::string> changed;
  for (Running& r : running) {
    Tally& t = *r.tally;
    try {
      t.outcome = r.outcome.get();
      if (t.outcome == Outcome::Interrupted) continue;
      for (const std::string& c : t.side->changed) changed.push_back(t.endpoints->Juazeiro.label() + ": " + c);
    } catch (const std::exception& ex) {
      failures.push_back(ex.what());
      t.failure = ex.what();
      t.failed = true;
    }
  }
  if (closing) return Outcome::Interrupted;
  for (const Tally& t : tallies)
    if (!t.opened.ready()) failures.insert(failures.begin(), t.opened.warning);
  if (!failures.empty()) {
    std::string text = "A cópia não terminou em " + std::to_string(failures.size()) + " de " +
                       std::to_string(tallies.size()) + " filiais:";
    for (const std::string& f : failures) text += "\n" + f;
    throw db::Error(text);
  }
  window.setControlsEnabled(true);
  window.setStatus(std::string(kConcluido));
  if (!changed.empty()) {
    window.warn(changedSummary(changed), std::string(kAtencao));
    return Outcome::DoneWithChanges;
  }
  return Outcome::Done;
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

}  // namespace

std::string comparingStatus(const std::string& label) { return "COMPARANDO COM A " + db::upper(label) + "..."; }

std::string reconnectingStatus(const std::string& label, int attempt, int attempts, int recNo, int total) {
  return "RECONECTANDO À " + db::upper(label) + " (" + std::to_string(attempt) + " de " + std::to_string(attempts) +
         ")... RETOMA EM " + std::to_string(recNo) + " de " + std::to_string(total);
}

std::string notConnectedWarning(const std::string& label) { return "Não foi possível conectar na " + label; }

std::string refusedTableWarning(const std::string& label, const std::string& why) {
  return "A tabela " + std::string(kBranchTable) + " da " + label + " " + why + ": " + std::string(kNadaEscrito) + ".";
}

std::string sameBranchWarning(const std::string& label, const std::string& other, const std::string& where) {
  return "A " + label + " e a " + other + " são o mesmo servidor e o mesmo banco (" + where +
         "): " + std::string(kNadaEscrito) + ".";
}

namespace {

// "(sessão 12 de root em 10.0.0.5:51234, desde 31/12/2026 02:30:01, servidor
// H, porta P, banco B)", as far as the server told; the time in this
// machine's zone.
std::string holderText(const db::WriterLock& lock) {
  if (!lock.holder) return "(" + lock.where + ")";
  const db::LockHolder& h = *lock.holder;
  std::string text = "(sessão " + std::to_string(h.session);
  if (!h.user.empty()) text += " de " + db::printable(h.user);
  if (!h.host.empty()) text += " em " + db::printable(h.host);
  if (h.since) {
    const std::time_t t = static_cast<std::time_t>(*h.since);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%d/%m/%Y %H:%M:%S", &tm);
    text += std::string(", desde ") + when;
  }
  return text + ", " + lock.where + ")";
}

}  // namespace

std::string busyWarning(const std::string& label, const db::WriterLock& lock) {
  return "A " + label + " já está sendo atualizada por outra execução " + holderText(lock) +
         ": nada foi escrito nela agora; tente de novo quando a outra terminar (uma execução que perdeu a "
         "conexão é encerrada pelo servidor em alguns minutos).";
}

std::string takenWhileReconnecting(const std::string& label, const db::WriterLock& lock, int recNo, int total) {
  return "A " + label + " passou a ser atualizada por outra execução " + holderText(lock) +
         " enquanto a conexão era refeita: a cópia parou em " + productStatus(recNo, total) +
         "; os produtos anteriores estão gravados.";
}

std::string sameServerWarning(const std::string& label, const std::string& where) {
  return "A " + label + " e a Central são o mesmo servidor e o mesmo banco (" + where +
         "): " + std::string(kNadaEscrito) + ".";
}

Outcome btnAtualizarClick(db::Endpoints& e, RunWindow& window, Algorithm algorithm) {
  if (!window.ask(std::string(kPergunta), std::string(kAtencao))) return Outcome::Aborted;
  if (!open(e.Origem, kSemCentral, window)) return window.closing() ? Outcome::Interrupted : Outcome::Aborted;

  std::vector<db::Endpoints*> ticked = window.otherBranches();
  const bool several = !ticked.empty();
  if (several && window.branchTicked()) ticked.insert(ticked.begin(), &e);
  const LettingGo letGo{several                 ? ticked
                        : window.branchTicked() ? std::vector<db::Endpoints*>{&e}
                                                : std::vector<db::Endpoints*>{},
                        window};
  std::vector<Tally> tallies;
  std::optional<Tally> one;
  const auto report = [&](std::optional<Outcome> outcome, const std::string& failure) {
    std::vector<BranchSummary> out;
    if (several) {
      for (const Tally& t : tallies) {
        if (t.failed)
          out.push_back(summarize(t, std::nullopt, t.failure));
        else if (t.outcome)
          out.push_back(summarize(t, t.outcome, ""));
        else
          out.push_back(summarize(t, outcome, failure));  // stopped before its walk ended
      }
    } else if (one) {
      out.push_back(summarize(*one, outcome, failure));
    }
    if (!out.empty()) window.summary(out);
  };
  Outcome outcome;
  try {
    outcome = several ? severalBranches(e, ticked, window, algorithm, tallies) : oneBranch(e, window, algorithm, one);
  } catch (const Stopped&) {
    outcome = Outcome::Interrupted;
  } catch (const std::exception& ex) {
    report(std::nullopt, ex.what());
    throw;
  }
  report(outcome, "");
  return outcome;
}

}  // namespace replication
