#pragma once

// The plan of a batched run, made before anything is written: what each
// central product needs on the branch, found by checksums. The branch hashes
// its rows (once, into a temporary table of the session, where it may) and
// sums them by ranges of keys while the run hashes what it would write
// (checksum.h); only inside ranges that differ does it look closer, down to a
// hash per product, and the branch's full rows never travel. Nothing of the
// branch's is written: the writes follow in the central table's order
// (batched_run.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/query.h"
#include "replication/central_row.h"
#include "replication/needs.h"
#include "replication/row_hash.h"
#include "replication/stored_form.h"

namespace replication {

// What the branch's columns look like to the row hash.
struct HashShape {
  const std::vector<db::Column>& declared;
  FloatForm form;
  Digest digest;
};

// The run's own hashes of the central products, shared by the surveys of
// branches whose tables are declared alike: branches surveyed at the same
// time hash the same rows once between them, each taking the part no other
// has taken yet. Thread-safe; lives as long as the run.
class SharedHashes {
 public:
  SharedHashes();
  ~SharedHashes();
  SharedHashes(const SharedHashes&) = delete;
  SharedHashes& operator=(const SharedHashes&) = delete;

  struct Set;
  // The hashes for branch columns shaped `shape`, over the rows of `central`.
  Set& forShape(const HashShape& shape, const db::Query& central);

 private:
  std::mutex m_;
  std::map<std::string, std::unique_ptr<Set>> sets_;
};

// A second connection to the branch, which hashes part of its rows at the
// same time when it opens in time: blocks until it is open (giving it) or
// `stop` is set or it never will be (giving null). It must hold nothing
// uncommitted, and is left so.
using HelperConnection = std::function<db::Connection*(const std::atomic<bool>& stop)>;

// The branch's rows hashed into the survey's temporary tables before the
// central table has arrived: begun on the spare connection as soon as the
// branch is open and checked, in chunks of keys, and joined by the survey's
// own connection when it starts (surveyBranch). The central keys are not
// known yet, so every row of the branch is hashed. Thread-safe.
class EarlyHashes {
 public:
  // For a MariaDB branch whose copied columns and codprod are `declared`,
  // hashed with `digest`; a chunk holds about `rowsPerChunk` rows (keys
  // spread evenly), a second's work or so on a modest server. Unless
  // `spread` is false, a table the survey would share between its two
  // connections is cut in two chunks at least. A table whose rows are not
  // stored in codprod's order (InnoDB's primary key) is read whole by each
  // chunk's statement: up to `rowsPerScan` rows, it is hashed in one (up to
  // half as many by the server's estimate, uncounted).
  static constexpr std::int64_t kRowsPerChunk = 65536;
  static constexpr std::int64_t kRowsPerScan = 262144;
  EarlyHashes(const std::vector<db::Column>& declared, Digest digest, std::int64_t rowsPerChunk = kRowsPerChunk,
              bool spread = true, std::int64_t rowsPerScan = kRowsPerScan);
  ~EarlyHashes();
  EarlyHashes(const EarlyHashes&) = delete;
  EarlyHashes& operator=(const EarlyHashes&) = delete;

  // On `spare`, on its own thread: plans the chunks and hashes those the
  // survey has not taken. Throws nothing: a failure leaves the survey to
  // hash as it would without it.
  void hashOn(db::Connection& spare);

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
  std::int64_t rowsPerChunk_;
  bool spread_;
  std::int64_t rowsPerScan_;
};

// Reads qryProduto from its current row to the end (and leaves it on that
// row; the products before it stay Need::Alone, uncounted) and compares them
// with the branch's cadprod through `branch`, whose columns are `declared`
// (the copied ones in order, then codprod). `maxPacket` bounds a query's text.
// Throws db::Error from the branch. `branch` must hold nothing uncommitted:
// the survey ends its transaction (it writes only a temporary table).
// With `shared`, the run's hashes come from (and go to) it; with `helper`,
// its connection may share the branch's work (unless `spread` is false: the
// branch's server is busy with other branches, and a table without a key
// on codprod would be read once more for the second connection's part);
// with `early`, the hashing begun on the helper's connection is taken over
// (the helper must then be that connection).
Survey surveyBranch(db::Query& qryProduto, const CentralReader& reader, db::Connection& branch,
                    const std::vector<db::Column>& declared, std::uint64_t maxPacket, SharedHashes* shared = nullptr,
                    const HelperConnection* helper = nullptr, EarlyHashes* early = nullptr, bool spread = true);

}  // namespace replication
