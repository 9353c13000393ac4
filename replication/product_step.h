#pragma once

// The per-product reference: for each central product, one existence check on
// the branch and then its insert or update. The batched run hands it whatever
// it cannot batch, and the products of a batch that failed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/endpoints.h"
#include "db/writer_lock.h"
#include "replication/branch_table.h"
#include "replication/run.h"
#include "replication/run_window.h"
#include "replication/statement.h"
#include "replication/survey.h"

namespace replication {

class SpareBranch;

// The branch side of a walk: what is known of its table, and the products it
// stored with changes of its own (a value cut, replaced or clamped by a server
// without strict mode), one line each naming the product and the server's words.
struct BranchSide {
  BranchTable table;
  std::vector<std::string> changed;
  // The server's ids of the extra connections that wrote: after a silent
  // drop the server may keep their sessions, and the locks of a batch in
  // flight, until it notices; a reconnected run ends them.
  std::vector<unsigned long> sessions;
  // What landed: the products before `settled` (a RecNo) are on the branch or
  // needed nothing; among them those inserted and updated.
  int settled = 0;
  int inserted = 0, updated = 0;
  // The traffic of the branch's connections: the extra lanes' as they close,
  // the branch's own when the walk ends on it (then `trafficCounted`).
  std::int64_t bytes = 0;
  bool trafficCounted = false;
  // The run's hashes of the central rows, shared with the other branches
  // written at the same time; none for a branch alone.
  SharedHashes* hashes = nullptr;
  // Its second connection, opening since the first opened; none: opened
  // when the batches need it.
  SpareBranch* spare = nullptr;
  // Another branch of the run is on the same server: its rows are hashed
  // on one connection, as a second would only take processor from the
  // other branch and, without a key on codprod, read the table once more.
  bool sharedServer = false;
  // The branch table's lock, held by the branch's own connection while the
  // walk writes; further writing connections hold their parts of it.
  db::WriterLock lock;
  // A batch committed whose answer never came (RecNo of its first and last
  // rows): it may or may not be on the branch until a comparison says.
  std::optional<std::pair<int, int>> uncertain;
};

// Walks `count` products from qryProduto's current row on (all the rest when
// negative): status, then, when `branch` is given, the existence check and the
// insert or update (committed when `commitEach`, for a connection whose
// autocommit is off), next row, gauge, window events. The key and the
// statement's size are checked against the branch before anything reaches it,
// and the rows the branch reports matched against those the existence check
// found; the server's warnings about the values it stored go to
// `branch->changed`, the product still counting as written. A failure comes out as a ProductError naming the product
// ("PRODUTOS k de N") and carrying the underlying message. Stops early, returning Interrupted, when the window closes.
Outcome walkProducts(db::Endpoints& e, RunWindow& window, int total, BranchSide* branch, int count,
                     bool commitEach = false);

}  // namespace replication
