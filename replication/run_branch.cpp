#include "replication/run_branch.h"

#include <algorithm>
#include <exception>

#include "db/writer_lock.h"
#include "replication/row_hash.h"
#include "replication/statement.h"
#include "replication/texts.h"

namespace replication {

void prepareBranch(RunBranch& b, const Preparing& how, BranchSiblings& siblings) {
  db::Connection& c = b.connection();
  if (how.algorithm != Algorithm::PerProduct && !how.preview) b.connections->openSecond();
  if (const std::optional<db::CentralMark> mark = how.ahead ? how.ahead->markNow() : std::nullopt) {
    const std::vector<std::string> same = db::sameAsMarked(*mark, {&c});
    if (!same.at(0).empty()) {
      siblings.checked(b);
      b.leaveOut(RunBranch::State::SameServer, sameServerWarning(b.label(), same[0]));
      return;
    }
  }
  siblings.checked(b);
  std::optional<db::WriterLock> lock;
  b.table = readBranchTable(c, how.preview ? nullptr : &lock);
  siblings.tableRead(b);
  if (const std::string why = storageRefusal(b.table); !why.empty()) {
    b.leaveOut(RunBranch::State::Refused, refusedTableWarning(b.label(), why, tableFix(b.table)));
    return;
  }
  if (!how.preview) {
    b.lock = lock ? std::move(*lock) : db::takeWriterLock(c, kBranchTable);
    if (!b.lock->taken) {
      if (const RunBranch* other = b.lock->holder ? siblings.holderOf(b) : nullptr)
        b.leaveOut(RunBranch::State::Refused, sameBranchWarning(b.label(), other->label(), b.lock->where));
      else
        b.leaveOut(RunBranch::State::Busy, busyWarning(b.label(), *b.lock));
      return;
    }
  }
  b.plan = planBranch(how.algorithm, b.table, c, siblings.sharesServer(b));
  // Written product by product on this connection, where the server needs it.
  if (!b.plan.readCommitted && !how.preview) c.execute("set session " + c.isolationVariable() + " = 'REPEATABLE-READ'");
  if (b.plan.hashEarly && !how.preview)
    b.connections->hashEarly(b.table.declared, digestFor(c), b.plan.spread);
}

std::exception_ptr openBranch(RunBranch& b) {
  db::Connection& c = b.connection();
  try {
    b.bytesBefore = c.Connected() ? sessionBytes(c) : 0;
    c.SetConnected(true);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

void shareCentralRows(RunBranch& b, const db::Endpoints& central) {
  if (b.endpoints != &central) b.endpoints->qryProduto.OpenSharing(central.qryProduto);
}

// `failure`: why the run stopped before this branch's walk ended, if it did.
BranchSummary summarize(const RunBranch& b, const std::string& failure) {
  BranchSummary s;
  s.label = b.label();
  s.group = b.connection().group();
  s.start = b.start;
  s.link = b.connection().link();
  if (b.state == RunBranch::State::NotConnected) {
    // What the connection of an earlier click was says nothing of this one.
    s.link = {};
    s.result = BranchSummary::Result::NotConnected;
    s.failure = b.warning;
  } else if (!b.ready()) {
    s.result = BranchSummary::Result::Failed;
    s.failure = b.warning;
  } else if (!b.result) {
    // Stopped before its walk ended: the run failed, or the window closed.
    s.result = failure.empty() ? BranchSummary::Result::Interrupted : BranchSummary::Result::Failed;
    s.failure = failure;
  } else {
    const BranchResult& r = *b.result;
    if (r.failure) {
      s.result = BranchSummary::Result::Failed;
      try {
        std::rethrow_exception(r.failure);
      } catch (const std::exception& ex) {
        s.failure = ex.what();
      }
    } else if (r.outcome == Outcome::Interrupted) {
      s.result = BranchSummary::Result::Interrupted;
    }
    s.inserted = r.landed.inserted;
    s.updated = r.landed.updated;
    s.unchanged = std::max(0, r.landed.settled - 1 - r.landed.inserted - r.landed.updated);
    s.bytes = r.bytes;
    s.reconnections = r.reconnections;
    s.nonTransactional = !b.table.transactional;
    s.engine = b.table.engine;
  }
  s.end = b.ended.value_or(std::chrono::system_clock::now());
  return s;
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

}  // namespace replication
