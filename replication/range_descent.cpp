#include "replication/range_descent.h"

#include <algorithm>
#include <iterator>

namespace replication {

namespace {

// Sums of up to 2^64 hashes, exactly as the server's SUM gives them.
__extension__ using Sum = unsigned __int128;

std::string decimal(Sum v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

class Descent {
 public:
  Descent(BranchSums& branch, Survey& out) : branch_(branch), out_(out) {}

  void run(KeyHashes& entries, const std::function<void(bool)>& hashed) {
    std::sort(entries.begin(), entries.end(), [](const KeyHash& a, const KeyHash& b) { return a.key < b.key; });
    // Kept in place: a copy of every entry costs more than the sort.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t j = i + 1;
      while (j < entries.size() && entries[j].key == entries[i].key) ++j;
      if (j - i > 1) {
        for (std::size_t k = i; k < j; ++k) set(entries[k].recNo, Need::Alone, 0);
      } else {
        entries[kept++] = entries[i];
      }
      i = j;
    }
    entries.resize(kept);

    // The first level over every product, asked before the run's own hashes
    // are ready: the branch hashes its rows while the run hashes its own.
    branch_.prepare(entries);
    const std::vector<Slice> first = firstRanges(entries);
    const std::vector<std::optional<RangeSum>> sums = branch_.rangeSums(entries, first);
    hashed(std::any_of(sums.begin(), sums.end(), [](const auto& r) { return r.has_value(); }));

    for (const KeyHash& e : entries) (e.predictable ? hashed_ : unhashed_).push_back(e);
    std::vector<Slice> open;
    for (std::size_t j = 0; j < first.size(); ++j) {
      const Slice r = first[j];
      if (!sums[j]) {
        for (std::size_t i = r.from; i < r.to; ++i) set(entries[i].recNo, Need::Insert, 0);
        continue;
      }
      if (matches(entries, r, *sums[j])) {
        for (std::size_t i = r.from; i < r.to; ++i) set(entries[i].recNo, Need::Nothing, 0);
        continue;
      }
      // Looked at closer: the hashed products of the range.
      const auto byKey = [](const KeyHash& e, std::int64_t k) { return e.key < k; };
      const auto from = std::lower_bound(hashed_.begin(), hashed_.end(), entries[r.from].key, byKey);
      const auto to = std::lower_bound(hashed_.begin(), hashed_.end(), entries[r.to - 1].key + 1, byKey);
      if (from != to)
        open.push_back(
            {static_cast<std::size_t>(from - hashed_.begin()), static_cast<std::size_t>(to - hashed_.begin())});
    }
    for (std::size_t l = 1; l < std::size(kLevels) && !open.empty(); ++l) open = compareRanges(open, kLevels[l]);

    std::vector<const KeyHash*> leaf;
    for (const Slice& s : open)
      for (std::size_t i = s.from; i < s.to; ++i) leaf.push_back(&hashed_[i]);
    for (const KeyHash& e : unhashed_)
      if (out_.at(e.recNo) == Need::Update) leaf.push_back(&e);  // not settled by its range
    std::sort(leaf.begin(), leaf.end(), [](const KeyHash* a, const KeyHash* b) { return a->key < b->key; });
    const std::size_t perLook = std::max<std::size_t>(1, branch_.keysPerLook());
    for (std::size_t i = 0; i < leaf.size(); i += perLook) {
      const std::vector<const KeyHash*> keys(
          leaf.begin() + static_cast<std::ptrdiff_t>(i),
          leaf.begin() + static_cast<std::ptrdiff_t>(std::min(leaf.size(), i + perLook)));
      const std::vector<KeyRows> rows = branch_.keyRows(keys);
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (rows[k].rows == 0)
          set(keys[k]->recNo, Need::Insert, 0);
        else if (rows[k].differs)
          set(keys[k]->recNo, Need::Update, rows[k].rows);
        else
          set(keys[k]->recNo, Need::Nothing, 0);
      }
    }
  }

 private:
  void set(int recNo, Need need, std::uint32_t rows) {
    out_.need[static_cast<std::size_t>(recNo - 1)] = need;
    out_.rows[static_cast<std::size_t>(recNo - 1)] = rows;
  }

  // kLevels[0] products each, cut where the branch keeps two keys apart.
  std::vector<Slice> firstRanges(const KeyHashes& entries) const {
    std::vector<Slice> first;
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t end = std::min(entries.size(), i + kLevels[0]);
      for (std::size_t k = i + 1; k < end; ++k)
        if (branch_.apart(entries[k - 1].key, entries[k].key)) end = k;
      first.push_back({i, end});
      i = end;
    }
    return first;
  }

  static bool matches(const KeyHashes& from, Slice r, const RangeSum& got) {
    Sum sum = 0;
    for (std::size_t i = r.from; i < r.to; ++i) {
      if (!from[i].predictable) return false;
      sum += from[i].hash;
    }
    return static_cast<std::size_t>(got.rows) == r.to - r.from && got.sum == decimal(sum);
  }

  // The ranges of `size` hashed products within `slices` whose branch sum
  // differs; those the branch lacks entirely are inserts, those equal need
  // nothing.
  std::vector<Slice> compareRanges(const std::vector<Slice>& slices, std::size_t size) {
    std::vector<Slice> ranges;
    for (const Slice& s : slices)
      for (std::size_t i = s.from; i < s.to; i += size) ranges.push_back({i, std::min(s.to, i + size)});
    const std::vector<std::optional<RangeSum>> sums = branch_.rangeSums(hashed_, ranges);
    std::vector<Slice> differ;
    for (std::size_t j = 0; j < ranges.size(); ++j) {
      const Slice r = ranges[j];
      const Need need = !sums[j] ? Need::Insert : matches(hashed_, r, *sums[j]) ? Need::Nothing : Need::Update;
      if (need == Need::Update) {
        differ.push_back(r);
        continue;
      }
      for (std::size_t i = r.from; i < r.to; ++i) set(hashed_[i].recNo, need, 0);
    }
    return differ;
  }

  BranchSums& branch_;
  Survey& out_;
  KeyHashes hashed_, unhashed_;
};

}  // namespace

void descend(KeyHashes& entries, BranchSums& branch, Survey& out, const std::function<void(bool)>& hashed) {
  Descent(branch, out).run(entries, hashed);
}

}  // namespace replication
