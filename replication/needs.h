#pragma once

// What each central product needs on a branch, as the comparison found it
// before anything is written; the writers go by it.

#include <cstdint>
#include <vector>

namespace replication {

enum class Need : std::uint8_t {
  Alone,    // the per-product step writes it: a key or value that cannot be batched, a repeated key
  Nothing,  // the branch already holds it
  Insert,   // no branch row has its key
  Update,   // a branch row with its key differs, or whether it does cannot be told
};

struct Survey {
  std::vector<Need> need;           // by RecNo - 1
  std::vector<std::uint32_t> rows;  // by RecNo - 1: the branch rows an update must match
  int inserts = 0, updates = 0, unchanged = 0, alone = 0;
  int queries = 0;          // the branch's answers compared: sums of ranges, hashes of products
  bool hashedOnce = false;  // the branch hashed its rows once, into a temporary table
  int secondChunks = 0;     // of those rows' chunks, the ones the second connection hashed
  int keptHashes = 0;       // the run's hashes taken from an earlier run (hash_cache.h)

  Need at(int recNo) const { return need[static_cast<std::size_t>(recNo - 1)]; }
  std::uint32_t rowsAt(int recNo) const { return rows[static_cast<std::size_t>(recNo - 1)]; }
};

}  // namespace replication
