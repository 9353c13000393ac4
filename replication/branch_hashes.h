#pragma once

// The branch side of the comparison: the branch server hashes its rows
// (row_hash.h) into a temporary table of each session that takes part, made
// once a comparison so that the closer looks cost it nothing more, and then
// sums them by ranges of keys and gives them by key (BranchSums). A server
// that cannot make the table (a user without the right, MySQL's syntax)
// hashes its rows at each look instead. Its rows never travel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "replication/range_descent.h"
#include "replication/row_hash.h"

namespace replication {

// A second connection to the branch that may share the hashing: lend()
// waits until it is open and lends it for the comparison (null when it will
// not open, or `stop` was set first). It holds nothing uncommitted, and is
// left so. Thread-safe.
class SecondConnection {
 public:
  virtual ~SecondConnection() = default;
  virtual db::Connection* lend(const std::atomic<bool>& stop) = 0;
};

// The branch's rows hashed into the survey's temporary tables before the
// central table has arrived: begun on the second connection as soon as the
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

  // On `second`, on its own thread: plans the chunks and hashes those the
  // survey has not taken. Throws nothing: a failure leaves the survey to
  // hash as it would without it.
  void hashOn(db::Connection& second);
  // Whether hashOn has planned its chunks: from then on a survey takes over
  // what it began. Any thread.
  bool planned();

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
  std::int64_t rowsPerChunk_;
  bool spread_;
  std::int64_t rowsPerScan_;
};

// The branch's answers for one comparison, on `branch` (and the second
// connection's session once it takes part, unless `spread` is false: the
// server is busy with other branches, and a table without a key on codprod
// would be read once more for the second session's part). With `early`, the
// hashing begun on the second connection is taken over. `maxPacket` bounds
// a query's text. Throws db::Error from the branch.
class BranchHashes : public BranchSums {
 public:
  BranchHashes(db::Connection& branch, const HashShape& shape, std::uint64_t maxPacket, SecondConnection* second,
               EarlyHashes* early, bool spread);
  ~BranchHashes() override;

  void prepare(const KeyHashes& entries) override;
  bool apart(std::int64_t a, std::int64_t b) const override;
  std::vector<std::optional<RangeSum>> rangeSums(const KeyHashes& from, const std::vector<Slice>& ranges) override;
  std::vector<KeyRows> keyRows(const std::vector<const KeyHash*>& keys) override;
  std::size_t keysPerLook() const override { return perLook_; }

  // Drops this session's table (the second's goes with its connection).
  void finish();

  bool hashedOnce() const { return hashedOnce_; }     // into the tables, once
  int secondChunks() const { return secondChunks_; }  // of those rows' chunks, the second session's
  int queries() const { return queries_; }            // the answers compared

 private:
  void hashIntoTable(const KeyHashes& entries);
  void fill(int session, const KeyHashes& entries, Slice c);
  bool adoptEarly(EarlyHashes::State& e);
  void dropTable();
  int sessionOf(std::int64_t key) const;
  std::vector<std::optional<RangeSum>> rangeSumsOn(db::Connection& on, const KeyHashes& from,
                                                   const std::vector<Slice>& ranges, int& asked);
  std::string keyRuns(const KeyHashes& from, const std::vector<Slice>& ranges, std::size_t at, std::size_t n) const;
  std::vector<KeyRows> keyRowsOn(db::Connection& on, const std::vector<const KeyHash*>& keys);

  db::Connection& branch_;
  SecondConnection* second_;
  EarlyHashes* early_;
  bool spread_;
  // The connections whose tables hold hashes: this one, and the second's
  // when it took part in the fill.
  db::Connection* sessions_[2] = {nullptr, nullptr};
  bool tableMade_[2] = {false, false};
  // The first key of each chunk of the fill, and the session that hashed it.
  std::vector<std::int64_t> chunkFirst_;
  std::vector<std::uint8_t> chunkSession_;
  // What the looks read: the branch's table and its hashes as SQL, or
  // kHashTable and its column.
  std::string source_ = "cadprod";
  std::string sumSql_, leafSql_;
  std::size_t perQuery_ = 4000;
  std::size_t perLook_ = 65536;
  bool hashedOnce_ = false;
  int secondChunks_ = 0;
  int queries_ = 0;
};

}  // namespace replication
