#include "replication/survey.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/value_text.h"
#include "replication/columns.h"
#include "replication/hash_cache.h"
#include "replication/row_hash.h"
#include "replication/stored_form.h"

namespace replication {

namespace {

// Products a range holds at each coarse level: the whole table is hashed in
// ranges of the first size, and a range that differs is hashed again in
// ranges of the next; past the last, a hash per product.
constexpr std::size_t kLevels[] = {256, 16};
// Rows one range query hashes at most: about a second on a modest server, so
// that it answers well inside the connection's read limit.
constexpr std::size_t kRowsPerQuery = 65536;
// A table of at most this many products is hashed into the table in one
// statement; a larger one, where a second connection takes part, in two
// halves, one for each connection (and no statement more than
// kRowsPerQuery), each a multiple of kLevels[0] so that a range never
// straddles two connections' tables. Few statements: past a sixth or so of
// its rows the server reads the whole table for each.
constexpr std::size_t kRowsPerFill = 16384;

// The branch's row hashes, computed once a survey into a temporary table of
// the session (gone with it) so that the closer looks at ranges that differ
// cost the server nothing more; a server that cannot make it (a user without
// the right, MySQL's syntax) hashes its rows at each look instead.
constexpr const char* kHashTable = "replicador_hashes";

// The statement that hashes the branch rows `where` selects (all when empty)
// into a session's table: made by its first, added to by the rest.
std::string fillSql(bool first, std::uint64_t heapBytes, const std::string& rowSql, const std::string& where) {
  const std::string rows = " select codprod," + rowSql + " h from cadprod" + (where.empty() ? "" : " where " + where);
  if (!first) return std::string("insert into ") + kHashTable + rows;
  // MEMORY: a few dozen bytes a row, well within the limit set for it.
  return "set statement max_heap_table_size=" + std::to_string(heapBytes) + " for create or replace temporary table " +
         kHashTable + " engine=memory" + rows;
}

// The branch columns a row hash covers, in order: the copied ones, then codprod.
std::vector<std::string> hashedNames() {
  std::vector<std::string> names;
  for (const CopiedColumn& c : kColumns) names.emplace_back(c.name);
  names.emplace_back("codprod");
  return names;
}

// Room for the hashes of `rows` rows.
std::uint64_t heapFor(std::uint64_t rows) { return 16 * 1024 * 1024 + 64 * rows; }

}  // namespace

struct EarlyHashes::State {
  std::mutex m;
  std::string rowSql;
  std::uint64_t heapBytes = 0;
  // Chunk i holds the keys above bounds[i - 1] up to bounds[i]; the first
  // from the lowest, the last to the highest.
  std::vector<std::int64_t> bounds;
  std::vector<int> session;  // per chunk: -1 not taken yet, 0 the survey's connection, 1 the spare
  std::size_t next = 0;
  bool planned = false;    // the chunks are known
  bool abandoned = false;  // nothing more is taken
  bool failed = false;     // a chunk did not land: no table can be trusted
  bool made[2] = {false, false};
  db::Connection* spare = nullptr;

  std::size_t chunks() const { return bounds.size() + 1; }

  std::string where(std::size_t i) const {
    if (bounds.empty()) return "";
    if (i == 0) return "codprod<=" + std::to_string(bounds[0]);
    const std::string above = "codprod>" + std::to_string(bounds[i - 1]);
    return i == bounds.size() ? above : above + " and codprod<=" + std::to_string(bounds[i]);
  }

  std::optional<std::size_t> take(int s) {
    std::lock_guard lock(m);
    if (!planned || abandoned || failed || next == chunks()) return std::nullopt;
    session[next] = s;
    return next++;
  }

  void fill(db::Connection& c, int s, std::size_t i) {
    bool first;
    {
      std::lock_guard lock(m);
      first = !made[s];
    }
    c.execute(fillSql(first, heapBytes, rowSql, where(i)));
    std::lock_guard lock(m);
    made[s] = true;
  }
};

EarlyHashes::EarlyHashes(const std::vector<db::Column>& declared, Digest digest, std::int64_t rowsPerChunk, bool spread,
                         std::int64_t rowsPerScan)
    : state_(std::make_unique<State>()),
      rowsPerChunk_(std::max<std::int64_t>(1, rowsPerChunk)),
      spread_(spread),
      rowsPerScan_(rowsPerScan) {
  state_->rowSql = rowHashSql(declared, hashedNames(), FloatForm::Bytes, digest);
}

EarlyHashes::~EarlyHashes() = default;

void EarlyHashes::hashOn(db::Connection& spare) {
  State& s = *state_;
  try {
    db::Query q(spare);
    // The ends of the keys come from the index; counting the rows reads
    // them all, so the server's estimate of their number says first whether
    // the table is hashed whole anyway.
    q.SQL.setText(
        "select min(codprod),max(codprod),(select count(*) from information_schema.statistics s join "
        "information_schema.tables t using (table_schema,table_name) where s.table_schema=database() and "
        "s.table_name='cadprod' and s.index_name='PRIMARY' and s.seq_in_index=1 and s.column_name='codprod' and "
        "t.engine='InnoDB'),(select table_rows from information_schema.tables where table_schema=database() and "
        "table_name='cadprod') from cadprod");
    q.Open();
    const auto number = [&q](int i) {
      return q.Eof() || q.Fields(i).IsNull() ? std::nullopt : wholeNumber(q.Fields(i).raw());
    };
    const std::optional<std::int64_t> low = number(0), high = number(1), estimate = number(3);
    const bool keyOrdered = number(2).value_or(0) > 0;
    q.Close();
    // Equal spans of keys: whatever the keys, each row is in one chunk. Few
    // chunks: each costs the server a pass over the table. Yet two at least
    // where the survey would share the table between its connections, so
    // that its own joins in instead of waiting for the spare's one; unless
    // each chunk would read every row (a plain index on codprod, the usual
    // case: two halves cost the server a fifth more than the whole).
    std::vector<std::int64_t> bounds;
    std::optional<std::int64_t> rows;
    if (!keyOrdered && rowsPerScan_ > 0 && estimate && *estimate <= rowsPerScan_ / 2) {
      // One chunk, room for twice the estimate: a table that outgrew it
      // fails the early hashing, and the survey hashes on its own.
      rows = rowsPerScan_;
    } else {
      q.SQL.setText("select count(*) from cadprod");
      q.Open();
      rows = number(0);
      q.Close();
      std::int64_t perChunk = rowsPerChunk_;
      if (!keyOrdered && rows && *rows <= rowsPerScan_)
        perChunk = std::max(perChunk, *rows);
      else if (spread_ && rows && *rows > static_cast<std::int64_t>(kRowsPerFill))
        perChunk = std::min(perChunk, (*rows + 1) / 2);
      if (rows && low && high && *rows > perChunk && *high > *low) {
        const std::int64_t n = (*rows + perChunk - 1) / perChunk;
        __extension__ using Wide = __int128;
        for (std::int64_t k = 1; k < n; ++k) {
          const auto b = static_cast<std::int64_t>(*low + Wide(*high - *low) * k / n);
          if (bounds.empty() || b > bounds.back()) bounds.push_back(b);
        }
      }
    }
    {
      std::lock_guard lock(s.m);
      s.bounds = std::move(bounds);
      s.session.assign(s.bounds.size() + 1, -1);
      s.heapBytes = heapFor(static_cast<std::uint64_t>(std::max<std::int64_t>(0, rows.value_or(0))));
      s.spare = &spare;
      s.planned = !s.abandoned;
    }
    while (const std::optional<std::size_t> i = s.take(1)) s.fill(spare, 1, *i);
    // Its reads in a transaction would hold shared locks on the branch's rows.
    if (spare.inTransaction()) spare.commit();
  } catch (...) {
    std::lock_guard lock(s.m);
    s.failed = true;
  }
}

namespace {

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

// What the branch said of one range: its row count and the sum of its hashes.
struct RangeSum {
  std::int64_t rows = 0;
  std::string sum;
};

class Surveyor {
 public:
  Surveyor(db::Connection& branch, const HashShape& shape, std::uint64_t maxPacket, Survey& out,
           const HelperConnection* helper, EarlyHashes* early, bool spread)
      : branch_(branch), out_(out), helper_(helper), early_(early), spread_(spread) {
    sessions_[0] = &branch;
    const std::vector<std::string> names = hashedNames();
    sumSql_ = rowHashSql(shape.declared, names, shape.form, shape.digest);
    leafSql_ = rowHashHexSql(shape.declared, names, shape.form, shape.digest);
    // A query names at most this many ranges or keys: a few bytes each, far
    // below the branch's packet limit. A look at products names their keys
    // alone, as many as a range query hashes: one round trip where most
    // ranges differ, as when a change touches every few products.
    perQuery_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(maxPacket / 64, 64, 4000));
    perLook_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(maxPacket / 32, 64, kRowsPerQuery));
  }

  // `entries` are the products that can be batched, their hashes being
  // computed meanwhile (on other threads, while the branch works): `hashed`
  // waits for them and fills them in; setting `enough` cuts them short (the
  // caller's to do when this throws).
  void run(Entries& entries, std::atomic<bool>& enough, const std::function<void()>& hashed) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // A key the centre repeats goes alone, each time, as the per-product step
    // does. Kept in place: a copy of every entry costs more than the sort.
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

    // The first level over every product, sent before the run's own hashes
    // are ready: the branch hashes its rows while the run hashes its own.
    if (!early_ || !adoptEarly(early_->state())) hashIntoTable(entries);
    const std::vector<Slice> first = firstRanges(entries);
    const std::vector<std::optional<RangeSum>> sums = rangeSums(entries, first);
    // A branch without any of these keys needs no hashes at all.
    enough = std::none_of(sums.begin(), sums.end(), [](const auto& r) { return r.has_value(); });
    hashed();

    for (const Entry& e : entries) (e.predictable ? hashed_ : unhashed_).push_back(e);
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
      const auto byKey = [](const Entry& e, std::int64_t k) { return e.key < k; };
      const auto from = std::lower_bound(hashed_.begin(), hashed_.end(), entries[r.from].key, byKey);
      const auto to = std::lower_bound(hashed_.begin(), hashed_.end(), entries[r.to - 1].key + 1, byKey);
      if (from != to)
        open.push_back(
            {static_cast<std::size_t>(from - hashed_.begin()), static_cast<std::size_t>(to - hashed_.begin())});
    }
    for (std::size_t l = 1; l < std::size(kLevels) && !open.empty(); ++l) open = compareRanges(open, kLevels[l]);

    std::vector<const Entry*> leaf;
    for (const Slice& s : open)
      for (std::size_t i = s.from; i < s.to; ++i) leaf.push_back(&hashed_[i]);
    for (const Entry& e : unhashed_)
      if (out_.at(e.recNo) == Need::Update) leaf.push_back(&e);  // not settled by its range
    std::sort(leaf.begin(), leaf.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    for (std::size_t i = 0; i < leaf.size(); i += perLook_)
      compareProducts(
          std::vector<const Entry*>(leaf.begin() + static_cast<std::ptrdiff_t>(i),
                                    leaf.begin() + static_cast<std::ptrdiff_t>(std::min(leaf.size(), i + perLook_))));
    dropTable();
  }

 private:
  void set(int recNo, Need need, std::uint32_t rows) {
    out_.need[static_cast<std::size_t>(recNo - 1)] = need;
    out_.rows[static_cast<std::size_t>(recNo - 1)] = rows;
  }

  // Hashes the branch rows of these keys into kHashTable, a chunk of keys a
  // statement, on this connection and on the helper's once it opens (each
  // session its own table, its own chunks); the looks that follow read them.
  // Stays with the plain queries on this connection when a server refuses (a
  // lost connection still throws).
  void hashIntoTable(const Entries& entries) {
    if (entries.empty()) return;
    const bool two = spread_ && helper_ && entries.size() > kRowsPerFill;
    std::mutex m;
    std::size_t next = 0;  // the first entry no session has taken
    const auto take = [&](int session) -> std::optional<Slice> {
      std::lock_guard lock(m);
      if (next == entries.size()) return std::nullopt;
      // The first half waits for the second connection; whichever is free
      // first takes what is left.
      const std::size_t left = entries.size() - next;
      std::size_t size = left;
      if (next == 0 && two) size = (left / 2 + kLevels[0] - 1) / kLevels[0] * kLevels[0];
      size = std::min(size, kRowsPerQuery);
      const Slice chunk{next, next + size};
      next = chunk.to;
      chunkFirst_.push_back(entries[chunk.from].key);
      chunkSession_.push_back(static_cast<std::uint8_t>(session));
      return chunk;
    };
    std::atomic<bool> stop{false};
    const auto fillOn = [&](int session) {
      for (std::optional<Slice> chunk; !stop && (chunk = take(session));) fill(session, entries, *chunk);
      // In a transaction, its reads of cadprod took shared locks on the
      // branch's rows: let go of them before the run's own writes (and the
      // shop's) wait on them.
      if (sessions_[session]->inTransaction()) sessions_[session]->commit();
    };
    std::future<void> helped;
    if (two)
      helped = std::async(std::launch::async, [&] {
        db::Connection* c = (*helper_)(stop);
        if (!c) return;
        sessions_[1] = c;
        fillOn(1);
      });
    std::exception_ptr failed, helperFailed;
    try {
      fillOn(0);
    } catch (...) {
      failed = std::current_exception();
    }
    stop = true;  // a helper still opening gives up
    if (helped.valid()) {
      try {
        helped.get();
      } catch (...) {
        helperFailed = std::current_exception();
      }
    }
    for (std::exception_ptr f : {failed, helperFailed}) {
      if (!f) continue;
      try {
        std::rethrow_exception(f);
      } catch (const db::Error& e) {
        if (e.connectionLost()) throw;
      }
    }
    if (failed || helperFailed) {
      // Full, say: the plain queries then, on this connection alone.
      for (db::Connection* c : sessions_)
        if (c) c->rollback();
      dropTable();
      chunkFirst_.clear();
      chunkSession_.clear();
      sessions_[1] = nullptr;
      return;
    }
    out_.hashedOnce = true;
    out_.helperChunks = static_cast<int>(std::count(chunkSession_.begin(), chunkSession_.end(), 1));
    source_ = kHashTable;
    sumSql_ = "h";
    leafSql_ = "lpad(hex(h),16,'0')";
  }

  // A chunk of the entries into the table of `session`, made by its first.
  void fill(int session, const Entries& entries, Slice c) {
    const std::vector<Slice> chunk{c};
    sessions_[session]->execute(
        fillSql(!tableMade_[session], heapFor(entries.size()), sumSql_, keyRuns(entries, chunk, 0, 1)));
    tableMade_[session] = true;
  }

  // Takes over the hashing begun on the helper's connection: this one hashes
  // the chunks left (not spread: none, the helper takes them all), those the
  // helper took are waited for. False when it cannot be used (not begun in
  // time, failed, for another shape), none of its tables then in use.
  bool adoptEarly(EarlyHashes::State& e) {
    {
      std::lock_guard lock(e.m);
      if (!e.planned || e.abandoned || e.failed || e.rowSql != sumSql_ || !helper_) {
        e.abandoned = true;
        return false;
      }
    }
    // Its chunks end before it is lent.
    const std::atomic<bool> never{false};
    db::Connection* lent = nullptr;
    std::exception_ptr lost;
    if (!spread_) {
      lent = (*helper_)(never);
    } else {
      try {
        while (const std::optional<std::size_t> i = e.take(0)) e.fill(branch_, 0, *i);
        if (branch_.inTransaction()) branch_.commit();
      } catch (const db::Error& ex) {
        std::lock_guard lock(e.m);
        e.failed = true;
        if (ex.connectionLost()) lost = std::current_exception();
      }
    }
    bool helperTook, untaken;
    {
      std::lock_guard lock(e.m);
      e.abandoned = true;
      helperTook = std::count(e.session.begin(), e.session.end(), 1) > 0;
      untaken = std::count(e.session.begin(), e.session.end(), -1) > 0;
      tableMade_[0] = e.made[0];
    }
    if (lost) std::rethrow_exception(lost);
    db::Connection* helper = !helperTook ? nullptr : spread_ ? (*helper_)(never) : lent;
    std::lock_guard lock(e.m);
    if (e.failed || untaken || helper != (helperTook ? e.spare : nullptr)) {
      if (branch_.inTransaction()) branch_.rollback();
      dropTable();
      return false;
    }
    sessions_[1] = helper;
    tableMade_[1] = helperTook;
    chunkFirst_.clear();
    chunkSession_.clear();
    for (std::size_t i = 0; i < e.chunks(); ++i) {
      chunkFirst_.push_back(i == 0 ? std::numeric_limits<std::int64_t>::min() : e.bounds[i - 1] + 1);
      chunkSession_.push_back(static_cast<std::uint8_t>(e.session[i]));
    }
    out_.hashedOnce = true;
    out_.helperChunks = static_cast<int>(std::count(chunkSession_.begin(), chunkSession_.end(), 1));
    source_ = kHashTable;
    sumSql_ = "h";
    leafSql_ = "lpad(hex(h),16,'0')";
    return true;
  }

  // The first level's ranges: kLevels[0] products each, cut where the
  // hashes of the next product are in the other session's table.
  std::vector<Slice> firstRanges(const Entries& entries) const {
    std::vector<Slice> first;
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t end = std::min(entries.size(), i + kLevels[0]);
      if (sessions_[1]) {
        const int s = sessionOf(entries[i].key);
        for (std::size_t k = i + 1; k < end; ++k)
          if (sessionOf(entries[k].key) != s) end = k;
      }
      first.push_back({i, end});
      i = end;
    }
    return first;
  }

  // The helper's table goes with its connection, which its lane closes at
  // the end of the run: only this one, which outlives the run, drops its own.
  void dropTable() {
    if (!tableMade_[0]) return;
    tableMade_[0] = false;
    try {
      branch_.execute(std::string("drop temporary table if exists ") + kHashTable);
    } catch (const db::Error& e) {
      if (e.connectionLost()) throw;
    }
  }

  // The session whose table holds the hashes of `key`.
  int sessionOf(std::int64_t key) const {
    const auto it = std::upper_bound(chunkFirst_.begin(), chunkFirst_.end(), key);
    return it == chunkFirst_.begin() ? 0 : chunkSession_[static_cast<std::size_t>(it - chunkFirst_.begin() - 1)];
  }

  static bool matches(const Entries& from, Slice r, const RangeSum& got) {
    Sum sum = 0;
    for (std::size_t i = r.from; i < r.to; ++i) {
      if (!from[i].predictable) return false;
      sum += from[i].hash;
    }
    return static_cast<std::size_t>(got.rows) == r.to - r.from && got.sum == decimal(sum);
  }

  // The ranges of `size` hashed products within `slices` whose branch hash
  // differs; those the branch lacks entirely are inserts, those equal need
  // nothing.
  std::vector<Slice> compareRanges(const std::vector<Slice>& slices, std::size_t size) {
    std::vector<Slice> ranges;
    for (const Slice& s : slices)
      for (std::size_t i = s.from; i < s.to; i += size) ranges.push_back({i, std::min(s.to, i + size)});
    const std::vector<std::optional<RangeSum>> sums = rangeSums(hashed_, ranges);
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

  // What the branch holds in each range of `from`: nothing when it has no
  // row there.
  std::vector<std::optional<RangeSum>> rangeSums(const Entries& from, const std::vector<Slice>& ranges) {
    if (!sessions_[1]) return rangeSumsOn(branch_, from, ranges, out_.queries);
    // Each session answers for its own ranges, both at the same time.
    std::vector<Slice> mine[2];
    std::vector<std::size_t> at[2];
    for (std::size_t j = 0; j < ranges.size(); ++j) {
      const int s = sessionOf(from[ranges[j].from].key);
      mine[s].push_back(ranges[j]);
      at[s].push_back(j);
    }
    int asked = 0;  // by the helper's thread
    auto helped = std::async(std::launch::async, [&] { return rangeSumsOn(*sessions_[1], from, mine[1], asked); });
    std::vector<std::optional<RangeSum>> own;
    try {
      own = rangeSumsOn(branch_, from, mine[0], out_.queries);
    } catch (...) {
      helped.wait();
      throw;
    }
    const std::vector<std::optional<RangeSum>> other = helped.get();
    out_.queries += asked;
    std::vector<std::optional<RangeSum>> sums(ranges.size());
    for (std::size_t k = 0; k < at[0].size(); ++k) sums[at[0][k]] = own[k];
    for (std::size_t k = 0; k < at[1].size(); ++k) sums[at[1][k]] = other[k];
    return sums;
  }

  // `asked` counts the queries.
  std::vector<std::optional<RangeSum>> rangeSumsOn(db::Connection& on, const Entries& from,
                                                   const std::vector<Slice>& ranges, int& asked) {
    std::vector<std::optional<RangeSum>> sums(ranges.size());
    const std::size_t size = ranges.empty() ? 1 : ranges.front().to - ranges.front().from;
    const std::size_t perQuery = std::clamp<std::size_t>(kRowsPerQuery / size, 1, perQuery_);
    for (std::size_t at = 0; at < ranges.size(); at += perQuery) {
      const std::size_t n = std::min(ranges.size() - at, perQuery);
      // Range j starts at its first key; only rows whose keys fall in runs
      // of central keys count, so that rows of the branch's own (never
      // deleted) do not make a range differ on every run.
      std::string group = "0";
      if (n > 1) {
        group = "interval(codprod";
        for (std::size_t j = 1; j < n; ++j) group += "," + std::to_string(from[ranges[at + j].from].key);
        group += ")";
      }
      db::Query q(on);
      q.SQL.setText("select " + group + ",count(*),sum(" + sumSql_ + ") from " + source_ + " where " +
                    keyRuns(from, ranges, at, n) + (n > 1 ? " group by 1" : ""));
      q.Open();
      ++asked;
      for (; !q.Eof(); q.Next()) {
        const std::optional<std::int64_t> j = wholeNumber(q.Fields(0).raw());
        const std::optional<std::int64_t> rows = wholeNumber(q.Fields(1).raw());
        if (!j || *j < 0 || static_cast<std::size_t>(*j) >= n || !rows || *rows == 0) continue;
        sums[at + static_cast<std::size_t>(*j)] = RangeSum{*rows, std::string(q.Fields(2).raw())};
      }
    }
    return sums;
  }

  // "codprod between a and b or ...": the keys of ranges [at, at + n) as runs
  // of consecutive numbers; past perQuery_ runs the smallest gaps are closed
  // (a branch row in one only sends its range one level down).
  std::string keyRuns(const Entries& from, const std::vector<Slice>& ranges, std::size_t at, std::size_t n) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (std::size_t j = at; j < at + n; ++j)
      for (std::size_t i = ranges[j].from; i < ranges[j].to; ++i) {
        const std::int64_t k = from[i].key;
        if (!runs.empty() && runs.back().second + 1 == k)
          runs.back().second = k;
        else
          runs.emplace_back(k, k);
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
    if (!sessions_[1]) return compareProductsOn(branch_, keys);
    for (int s = 0; s < 2; ++s) {
      std::vector<const Entry*> mine;
      for (const Entry* e : keys)
        if (sessionOf(e->key) == s) mine.push_back(e);
      compareProductsOn(*sessions_[s], mine);
    }
  }

  void compareProductsOn(db::Connection& on, const std::vector<const Entry*>& keys) {
    if (keys.empty()) return;
    std::string sql = "select codprod," + leafSql_ + " from " + source_ + " where codprod in (";
    for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? "," : "") + std::to_string(keys[i]->key);
    db::Query q(on);
    q.SQL.setText(sql + ")");
    q.Open();
    ++out_.queries;
    std::vector<std::uint32_t> rows(keys.size());
    std::vector<bool> differs(keys.size());
    for (; !q.Eof(); q.Next()) {
      const std::optional<std::int64_t> key = wholeNumber(q.Fields(0).raw());
      if (!key) continue;
      const auto it =
          std::lower_bound(keys.begin(), keys.end(), *key, [](const Entry* e, std::int64_t k) { return e->key < k; });
      if (it == keys.end() || (*it)->key != *key) continue;
      const auto i = static_cast<std::size_t>(it - keys.begin());
      ++rows[i];
      const std::optional<std::uint64_t> h = q.Fields(1).IsNull() ? std::nullopt : parseHexHash(q.Fields(1).raw());
      if (!keys[i]->predictable || !h || *h != keys[i]->hash) differs[i] = true;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (rows[i] == 0)
        set(keys[i]->recNo, Need::Insert, 0);
      else if (differs[i])
        set(keys[i]->recNo, Need::Update, rows[i]);
      else
        set(keys[i]->recNo, Need::Nothing, 0);
    }
  }

  db::Connection& branch_;
  Survey& out_;
  const HelperConnection* helper_;
  EarlyHashes* early_;
  bool spread_;
  // The connections whose tables hold hashes: this one, and the helper's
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
  Entries hashed_, unhashed_;
};

}  // namespace

namespace {

constexpr int kHashChunk = 512;  // products one thread takes at a time

// How productHash takes each copied column of a row: a binary double copied
// as a number into a floating column of the bytes form (its 8 bytes); text
// that plainText or digitsText may give (unless the form makes it a double);
// anything else through CentralReader::value.
struct ColumnWay {
  enum class Take : std::uint8_t { Double, Text, Value } take;
  int field;
  bool asIs;       // the branch column keepsTextAsIs
  bool anyDouble;  // the branch column keepsEveryDouble: storedDouble not asked at every value
};

std::vector<ColumnWay> columnWays(const CentralReader& reader, const HashShape& shape) {
  std::vector<ColumnWay> ways;
  for (int i = 0; i < kColumnCount; ++i) {
    const bool bytes = shape.form == FloatForm::Bytes && shape.declared[static_cast<std::size_t>(i)].isFloating();
    const ColumnWay::Take take = bytes && reader.binaryNumber(i) ? ColumnWay::Take::Double
                                 : !bytes && reader.plain(i)     ? ColumnWay::Take::Text
                                                                 : ColumnWay::Take::Value;
    const db::Column& declared = shape.declared[static_cast<std::size_t>(i)];
    ways.push_back({take, reader.field(i), keepsTextAsIs(declared), declared.keepsEveryDouble()});
  }
  return ways;
}

// The hash of the product on P's current row, as the branch would hold it;
// nothing when it cannot be read or a value's stored form cannot be told.
// `row`, `held` and `scratch` are kept between products: a thread hashes
// thousands.
std::optional<std::uint64_t> productHash(const db::Query& P, const CentralReader& reader, const HashShape& shape,
                                         const std::vector<ColumnWay>& ways, RowHasher& row,
                                         std::vector<std::string_view>& held, std::string& scratch) {
  const std::optional<std::int64_t> key = reader.key(P);
  if (!key) return std::nullopt;
  row.clear();
  P.rowValues(held);
  try {
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      const db::Column& declared = shape.declared[i];
      const ColumnWay way = ways[i];
      const std::string_view value = held[static_cast<std::size_t>(way.field)];
      if (way.take == ColumnWay::Take::Double) {
        // What value() reads of it (never -0.0), as storedDouble takes it.
        const double number = db::heldDouble(value);
        if (way.anyDouble) {
          if (!std::isfinite(number)) return std::nullopt;
          row.addDouble(number);
          continue;
        }
        const std::optional<double> d = declared.storedDouble(number);
        if (!d) return std::nullopt;
        row.addDouble(*d);
        continue;
      }
      const bool bytes = shape.form == FloatForm::Bytes && declared.isFloating();
      // Punctuated codes (CFOPs) and weights copied through SoNumeros need
      // no Field either.
      std::optional<std::string_view> t;
      if (way.take == ColumnWay::Take::Text) t = reader.plainText(static_cast<int>(i), value);
      if (!t && !bytes) t = reader.digitsText(static_cast<int>(i), value, scratch);
      if (t) {
        if (!(way.asIs ? row.addStoredTextAsIs(*t) : row.addStoredText(declared, *t))) return std::nullopt;
        continue;
      }
      const Value v = reader.value(P, static_cast<int>(i));
      if (bytes) {
        const std::optional<double> d = storedDouble(declared, v);
        if (!d) return std::nullopt;
        row.addDouble(*d);
      } else if (!row.addStored(declared, v)) {
        return std::nullopt;
      }
    }
  } catch (const db::Error&) {
    return std::nullopt;  // unreadable: written alone, which reports it
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, *key).ptr;
  row.addText(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  return row.hash(shape.digest);
}

// A column as far as a value's conversion can tell it.
std::string describe(const db::Column& c) {
  return c.name + ":" + std::to_string(c.type) + "," + std::to_string(c.decimals) + "," + std::to_string(c.length) +
         "," + std::to_string(c.charsetnr) + "," + (c.isUnsigned ? "u" : "s") + (c.notNull ? "n" : "z") +
         (c.binary ? "b" : "t") + ";";
}

std::string signature(const HashShape& shape) {
  std::string s = shape.form == FloatForm::Bytes ? "bytes," : "text,";
  s += shape.digest == Digest::Crc ? "crc;" : "md5;";
  for (const db::Column& c : shape.declared) s += describe(c);
  return s;
}

// Bumped whenever what a product's hash is made of changes in a way the probe
// below might miss: hashes kept by an older program are then not used.
constexpr int kKeptHashesForm = 1;

// What the kept hashes of `shape` depend on besides the rows' bytes: the
// branch's columns, the central result's, the decimal separator, and this
// program's conversions, probed on a few values of every column.
std::string keptHashesKey(const HashShape& shape, const std::vector<db::Column>& central) {
  std::string key =
      "form " + std::to_string(kKeptHashesForm) + " " + hashCacheVersion() + ";" + signature(shape) + "|central:";
  for (const db::Column& c : central) key += describe(c);
  const char separator = db::decimalSeparator();
  key += "|separator:";
  key += separator;
  key += "|probe:";
  const Value samples[] = {
      std::string("0012"), std::string("-1.5"), std::string("Ab \xc3\xa7 "), 0.1, -1234.56789012345678, 1e300,
      DateTime{45000.5},   DateTime{45000}};
  for (const db::Column& c : shape.declared) {
    for (const Value& v : samples) key += storedText(c, v).value_or("-") + ",";
    const std::optional<double> d = storedDouble(c, Value(0.1));
    key += d ? db::formatGeneral(*d, '.') : "-";
    key += ";";
  }
  key += db::formatGeneral(0.1 + 0.2, separator) + db::formatGeneral(-1e-7, separator) + db::serverDoubleText(1.0 / 3) +
         ";" + std::to_string(rowHash(shape.digest, {"a", "1.5"}, {0.5, -2.25}));
  return key;
}

}  // namespace

struct SharedHashes::Set {
  explicit Set(int total)
      : hash(static_cast<std::size_t>(total)),
        ok(static_cast<std::size_t>(total)),
        chunks(static_cast<std::size_t>((total + kHashChunk - 1) / kHashChunk)) {}
  std::vector<std::uint64_t> hash;                // by RecNo - 1
  std::vector<char> ok;                           // by RecNo - 1: the hash is known
  std::vector<std::atomic<std::uint8_t>> chunks;  // 0 free, 1 being hashed, 2 done
  std::mutex m;
  std::condition_variable done;
  // Hashes of an earlier run, taken for rows of the same bytes; empty key:
  // none kept.
  std::string keptKey;
  HashCache kept;
  std::vector<std::uint64_t> fingerprints;  // by RecNo - 1, with a key
  std::atomic<int> reused{0};
  std::atomic<bool> saved{false};
  std::future<void> saving;
  ~Set() {
    if (saving.valid()) saving.wait();
  }

  // Keeps the hashes for the next run, once, when there is a folder for them.
  void keep();

  // Hashes the chunks no one has taken, waits for those others hash. False
  // when `enough` came first (a chunk begun is still finished, so that no
  // chunk stays taken for ever).
  bool fill(db::Query& P, const CentralReader& reader, const HashShape& shape, const std::atomic<bool>& enough) {
    RowHasher row;
    std::vector<std::string_view> held;
    std::string scratch;
    const std::vector<ColumnWay> ways = columnWays(reader, shape);
    const int total = static_cast<int>(hash.size());
    for (;;) {
      bool all = true, others = false;
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        if (enough) return false;
        std::uint8_t state = chunks[c].load();
        if (state == 2) continue;
        all = false;
        if (state == 1 || !chunks[c].compare_exchange_strong(state, 1)) {
          others = true;
          continue;
        }
        const int last = std::min(total, static_cast<int>(c + 1) * kHashChunk);
        int taken = 0;
        for (int r = static_cast<int>(c) * kHashChunk + 1; r <= last; ++r) {
          P.SetRecNo(r);
          const auto i = static_cast<std::size_t>(r - 1);
          if (!keptKey.empty()) {
            fingerprints[i] = rowFingerprint(P.rowBytes());
            if (const std::optional<std::uint64_t> h = kept.find(fingerprints[i])) {
              hash[i] = *h;
              ok[i] = 1;
              ++taken;
              continue;
            }
          }
          const std::optional<std::uint64_t> h = productHash(P, reader, shape, ways, row, held, scratch);
          hash[i] = h.value_or(0);
          ok[i] = h.has_value();
        }
        reused += taken;
        {
          std::lock_guard lock(m);
          chunks[c] = 2;
        }
        done.notify_all();
      }
      if (all) {
        keep();
        return true;
      }
      if (others) {
        std::unique_lock lock(m);
        done.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
  }
};

void SharedHashes::Set::keep() {
  if (keptKey.empty() || saved.exchange(true)) return;
  // Beside the comparison, not before it: waited for when the set goes.
  saving = std::async(std::launch::async, [this] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    entries.reserve(hash.size());
    for (std::size_t i = 0; i < hash.size(); ++i)
      if (ok[i]) entries.emplace_back(fingerprints[i], hash[i]);
    HashCache::save(hashCacheFolder(), keptKey, std::move(entries));
  });
}

SharedHashes::SharedHashes() = default;
SharedHashes::~SharedHashes() = default;

SharedHashes::Set& SharedHashes::forShape(const HashShape& shape, const db::Query& central) {
  std::lock_guard lock(m_);
  auto& set = sets_[signature(shape)];
  if (!set) {
    set = std::make_unique<Set>(central.RecordCount());
    if (const std::string folder = hashCacheFolder(); !folder.empty()) {
      set->keptKey = keptHashesKey(shape, central.columns());
      set->kept = HashCache::load(folder, set->keptKey);
      set->fingerprints.resize(set->hash.size());
    }
  }
  return *set;
}

Survey surveyBranch(db::Query& P, const CentralReader& reader, db::Connection& branch,
                    const std::vector<db::Column>& declared, std::uint64_t maxPacket, SharedHashes* shared,
                    const HelperConnection* helper, EarlyHashes* early, bool spread) {
  Survey out;
  const int total = P.RecordCount();
  out.need.assign(static_cast<std::size_t>(total), Need::Alone);
  out.rows.assign(static_cast<std::size_t>(total), 0);
  if (total == 0) return out;

  // The run hashes its products (what it would write, as the branch would
  // hold them) from the start, while the keys are gathered and the branch
  // answers the first query. Alone, it hashes on a second thread too, with
  // what the processor has spare: the branch server, which hashes its rows
  // as the central table arrives, is often done before the run; where it is
  // not and shares this machine, its answer is what the comparison waits for.
  // The geometry's bytes are known on MariaDB.
  const HashShape shape{declared, branch.isMariaDB() ? FloatForm::Bytes : FloatForm::Text, digestFor(branch)};
  // The set found on the hashing threads: the kept hashes load there.
  SharedHashes own;
  const auto set = [&]() -> SharedHashes::Set& { return (shared ? *shared : own).forShape(shape, P); };
  std::atomic<bool> enough{false};
  const auto fill = [&](bool spare) {
    if (spare) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);  // this thread only, which ends here
    db::Query cursor(branch);                                                   // runs nothing: a cursor over P's rows
    cursor.OpenSharing(P);
    return set().fill(cursor, reader, shape, enough);
  };
  std::future<bool> filled = std::async(std::launch::async, fill, false);
  std::future<bool> second;
  if (!shared && total >= 2 * kHashChunk) second = std::async(std::launch::async, fill, true);
  const auto cut = [&] {
    enough = true;
    if (second.valid()) second.wait();
    if (filled.valid()) filled.wait();
  };

  // The products that can be batched, by key.
  const int from = P.Eof() ? total + 1 : P.RecNo();
  Entries entries;
  try {
    entries.reserve(static_cast<std::size_t>(total - from + 1));
    for (; !P.Eof(); P.Next()) {
      const std::optional<std::int64_t> key = reader.key(P);
      if (!key) continue;  // stays Alone
      entries.push_back(Entry{*key, 0, P.RecNo(), false});
      out.need[static_cast<std::size_t>(P.RecNo() - 1)] = Need::Update;
    }
  } catch (...) {
    cut();
    throw;
  }
  const auto hashed = [&] {
    if (second.valid()) second.get();
    if (!filled.get()) return;
    const SharedHashes::Set& done = set();
    out.keptHashes = done.reused;
    for (Entry& e : entries) {
      e.predictable = done.ok[static_cast<std::size_t>(e.recNo - 1)] != 0;
      e.hash = done.hash[static_cast<std::size_t>(e.recNo - 1)];
    }
  };
  try {
    Surveyor(branch, shape, maxPacket, out, helper, early, spread).run(entries, enough, hashed);
  } catch (...) {
    cut();
    throw;
  }
  if (from <= total) P.SetRecNo(from);

  for (auto n = out.need.begin() + (from - 1); n != out.need.end(); ++n) {
    if (*n == Need::Insert)
      ++out.inserts;
    else if (*n == Need::Update)
      ++out.updates;
    else if (*n == Need::Nothing)
      ++out.unchanged;
    else
      ++out.alone;
  }
  return out;
}

}  // namespace replication
