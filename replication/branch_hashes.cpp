#include "replication/branch_hashes.h"

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>

#include "db/query.h"
#include "replication/central_row.h"
#include "replication/columns.h"

namespace replication {

namespace {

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
  std::vector<int> session;  // per chunk: -1 not taken yet, 0 the survey's connection, 1 the second
  std::size_t next = 0;
  bool planned = false;    // the chunks are known
  bool abandoned = false;  // nothing more is taken
  bool failed = false;     // a chunk did not land: no table can be trusted
  bool made[2] = {false, false};
  db::Connection* second = nullptr;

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

bool EarlyHashes::planned() {
  std::lock_guard lock(state_->m);
  return state_->planned;
}

void EarlyHashes::hashOn(db::Connection& second) {
  State& s = *state_;
  try {
    db::Query q(second);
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
    // that its own joins in instead of waiting for the second connection's; unless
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
      s.second = &second;
      s.planned = !s.abandoned;
    }
    while (const std::optional<std::size_t> i = s.take(1)) s.fill(second, 1, *i);
    // Its reads in a transaction would hold shared locks on the branch's rows.
    if (second.inTransaction()) second.commit();
  } catch (...) {
    std::lock_guard lock(s.m);
    s.failed = true;
  }
}

BranchHashes::BranchHashes(db::Connection& branch, const HashShape& shape, std::uint64_t maxPacket,
                           SecondConnection* second, EarlyHashes* early, bool spread)
    : branch_(branch), second_(second), early_(early), spread_(spread) {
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

BranchHashes::~BranchHashes() = default;

void BranchHashes::prepare(const KeyHashes& entries) {
  if (!early_ || !adoptEarly(early_->state())) hashIntoTable(entries);
}

bool BranchHashes::apart(std::int64_t a, std::int64_t b) const { return sessions_[1] && sessionOf(a) != sessionOf(b); }

void BranchHashes::finish() { dropTable(); }

// Hashes the branch rows of these keys into kHashTable, a chunk of keys a
// statement, on this connection and on the second's once it opens (each
// session its own table, its own chunks); the looks that follow read them.
// Stays with the plain queries on this connection when a server refuses (a
// lost connection still throws).
void BranchHashes::hashIntoTable(const KeyHashes& entries) {
  if (entries.empty()) return;
  const bool two = spread_ && second_ && entries.size() > kRowsPerFill;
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
      db::Connection* c = second_->lend(stop);
      if (!c) return;
      sessions_[1] = c;
      fillOn(1);
    });
  std::exception_ptr failed, secondFailed;
  try {
    fillOn(0);
  } catch (...) {
    failed = std::current_exception();
  }
  stop = true;  // the second connection, still opening, gives up
  if (helped.valid()) {
    try {
      helped.get();
    } catch (...) {
      secondFailed = std::current_exception();
    }
  }
  for (std::exception_ptr f : {failed, secondFailed}) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
    } catch (const db::Error& e) {
      if (e.connectionLost()) throw;
    }
  }
  if (failed || secondFailed) {
    // Full, say: the plain queries then, on this connection alone.
    for (db::Connection* c : sessions_)
      if (c) c->rollback();
    dropTable();
    chunkFirst_.clear();
    chunkSession_.clear();
    sessions_[1] = nullptr;
    return;
  }
  hashedOnce_ = true;
  secondChunks_ = static_cast<int>(std::count(chunkSession_.begin(), chunkSession_.end(), 1));
  source_ = kHashTable;
  sumSql_ = "h";
  leafSql_ = "lpad(hex(h),16,'0')";
}

// A chunk of the entries into the table of `session`, made by its first.
void BranchHashes::fill(int session, const KeyHashes& entries, Slice c) {
  const std::vector<Slice> chunk{c};
  sessions_[session]->execute(
      fillSql(!tableMade_[session], heapFor(entries.size()), sumSql_, keyRuns(entries, chunk, 0, 1)));
  tableMade_[session] = true;
}

// Takes over the hashing begun on the second connection: this one hashes
// the chunks left (not spread: none, the second takes them all), those it
// took are waited for. False when it cannot be used (not begun in
// time, failed, for another shape), none of its tables then in use.
bool BranchHashes::adoptEarly(EarlyHashes::State& e) {
  {
    std::lock_guard lock(e.m);
    if (!e.planned || e.abandoned || e.failed || e.rowSql != sumSql_ || !second_) {
      e.abandoned = true;
      return false;
    }
  }
  // Its chunks end before it is lent.
  const std::atomic<bool> never{false};
  db::Connection* lent = nullptr;
  std::exception_ptr lost;
  if (!spread_) {
    lent = second_->lend(never);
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
  bool secondTook, untaken;
  {
    std::lock_guard lock(e.m);
    e.abandoned = true;
    secondTook = std::count(e.session.begin(), e.session.end(), 1) > 0;
    untaken = std::count(e.session.begin(), e.session.end(), -1) > 0;
    tableMade_[0] = e.made[0];
  }
  if (lost) std::rethrow_exception(lost);
  db::Connection* second = !secondTook ? nullptr : spread_ ? second_->lend(never) : lent;
  std::lock_guard lock(e.m);
  if (e.failed || untaken || second != (secondTook ? e.second : nullptr)) {
    if (branch_.inTransaction()) branch_.rollback();
    dropTable();
    return false;
  }
  sessions_[1] = second;
  tableMade_[1] = secondTook;
  chunkFirst_.clear();
  chunkSession_.clear();
  for (std::size_t i = 0; i < e.chunks(); ++i) {
    chunkFirst_.push_back(i == 0 ? std::numeric_limits<std::int64_t>::min() : e.bounds[i - 1] + 1);
    chunkSession_.push_back(static_cast<std::uint8_t>(e.session[i]));
  }
  hashedOnce_ = true;
  secondChunks_ = static_cast<int>(std::count(chunkSession_.begin(), chunkSession_.end(), 1));
  source_ = kHashTable;
  sumSql_ = "h";
  leafSql_ = "lpad(hex(h),16,'0')";
  return true;
}

// The second's table goes with its connection, which its lane closes at
// the end of the run: only this one, which outlives the run, drops its own.
void BranchHashes::dropTable() {
  if (!tableMade_[0]) return;
  tableMade_[0] = false;
  try {
    branch_.execute(std::string("drop temporary table if exists ") + kHashTable);
  } catch (const db::Error& e) {
    if (e.connectionLost()) throw;
  }
}

// The session whose table holds the hashes of `key`.
int BranchHashes::sessionOf(std::int64_t key) const {
  const auto it = std::upper_bound(chunkFirst_.begin(), chunkFirst_.end(), key);
  return it == chunkFirst_.begin() ? 0 : chunkSession_[static_cast<std::size_t>(it - chunkFirst_.begin() - 1)];
}

// What the branch holds in each range of `from`: nothing when it has no
// row there.
std::vector<std::optional<RangeSum>> BranchHashes::rangeSums(const KeyHashes& from, const std::vector<Slice>& ranges) {
  if (!sessions_[1]) return rangeSumsOn(branch_, from, ranges, queries_);
  // Each session answers for its own ranges, both at the same time.
  std::vector<Slice> mine[2];
  std::vector<std::size_t> at[2];
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    const int s = sessionOf(from[ranges[j].from].key);
    mine[s].push_back(ranges[j]);
    at[s].push_back(j);
  }
  int asked = 0;  // by the second connection's thread
  auto helped = std::async(std::launch::async, [&] { return rangeSumsOn(*sessions_[1], from, mine[1], asked); });
  std::vector<std::optional<RangeSum>> own;
  try {
    own = rangeSumsOn(branch_, from, mine[0], queries_);
  } catch (...) {
    helped.wait();
    throw;
  }
  const std::vector<std::optional<RangeSum>> other = helped.get();
  queries_ += asked;
  std::vector<std::optional<RangeSum>> sums(ranges.size());
  for (std::size_t k = 0; k < at[0].size(); ++k) sums[at[0][k]] = own[k];
  for (std::size_t k = 0; k < at[1].size(); ++k) sums[at[1][k]] = other[k];
  return sums;
}

// `asked` counts the queries.
std::vector<std::optional<RangeSum>> BranchHashes::rangeSumsOn(db::Connection& on, const KeyHashes& from,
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
std::string BranchHashes::keyRuns(const KeyHashes& from, const std::vector<Slice>& ranges, std::size_t at,
                                  std::size_t n) const {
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

std::vector<KeyRows> BranchHashes::keyRowsOn(db::Connection& on, const std::vector<const KeyHash*>& keys) {
  if (keys.empty()) return {};
  std::string sql = "select codprod," + leafSql_ + " from " + source_ + " where codprod in (";
  for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? "," : "") + std::to_string(keys[i]->key);
  db::Query q(on);
  q.SQL.setText(sql + ")");
  q.Open();
  ++queries_;
  std::vector<std::uint32_t> rows(keys.size());
  std::vector<bool> differs(keys.size());
  for (; !q.Eof(); q.Next()) {
    const std::optional<std::int64_t> key = wholeNumber(q.Fields(0).raw());
    if (!key) continue;
    const auto it =
        std::lower_bound(keys.begin(), keys.end(), *key, [](const KeyHash* e, std::int64_t k) { return e->key < k; });
    if (it == keys.end() || (*it)->key != *key) continue;
    const auto i = static_cast<std::size_t>(it - keys.begin());
    ++rows[i];
    const std::optional<std::uint64_t> h = q.Fields(1).IsNull() ? std::nullopt : parseHexHash(q.Fields(1).raw());
    if (!keys[i]->predictable || !h || *h != keys[i]->hash) differs[i] = true;
  }
  std::vector<KeyRows> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = {rows[i], differs[i]};
  return out;
}

std::vector<KeyRows> BranchHashes::keyRows(const std::vector<const KeyHash*>& keys) {
  if (!sessions_[1]) return keyRowsOn(branch_, keys);
  std::vector<const KeyHash*> mine[2];
  for (const KeyHash* e : keys) mine[sessionOf(e->key)].push_back(e);
  const std::vector<KeyRows> own = keyRowsOn(*sessions_[0], mine[0]), other = keyRowsOn(*sessions_[1], mine[1]);
  std::vector<KeyRows> out;
  out.reserve(keys.size());
  std::size_t a = 0, b = 0;
  for (const KeyHash* e : keys) out.push_back(sessionOf(e->key) == 0 ? own[a++] : other[b++]);
  return out;
}

}  // namespace replication
