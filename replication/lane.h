#pragma once

// One branch connection that writes batches: the inserts and updates a batch's
// products need (batches.h) in one round trip each, inside a transaction that the
// batched run commits.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/query.h"
#include "replication/batches.h"
#include "replication/branch_table.h"

namespace replication {

class Lane {
 public:
  // On a branch connection, lent for the lane's life; on one that
  // `outlivesRun` (the branch's own), autocommit comes back on when the lane
  // ends.
  Lane(db::Connection& c, bool outlivesRun);
  // Rolls back whatever is not committed; never throws.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Checks that the branch table suits batching (its codprod is an integer
  // column). False when it does not; `arrays` allows MariaDB's array binding
  // where the server offers it. `declared`: the table's columns as read
  // already (BranchTable), else read here. `readCommitted`: its batches are
  // written at READ COMMITTED, so that no write waits on a gap that another
  // lane's open batch has locked (BranchTable::statementLog says when not).
  bool prepare(bool arrays, const std::vector<db::Column>& declared = {}, bool readCommitted = false);
  // The branch's copied columns and codprod as it declares them, once prepared.
  const std::vector<db::Column>& declared() const { return declared_; }

  // A further connection of the run: from its first write on, it holds
  // `part` of the branch table's lock (db::writerPart).
  void holdPart(std::string part) { part_ = std::move(part); }

  // Sends the inserts and updates of one batch, uncommitted. A product to
  // insert that the branch may hold by now (registered there since the
  // comparison) never ends as a second row, but is updated instead, its
  // `need` and `rows` changed so: on MariaDB, found by the commit (in its
  // round trip), on other servers asked for before the inserts.
  // Throws db::Error.
  void write(Batch& batch);
  // Commits `batch` as write left it. On MariaDB, a batch with an inserted
  // product that the branch now holds twice is rolled back by the commit
  // itself, those products asked for, and the batch written and committed
  // again with them updated (a product registered at each try: refused,
  // rolled back). Throws db::Error.
  void commit(Batch& batch);
  void rollback() noexcept;
  // Its connection, for Connection::cancel from the window's thread while a
  // worker waits on it.
  db::Connection& connection() { return c_; }

 private:
  // Those of `inserts` the branch holds now, moved to `updates`.
  void takeRegistered(std::vector<Product*>& inserts, std::vector<Product*>& updates);
  void insertArray(const std::vector<const Product*>& rows);
  void updateArray(const std::vector<const Product*>& rows, std::uint64_t matched);
  void insertRows(const std::vector<const Product*>& rows);
  void updateRows(const std::vector<const Product*>& rows, std::uint64_t matched);

  db::Connection& c_;
  bool outlivesRun_;
  bool arrays_ = false;
  bool readCommitted_ = false;
  bool autocommitOff_ = false;
  bool uncommitted_ = false;
  bool checksAtCommit_ = false;        // MariaDB: see write
  std::vector<std::int64_t> inserted_;  // keys inserted since the last commit
  std::vector<db::Column> declared_;  // the branch's copied columns and codprod
  std::string part_;                  // see holdPart
  db::Query branchRows_, insertFull_, insertPart_, update_, insertArray_, updateArray_;
};

}  // namespace replication
