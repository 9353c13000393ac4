#include "replication/run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "replication/batched_run.h"
#include "replication/product_step.h"
#include "replication/statement.h"
#include "replication/summary.h"

namespace replication {

namespace {

// Opens one endpoint; a failure is only the fixed warning (and the reason,
// beside it, for whoever reads it).
bool open(db::Connection& c, std::string_view warning, RunWindow& window) {
  try {
    auto opened = std::async(std::launch::async, [&c] { c.SetConnected(true); });
    waitPumping(window, opened, [&c] { c.cancel(); });
    return !window.closing();
  } catch (const std::exception& ex) {
    if (window.closing()) return false;
    window.connectionFailed(ex.what());
    window.warn(std::string(warning), std::string(kAtencao));
    return false;
  }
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
bool reconnect(db::Connection& branch, BranchSide& side, RunWindow& window,
               const std::vector<unsigned>& waits, std::size_t& attempt, int from, int total,
               std::exception_ptr lost) {
  std::vector<unsigned long> old = side.sessions;
  old.push_back(branch.sessionId());
  side.sessions.clear();
  for (;; ++attempt) {
    window.setStatus(reconnectingStatus(static_cast<int>(attempt) + 1, static_cast<int>(waits.size()),
                                        from, total));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waits[attempt]);
    while (std::chrono::steady_clock::now() < until) {
      if (window.closing()) return false;
      window.processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window.closing()) return false;
    try {
      auto opened = std::async(std::launch::async, [&branch, &old] {
        branch.SetConnected(false);
        branch.SetConnected(true);
        // The sessions of a link that went silent may still hold the rows
        // of the batch that was in flight. Ids grow for as long as the
        // server runs: a larger one than ours is from before a restart.
        for (const unsigned long id : old) {
          if (id == 0 || id >= branch.sessionId()) continue;
          try {
            branch.execute("kill connection " + std::to_string(id));
          } catch (const db::Error&) {
            // Already gone.
          }
        }
      });
      waitPumping(window, opened, [&branch] { branch.cancel(); });
      return !window.closing();
    } catch (const db::Error& ex) {
      window.connectionFailed(ex.what());
      if (window.closing()) return false;
      // Every attempt failed: the run ends on the product that was lost.
      if (attempt + 1 == waits.size()) std::rethrow_exception(lost);
    }
  }
}

// The whole click; throws Stopped when the window closes while work on a
// server is cut short.
// What the summary needs of a run as it goes.
struct Tally {
  bool started = false;       // the question answered Yes with the branch ticked
  std::string notConnected;   // the warning, when the branch did not open
  std::optional<BranchSide>* side = nullptr;
  int total = 0;
};

Outcome atualizar(db::Endpoints& e, RunWindow& window, Algorithm algorithm, Tally& tally) {
  if (!window.ask(std::string(kPergunta), std::string(kAtencao))) return Outcome::Aborted;
  const auto notOpened = [&window] { return window.closing() ? Outcome::Interrupted : Outcome::Aborted; };
  if (!open(e.Origem, kSemCentral, window)) return notOpened();
  const bool branch = window.branchTicked();
  tally.started = branch;
  if (branch && !open(e.Juazeiro, kSemFilial, window)) {
    tally.notConnected = std::string(kSemFilial);
    return notOpened();
  }
  // A branch group that reaches the central server would overwrite the
  // master catalogue with the copy's conversions.
  if (branch) {
    if (const std::string same = cutOnClose(window, e.Juazeiro, [&e] { return e.sameServerAndDatabase(); });
        !same.empty()) {
      window.warn(std::string(kMesmoBanco) + " (" + same + "): " + std::string(kNadaEscrito) + ".",
                  std::string(kAtencao));
      return Outcome::Aborted;
    }
  }
  window.setControlsEnabled(false);

  db::Query& qryProduto = e.qryProduto;
  qryProduto.Close();
  // A large catalogue takes a while to arrive, and a silent link longer:
  // read off the window's thread, and a close cuts the read.
  {
    auto read = std::async(std::launch::async, [&qryProduto] { qryProduto.Open(); });
    try {
      waitPumping(window, read, [&e] { e.Origem.cancel(); });
    } catch (const db::Error&) {
      if (window.closing()) return Outcome::Interrupted;
      throw;
    }
    if (window.closing()) return Outcome::Interrupted;
  }
  const int QtRegistros = qryProduto.RecordCount();
  tally.total = QtRegistros;
  window.setStatus(std::string(kProdutos));
  window.setGaugeMax(qryProduto.RecordCount());
  window.setGaugeMin(0);

  std::optional<BranchSide>& side = *tally.side;
  if (branch)
    side = BranchSide{cutOnClose(window, e.Juazeiro, [&e] { return readBranchTable(e.Juazeiro); }), {}, {}};
  // A lost branch connection is opened again a few times; each attempt goes
  // on from the first product not yet committed.
  const std::vector<unsigned> waits = branch ? e.Juazeiro.reconnectWaits() : std::vector<unsigned>{};
  int from = 1;
  std::optional<Outcome> outcome;
  std::exception_ptr lost;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      if (QtRegistros > 0) qryProduto.SetRecNo(from);
      if (algorithm != Algorithm::PerProduct && side)
        outcome = walkBatched(e, window, QtRegistros, *side, algorithm == Algorithm::Batched);
      if (!outcome) outcome = walkProducts(e, window, QtRegistros, side ? &*side : nullptr, -1);
      break;
    } catch (const ProductError& ex) {
      if (window.closing()) return Outcome::Interrupted;
      if (!ex.connectionLost() || attempt == waits.size() || window.closing()) throw;
      from = ex.recNo();
      lost = std::current_exception();
    } catch (const db::Error& ex) {
      if (window.closing()) return Outcome::Interrupted;
      // Before any write of this attempt (the comparison, the lanes' set-up).
      if (!ex.connectionLost() || attempt == waits.size() || window.closing()) throw;
      lost = std::current_exception();
    }
    if (!reconnect(e.Juazeiro, *side, window, waits, attempt, from, QtRegistros, lost))
      return Outcome::Interrupted;
  }
  if (outcome == Outcome::Interrupted) return Outcome::Interrupted;

  window.setControlsEnabled(true);
  window.setStatus(std::string(kConcluido));
  if (side && !side->changed.empty()) {
    window.warn(changedSummary(side->changed), std::string(kAtencao));
    return Outcome::DoneWithChanges;
  }
  return Outcome::Done;
}

}  // namespace

namespace {

// The branch's summary, from how the run ended (`failure`: its message).
BranchSummary summarize(db::Endpoints& e, const Tally& tally, std::chrono::system_clock::time_point start,
                        std::optional<Outcome> outcome, const std::string& failure, bool lost) {
  BranchSummary s;
  s.label = e.Juazeiro.label();
  s.start = start;
  s.link = e.Juazeiro.link();
  if (!tally.notConnected.empty()) {
    s.result = BranchSummary::Result::NotConnected;
    s.failure = tally.notConnected;
  } else if (!outcome) {
    s.result = BranchSummary::Result::Failed;
    s.failure = failure;
  } else if (*outcome == Outcome::Interrupted) {
    s.result = BranchSummary::Result::Interrupted;
  }
  if (const auto& side = *tally.side) {
    s.inserted = side->inserted;
    s.updated = side->updated;
    s.unchanged = std::max(0, side->settled - 1 - side->inserted - side->updated);
    // A connection that was lost or cut is not asked for its traffic.
    if (s.result == BranchSummary::Result::Done || (s.result == BranchSummary::Result::Failed && !lost)) {
      const std::int64_t main = sessionBytes(e.Juazeiro);
      if (main >= 0) s.bytes = main + side->bytes;
    }
  }
  s.end = std::chrono::system_clock::now();
  return s;
}

}  // namespace

Outcome btnAtualizarClick(db::Endpoints& e, RunWindow& window, Algorithm algorithm) {
  const auto start = std::chrono::system_clock::now();
  std::optional<BranchSide> side;
  Tally tally;
  tally.side = &side;
  const auto report = [&](std::optional<Outcome> outcome, const std::string& failure, bool lost) {
    if (!tally.started) return;
    window.summary({summarize(e, tally, start, outcome, failure, lost)});
  };
  Outcome outcome;
  try {
    outcome = atualizar(e, window, algorithm, tally);
  } catch (const Stopped&) {
    outcome = Outcome::Interrupted;
  } catch (const ProductError& ex) {
    report(std::nullopt, ex.what(), ex.connectionLost());
    throw;
  } catch (const db::Error& ex) {
    report(std::nullopt, ex.what(), ex.connectionLost());
    throw;
  } catch (const std::exception& ex) {
    report(std::nullopt, ex.what(), false);
    throw;
  }
  // Answered No, or the central server did not open: nothing to summarize.
  if (outcome != Outcome::Aborted || !tally.notConnected.empty()) report(outcome, "", false);
  return outcome;
}

}  // namespace replication
