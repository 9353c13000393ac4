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
  bool sharedServer = false;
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

// Opens the branch's own connection (kept open from an earlier run, it is
// counted from where it stands). Any thread; the failure, or null.
std::exception_ptr openBranch(RunBranch& b);

// `failure`: why the run stopped before this branch's walk ended, if it did.
BranchSummary summarize(const RunBranch& b, const std::string& failure);

// The products the branch stored with changes of its own, for the end-of-run
// warning; a long list is cut, the count always whole.
std::string changedSummary(const std::vector<std::string>& changed);

}  // namespace replication
