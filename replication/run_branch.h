#pragma once

// One branch of a run as the run sees it, from its opening to its summary.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/endpoints.h"
#include "db/writer_lock.h"
#include "replication/branch_connections.h"
#include "replication/branch_table.h"
#include "replication/branch_walk.h"
#include "replication/central_read.h"
#include "replication/summary.h"

namespace replication {

// One ticked branch of the run, from its opening to its summary.
struct RunBranch {
  explicit RunBranch(db::Endpoints& e) : endpoints(&e), connections(std::make_unique<BranchConnections>(e)) {}

  // How far it got before its walk: ready, or why not (its warning, shown
  // already). SameServer, Refused (its table cannot take the products, or
  // another branch of the run reaches it too), Busy (another run writes it).
  enum class State { Ready, NotConnected, SameServer, Refused, Busy } state = State::Ready;
  std::string warning;
  bool ready() const { return state == State::Ready; }
  // Left out before its walk, with its warning.
  void leaveOut(State why, std::string text) {
    state = why;
    warning = std::move(text);
    ended = std::chrono::system_clock::now();
  }

  db::Endpoints* endpoints;
  std::unique_ptr<BranchConnections> connections;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  // When its part of the run ended, before any box about it stood open.
  std::optional<std::chrono::system_clock::time_point> ended;
  // What its own connection had carried before this run (kept open from an
  // earlier one): the run's traffic is counted from there.
  std::int64_t bytesBefore = 0;
  BranchTable table;
  std::optional<db::WriterLock> lock;  // asked for with the table's reading
  BranchPlan plan;                     // made once its table is read
  std::optional<BranchResult> result;  // once walked

  db::Connection& connection() const { return endpoints->Juazeiro; }
  const std::string& label() const { return endpoints->Juazeiro.label(); }
};

// Points the branch's walk at the central rows that `central` read: a
// cursor of its own over them, but for the branch whose endpoints are
// `central`'s, which walks theirs as it stands. The rows are never opened
// again under another branch that reads them. Any thread, once the central
// rows are read.
void shareCentralRows(RunBranch& b, const db::Endpoints& central);

// What a branch's preparation needs of the run's other branches, when it
// runs beside them; a branch alone has none, the defaults. Called on the
// branch's own thread.
class BranchSiblings {
 public:
  virtual ~BranchSiblings() = default;
  // `b` was checked against the central server's mark.
  virtual void checked(const RunBranch& b) { (void)b; }
  // Its table was read: its server is known.
  virtual void tableRead(const RunBranch& b) { (void)b; }
  // Which of the run's other branches holds the lock `b` was refused.
  virtual const RunBranch* holderOf(const RunBranch& b) {
    (void)b;
    return nullptr;
  }
  // Whether another branch of the run is on b's server (asked once).
  virtual bool sharesServer(const RunBranch& b) {
    (void)b;
    return false;
  }
};

struct Preparing {
  Algorithm algorithm = Algorithm::Batched;
  bool preview = false;  // nothing is to be written: no lock, no further connection, no early hashing
  // Whose mark tells the central server apart; none: not checked.
  const CentralRead* ahead = nullptr;
};

// Readies an open branch for its walk or its preview, the same steps for
// a branch alone, for several and for the preview: not the central server
// (by the mark), its table read and fit to take the products, its lock
// taken for this run (not for a preview), its plan made (planBranch) and
// its early hashing begun. One that fails a check is left out with its
// warning (RunBranch::leaveOut). Any thread; what it waits on is cut by
// b.connections->cut(). Throws db::Error from the branch.
void prepareBranch(RunBranch& b, const Preparing& how, BranchSiblings& siblings);

// Opens the branch's own connection (kept open from an earlier run, it is
// counted from where it stands). Any thread; the failure, or null.
std::exception_ptr openBranch(RunBranch& b);

// `failure`: why the run stopped before this branch's walk ended, if it did.
BranchSummary summarize(const RunBranch& b, const std::string& failure);

// The products the branch stored with changes of its own, for the end-of-run
// warning; a long list is cut, the count always whole.
std::string changedSummary(const std::vector<std::string>& changed);

}  // namespace replication
