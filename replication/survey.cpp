#include "replication/survey.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "replication/checksum.h"
#include "replication/columns.h"

namespace replication {

namespace {

// Products a range holds at each coarse level: the whole table is hashed in
// ranges of the first size, and a range that differs is hashed again in
// ranges of the next; past the last, a hash per product.
constexpr std::size_t kLevels[] = {256, 16};

struct Entry {
  std::int64_t key = 0;
  std::uint64_t hash = 0;
  int recNo = 0;
  bool predictable = false;  // false: always written, its hash unknown
};

using Entries = std::vector<Entry>;
struct Slice {
  std::size_t from, to;  // [from, to) of the sorted entries
};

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

std::optional<std::int64_t> integer(std::string_view s) {
  std::int64_t v;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

class Surveyor {
 public:
  Surveyor(db::Connection& branch, const std::vector<db::Column>& declared, std::uint64_t maxPacket,
           Survey& out)
      : branch_(branch), out_(out) {
    std::vector<std::string> names;
    for (const CopiedColumn& c : kColumns) names.emplace_back(c.name);
    names.emplace_back("codprod");
    hashSql_ = rowHashSql(declared, names);
    hexSql_ = rowHashHexSql(declared, names);
    // A query names at most this many ranges or keys: a few bytes each, far
    // below the branch's packet limit.
    perQuery_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(maxPacket / 64, 64, 4000));
  }

  void run(Entries& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // A key the centre repeats goes alone, each time, as the per-product step does.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
      if (entries[i].key == entries[i + 1].key) {
        for (std::size_t j = i; j < entries.size() && entries[j].key == entries[i].key; ++j)
          set(entries[j].recNo, Need::Alone, 0);
      }
    for (const Entry& e : entries) {
      if (out_.at(e.recNo) == Need::Alone) continue;
      (e.predictable ? hashed_ : unhashed_).push_back(e);
    }

    std::vector<Slice> open{{0, hashed_.size()}};
    for (std::size_t size : kLevels) {
      if (open.empty()) break;
      open = compareRanges(open, size);
    }
    std::vector<const Entry*> leaf;
    for (const Slice& s : open)
      for (std::size_t i = s.from; i < s.to; ++i) leaf.push_back(&hashed_[i]);
    for (const Entry& e : unhashed_) leaf.push_back(&e);
    std::sort(leaf.begin(), leaf.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    for (std::size_t i = 0; i < leaf.size(); i += perQuery_)
      compareProducts(std::vector<const Entry*>(leaf.begin() + static_cast<std::ptrdiff_t>(i),
                                                leaf.begin() + static_cast<std::ptrdiff_t>(std::min(leaf.size(), i + perQuery_))));
  }

 private:
  void set(int recNo, Need need, std::uint32_t rows) {
    out_.need[static_cast<std::size_t>(recNo - 1)] = need;
    out_.rows[static_cast<std::size_t>(recNo - 1)] = rows;
  }

  // The ranges of `size` products within `slices` whose branch hash differs;
  // those the branch lacks entirely are inserts, those equal need nothing.
  std::vector<Slice> compareRanges(const std::vector<Slice>& slices, std::size_t size) {
    std::vector<Slice> ranges;
    for (const Slice& s : slices)
      for (std::size_t i = s.from; i < s.to; i += size) ranges.push_back({i, std::min(s.to, i + size)});
    std::vector<Slice> differ;
    for (std::size_t i = 0; i < ranges.size(); i += perQuery_) {
      const std::vector<Slice> part(ranges.begin() + static_cast<std::ptrdiff_t>(i),
                                    ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), i + perQuery_)));
      for (const Slice& d : compareRangesOnce(part)) differ.push_back(d);
    }
    return differ;
  }

  std::vector<Slice> compareRangesOnce(const std::vector<Slice>& ranges) {
    // Range j starts at its first key; the branch rows counted are only those
    // whose keys fall in runs of central keys, so that rows of the branch's
    // own (never deleted) do not make a range differ on every run.
    std::string group = "0";
    if (ranges.size() > 1) {
      group = "interval(codprod";
      for (std::size_t j = 1; j < ranges.size(); ++j) group += "," + std::to_string(hashed_[ranges[j].from].key);
      group += ")";
    }
    std::string sql = "select " + group + ",count(*),sum(" + hashSql_ + ") from cadprod where " +
                      keyRuns(ranges) + (ranges.size() > 1 ? " group by 1" : "");
    db::Query q(branch_);
    q.SQL.setText(sql);
    q.Open();
    ++out_.queries;
    std::vector<bool> seen(ranges.size());
    std::vector<Slice> differ;
    for (; !q.Eof(); q.Next()) {
      const std::optional<std::int64_t> j = integer(q.Fields(0).raw());
      const std::optional<std::int64_t> n = integer(q.Fields(1).raw());
      if (!j || *j < 0 || static_cast<std::size_t>(*j) >= ranges.size() || !n) continue;
      if (*n == 0) continue;  // no rows at all: the aggregate's one row
      const Slice r = ranges[static_cast<std::size_t>(*j)];
      seen[static_cast<std::size_t>(*j)] = true;
      Sum sum = 0;
      for (std::size_t i = r.from; i < r.to; ++i) sum += hashed_[i].hash;
      if (static_cast<std::size_t>(*n) == r.to - r.from && q.Fields(2).raw() == decimal(sum)) {
        for (std::size_t i = r.from; i < r.to; ++i) set(hashed_[i].recNo, Need::Nothing, 0);
      } else {
        differ.push_back(r);
      }
    }
    for (std::size_t j = 0; j < ranges.size(); ++j)
      if (!seen[j])
        for (std::size_t i = ranges[j].from; i < ranges[j].to; ++i) set(hashed_[i].recNo, Need::Insert, 0);
    return differ;
  }

  // "codprod between a and b or ...": the ranges' keys as runs of consecutive
  // numbers; past perQuery_ runs the smallest gaps are closed (a branch row in
  // one only sends its range one level down).
  std::string keyRuns(const std::vector<Slice>& ranges) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (const Slice& r : ranges)
      for (std::size_t i = r.from; i < r.to; ++i) {
        const std::int64_t k = hashed_[i].key;
        if (!runs.empty() && runs.back().second + 1 == k) runs.back().second = k;
        else runs.emplace_back(k, k);
      }
    if (runs.size() > perQuery_) {
      std::vector<std::int64_t> gaps;
      for (std::size_t i = 1; i < runs.size(); ++i) gaps.push_back(runs[i].first - runs[i - 1].second);
      std::vector<std::int64_t> sorted = gaps;
      const std::size_t close = runs.size() - perQuery_;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(close - 1), sorted.end());
      const std::int64_t limit = sorted[close - 1];
      std::size_t closed = 0;
      std::vector<std::pair<std::int64_t, std::int64_t>> merged{runs[0]};
      for (std::size_t i = 1; i < runs.size(); ++i) {
        if (closed < close && gaps[i - 1] <= limit) {
          merged.back().second = runs[i].second;
          ++closed;
        } else {
          merged.push_back(runs[i]);
        }
      }
      runs = std::move(merged);
    }
    std::string sql = "(";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      sql += i ? " or " : "";
      sql += runs[i].first == runs[i].second
                 ? "codprod=" + std::to_string(runs[i].first)
                 : "codprod between " + std::to_string(runs[i].first) + " and " + std::to_string(runs[i].second);
    }
    return sql + ")";
  }

  // A hash per branch row of these keys: a key no row has is an insert; an
  // update must match every row it has.
  void compareProducts(const std::vector<const Entry*>& keys) {
    if (keys.empty()) return;
    std::string sql = "select codprod," + hexSql_ + " from cadprod where codprod in (";
    for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? "," : "") + std::to_string(keys[i]->key);
    db::Query q(branch_);
    q.SQL.setText(sql + ")");
    q.Open();
    ++out_.queries;
    std::vector<std::uint32_t> rows(keys.size());
    std::vector<bool> differs(keys.size());
    for (; !q.Eof(); q.Next()) {
      const std::optional<std::int64_t> key = integer(q.Fields(0).raw());
      if (!key) continue;
      const auto it = std::lower_bound(keys.begin(), keys.end(), *key,
                                       [](const Entry* e, std::int64_t k) { return e->key < k; });
      if (it == keys.end() || (*it)->key != *key) continue;
      const auto i = static_cast<std::size_t>(it - keys.begin());
      ++rows[i];
      const std::optional<std::uint64_t> h = q.Fields(1).IsNull() ? std::nullopt : parseHexHash(q.Fields(1).raw());
      if (!keys[i]->predictable || !h || *h != keys[i]->hash) differs[i] = true;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (rows[i] == 0) set(keys[i]->recNo, Need::Insert, 0);
      else if (differs[i]) set(keys[i]->recNo, Need::Update, rows[i]);
      else set(keys[i]->recNo, Need::Nothing, 0);
    }
  }

  db::Connection& branch_;
  Survey& out_;
  std::string hashSql_, hexSql_;
  std::size_t perQuery_ = 4000;
  Entries hashed_, unhashed_;
};

}  // namespace

Survey surveyBranch(db::Query& P, const CentralReader& reader, db::Connection& branch,
                    const std::vector<db::Column>& declared, std::uint64_t maxPacket) {
  Survey out;
  const int total = P.RecordCount();
  out.need.assign(static_cast<std::size_t>(total), Need::Alone);
  out.rows.assign(static_cast<std::size_t>(total), 0);
  if (total == 0) return out;

  // What the run would write, hashed as the branch would hold it.
  Entries entries;
  entries.reserve(static_cast<std::size_t>(total));
  std::vector<std::string> texts(kColumnCount + 1);
  for (P.SetRecNo(1); !P.Eof(); P.Next()) {
    const std::optional<Product> p = reader.product(P);
    if (!p) continue;  // stays Alone
    Entry e{p->key, 0, p->recNo, true};
    for (std::size_t i = 0; e.predictable && i < kColumnCount; ++i) {
      std::optional<std::string> t = storedText(declared[i], p->values[i]);
      if (t) texts[i] = std::move(*t);
      else e.predictable = false;
    }
    if (e.predictable) {
      texts[kColumnCount] = std::to_string(p->key);
      e.hash = rowHash(texts);
    }
    entries.push_back(e);
    out.need[static_cast<std::size_t>(p->recNo - 1)] = Need::Update;
  }
  P.SetRecNo(1);

  Surveyor(branch, declared, maxPacket, out).run(entries);
  for (Need n : out.need) {
    if (n == Need::Insert) ++out.inserts;
    else if (n == Need::Update) ++out.updates;
    else if (n == Need::Nothing) ++out.unchanged;
    else ++out.alone;
  }
  return out;
}

}  // namespace replication
