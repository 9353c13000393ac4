#pragma once

// The central side of the comparison: the run's hash of each central
// product, as the branch would hold it (row_hash.h, stored_form.h), made on
// threads of its own while the branch works; shared by the branches
// surveyed at the same time, and kept for the next run (hash_cache.h) for
// the rows whose bytes have not changed.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/connection.h"
#include "db/query.h"
#include "replication/central_row.h"
#include "replication/row_hash.h"

namespace replication {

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

// The hashes of `central`'s rows for a branch shaped `shape`: begun at
// once, on a thread of its own (alone, on a second one too, with what the
// processor has spare: the branch server, which hashes its rows as the
// central table arrives, is often done before the run; where it is not and
// shares this machine, its answer is what the comparison waits for), taken
// from `shared` where another branch has hashed them. `cursors` only makes
// the cursors over `central`'s rows: nothing runs on it. Stopped and waited
// for when it goes.
class CentralHashing {
 public:
  CentralHashing(db::Query& central, const CentralReader& reader, const HashShape& shape, SharedHashes* shared,
                 db::Connection& cursors);
  ~CentralHashing();
  CentralHashing(const CentralHashing&) = delete;
  CentralHashing& operator=(const CentralHashing&) = delete;

  // They are not needed: a product begun is finished, the rest left.
  void stop();
  // Waits for every hash; false when stopped first.
  bool wait();
  // The hash of the product at `recNo`, once waited for; nothing when its
  // stored form cannot be told (it is always written).
  std::optional<std::uint64_t> hash(int recNo) const;
  // Of those, how many came from the last run's.
  int reused() const;

 private:
  SharedHashes own_;
  SharedHashes::Set* set_ = nullptr;
  std::mutex m_;
  std::atomic<bool> enough_{false};
  std::future<bool> filled_, second_;
};

}  // namespace replication
