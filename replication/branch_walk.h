#pragma once

// One branch's walk over the central products, once the branch is open,
// checked and its table's lock taken: the comparison (survey.h), then the
// writes, by batches (pipeline.h) or product by product (product_step.h);
// a connection lost midway is opened again as the settings say, each attempt
// going on from the first product not yet committed.

#include <cstdint>
#include <exception>

#include "db/endpoints.h"
#include "db/writer_lock.h"
#include "replication/branch_connections.h"
#include "replication/branch_table.h"
#include "replication/central_hashes.h"
#include "replication/landed.h"
#include "replication/outcome.h"
#include "replication/progress.h"

namespace replication {

// How a branch is compared and written: decided once, by planBranch, when
// its table has been read; whatever comes after (the early hashing, the
// walk, the preview) reads it.
struct BranchPlan {
  // Compared, then written in batches (writtenInBatches); otherwise product
  // by product, each whatever the branch holds. The central rows must also
  // be readable as values (CentralReader::prepare), known at the walk.
  bool batched = false;
  bool arrays = false;     // its batches with MariaDB's array binding
  bool hashEarly = false;  // its rows hashed on its second connection while the centre arrives
  // Hashed on all its connections; not when another branch of the run is
  // on the same server: a second would only take processor from the other
  // branch and, without a key on codprod, read the table once more.
  bool spread = true;
  // Its writes at READ COMMITTED, as its sessions open (db::Connection): an
  // update takes no gap lock. Not where the branch logs statements
  // (BranchTable::statementLog): InnoDB writes only at REPEATABLE READ there.
  bool readCommitted = true;
};
// The plan for `table` on the open `branch`; `sharedServer`: another branch
// of the run is on its server.
BranchPlan planBranch(Algorithm algorithm, const BranchTable& table, const db::Connection& branch, bool sharedServer);

// What a walk starts from.
struct BranchWalk {
  db::Endpoints& endpoints;  // its qryProduto holds the central rows, read already
  BranchConnections& connections;
  BranchTable table;
  db::WriterLock lock;  // taken; taken again after a reconnect
  BranchPlan plan;
  // The run's hashes of the central rows, shared with the branches written
  // at the same time; none for a branch alone.
  SharedHashes* hashes = nullptr;
  // The own connection's traffic before the run (-1: unknown), and what
  // its sessions lost midway carried.
  std::int64_t bytesBefore = 0;
  std::int64_t carried = 0;
};

// How a walk ended: its outcome, or its failure (a ProductError naming the
// product, or a db::Error); what landed either way; the traffic of its
// connections both ways (-1 when it cannot be told).
struct BranchResult {
  Outcome outcome = Outcome::Done;
  std::exception_ptr failure;
  Landed landed;
  std::int64_t bytes = -1;
  int reconnections = 0;  // times the lost link was opened again
};

// Walks every central product onto the branch. Never throws: a failure is
// in the result.
BranchResult walkBranch(BranchWalk& walk, Progress& progress, int total);

}  // namespace replication
