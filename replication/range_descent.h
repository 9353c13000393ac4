#pragma once

// The comparison's descent, where a product is decided unchanged: the branch
// sums the hashes of its rows by ranges of keys (256 products each) while
// the run sums the hashes of what it would write (row_hash.h); a range whose
// rows and sum agree needs nothing, one the branch has no row in is inserted
// whole, one that differs is asked again in ranges of 16, and what differs
// still is asked a hash per product. Only the branch's rows whose keys the
// centre has count, so rows of the branch's own (never deleted) do not make
// a range differ. A plain algorithm over what the branch answers
// (BranchSums), tested without a server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "replication/needs.h"

namespace replication {

// A central product that can be batched, by key.
struct KeyHash {
  std::int64_t key = 0;
  std::uint64_t hash = 0;
  int recNo = 0;
  bool predictable = false;  // false: always written, its hash unknown
};
using KeyHashes = std::vector<KeyHash>;

// Entries [from, to) of a sorted list.
struct Slice {
  std::size_t from, to;
};

// What the branch said of one range: its row count and the sum of its rows'
// hashes, in decimal, as the server's SUM gives it.
struct RangeSum {
  std::int64_t rows = 0;
  std::string sum;
};

// The branch rows of one key: how many, and whether any hashes otherwise
// than the central product (or cannot be told).
struct KeyRows {
  std::uint32_t rows = 0;
  bool differs = false;
};

// What the branch answers. Called from one thread at a time.
class BranchSums {
 public:
  virtual ~BranchSums() = default;
  // Once, with the entries sorted by key and distinct, before any question.
  virtual void prepare(const KeyHashes& entries) { (void)entries; }
  // Whether two consecutive keys `a` < `b` must not share a range (their
  // hashes are kept apart, as by two sessions).
  virtual bool apart(std::int64_t a, std::int64_t b) const {
    (void)a;
    (void)b;
    return false;
  }
  // What the branch holds within each of `ranges` of `from`: nothing where
  // it has no row.
  virtual std::vector<std::optional<RangeSum>> rangeSums(const KeyHashes& from, const std::vector<Slice>& ranges) = 0;
  // The rows of each of `keys` (sorted by key), compared with their hashes.
  virtual std::vector<KeyRows> keyRows(const std::vector<const KeyHash*>& keys) = 0;
  // How many keys one keyRows may be asked.
  virtual std::size_t keysPerLook() const = 0;
};

// Products a range holds at each coarse level; past the last, a hash per
// product.
inline constexpr std::size_t kLevels[] = {256, 16};

// Decides what each of `entries` needs, into `out` (by RecNo): a key the
// centre repeats goes Alone, each time, as the per-product step writes it.
// The entries' hashes come from `hashed`, called once the first level has
// been asked (so that the branch works meanwhile) with whether they are
// needed at all (not when the branch has none of these keys). Throws what
// `branch` throws.
void descend(KeyHashes& entries, BranchSums& branch, Survey& out, const std::function<void(bool needed)>& hashed);

}  // namespace replication
