#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "replication/columns.h"
#include "replication/steps.h"

// Many products per round trip, with the effects of the per-product run:
// one existence query per batch, multi-row inserts, updates grouped by CASE,
// one commit per batch, and products whose branch rows already hold exactly
// what would be written are left alone. Anything unusual (a key that is not
// a whole number, a failing batch) goes through the per-product steps.

namespace replication::detail {

namespace {

constexpr int kBatch = 1000;         // products a round trip; status moves once a batch
constexpr int kInsertChunk = 100;    // servers slow down on very many markers
constexpr int kUpdateChunk = 50;     // CASE cost grows with chunk size squared
constexpr int kKey = kColumnCount;   // index of codprod among the fields

struct DateTime {
  double value;
};
using Value = std::variant<double, std::string, DateTime>;

struct Product {
  int recNo;
  std::int64_t key;
  std::vector<Value> values;
  bool exists = false;
  bool same = true;  // every branch row already holds these values
};

std::optional<std::int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- "would writing this value leave the stored one unchanged?" ----
// Only a certain yes counts; anything unclear means write.

int significantDigits(std::string_view s) {
  int n = 0;
  bool leading = true;
  for (char c : s) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++n;
  }
  return n;
}

// Canonical form of a plain decimal: no sign for zero, no leading zeros, no
// trailing fractional zeros. Empty when the text is not a plain decimal.
std::string canonicalDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return {};
  for (char c : whole) if (c < '0' || c > '9') return {};
  for (char c : frac) if (c < '0' || c > '9') return {};
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  std::string out;
  if (negative && (!whole.empty() || !frac.empty())) out += '-';
  out += whole.empty() ? "0" : std::string(whole);
  if (!frac.empty()) out.append(".").append(frac);
  return out;
}

bool sameNumber(const db::Column& c, std::string_view stored, double d) {
  if (c.isDecimal() || c.isInteger()) {
    double t;
    auto [p, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), t);
    if (ec != std::errc() || p != stored.data() + stored.size() || t != d) return false;
    // Up to 15 digits a decimal and its nearest double map one to one, so
    // the server turns d back into exactly the stored decimal.
    return significantDigits(stored) <= 15;
  }
  return false;
}

bool sameText(const db::Column& c, std::string_view stored, const std::string& s) {
  if (c.isText()) return stored == s;
  if (c.isInteger() || c.isDecimal()) {
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    if (s.empty() || significantDigits(s) > 15) return false;
    const std::string a = canonicalDecimal(stored);
    return !a.empty() && a == canonicalDecimal(s);
  }
  return false;
}

bool sameDateTime(const db::Column& c, std::string_view stored, double t) {
  const db::DateTimeParts p = db::decodeDateTime(t);
  if (p.millisecond != 0 || p.year < 1000 || p.year > 9999) return false;
  char buf[32];
  if (c.isDateTime()) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second);
    std::string want = buf;
    if (c.decimals > 0 && c.decimals <= 6) {
      want += '.';
      want.append(c.decimals, '0');
    }
    return stored == want;
  }
  if (c.isDate()) {
    if (p.hour || p.minute || p.second) return false;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
    return stored == buf;
  }
  return false;
}

bool sameValue(const db::Field& f, const Value& v) {
  if (f.IsNull()) return false;
  const db::Column& c = f.column();
  const std::string_view stored = f.raw();
  if (const double* d = std::get_if<double>(&v)) return sameNumber(c, stored, *d);
  if (const std::string* s = std::get_if<std::string>(&v)) return sameText(c, stored, *s);
  return sameDateTime(c, stored, std::get<DateTime>(v).value);
}

void bind(db::Param& p, const Value& v) {
  if (const double* d = std::get_if<double>(&v)) p.AsFloat(*d);
  else if (const std::string* s = std::get_if<std::string>(&v)) p.AsString(*s);
  else p.AsDateTime(std::get<DateTime>(v).value);
}

std::string columnList() {
  std::string out;
  for (const ColumnSpec& c : kColumns) out.append(out.empty() ? "" : ",").append(c.name);
  return out;
}

// One branch connection and the statements a batch needs on it. write() runs
// on a worker thread and touches nothing but this lane.
class Lane {
 public:
  explicit Lane(db::Connection& c)
      : c_(c), exists_(c), insertFull_(c), insertPart_(c), update_(c), insertArray_(c),
        updateArray_(c) {}

  db::Connection& connection() { return c_; }

  // False when the branch table does not suit batching.
  bool prepare(bool arrays) {
    arrays_ = arrays && c_.supportsArrayBinding();
    try {
      exists_.SQL.setText("select " + columnList() + ",codprod from cadprod where 1=0");
      exists_.Open();
      const bool ok = exists_.FieldCount() == kColumnCount + 1 &&
                      exists_.column(kKey).isInteger() && !exists_.column(kKey).isYear();
      exists_.Close();
      if (ok) findKeyIndex();
      return ok;
    } catch (const db::Error&) {
      return false;
    }
  }

  // Existence check, then inserts and updates; the caller commits.
  void write(std::vector<Product>& batch, const std::unordered_map<std::int64_t, int>& byKey) {
    exists_.SQL.setText(existenceQuery(batch));
    exists_.Open();
    for (; !exists_.Eof(); exists_.Next()) {
      const std::optional<std::int64_t> key = wholeNumber(exists_.Fields(kKey).raw());
      const auto it = key ? byKey.find(*key) : byKey.end();
      if (it == byKey.end()) continue;
      Product& p = batch[static_cast<std::size_t>(it->second)];
      p.exists = true;
      for (int i = 0; p.same && i < kColumnCount; ++i)
        p.same = sameValue(exists_.Fields(i), p.values[static_cast<std::size_t>(i)]);
    }
    exists_.Close();

    std::vector<const Product*> inserts, updates;
    for (const Product& p : batch) {
      if (!p.exists) inserts.push_back(&p);
      else if (!p.same) updates.push_back(&p);
    }
    if (arrays_) {
      if (!inserts.empty()) insertArray(inserts);
      if (!updates.empty()) updateArray(updates);
      return;
    }
    for (std::size_t i = 0; i < inserts.size(); i += kInsertChunk)
      insert(slice(inserts, i, kInsertChunk));
    for (std::size_t i = 0; i < updates.size(); i += kUpdateChunk)
      update(slice(updates, i, kUpdateChunk));
  }

 private:
  // The branch rows of the batch's keys, in one round trip.
  std::string existenceQuery(const std::vector<Product>& batch) const {
    std::string sql = "select " + columnList() + ",codprod from cadprod" + indexHint_ +
                      " where codprod in (";
    for (std::size_t i = 0; i < batch.size(); ++i) sql.append(i ? "," : "").append(std::to_string(batch[i].key));
    return sql + ")";
  }

  static std::vector<const Product*> slice(const std::vector<const Product*>& v, std::size_t at,
                                           std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(at),
            v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), at + n))};
  }

  // MariaDB: one single-row statement executed for all rows in one round trip.
  void insertArray(const std::vector<const Product*>& rows) {
    if (insertArray_.ParamCount() == 0) {
      std::string sql = "insert into cadprod (" + columnList() + ",codprod) values (";
      for (int i = 0; i <= kColumnCount; ++i) sql.append(i ? ",:v" : ":v").append(std::to_string(i));
      insertArray_.SQL.setText(sql + ")");
    }
    insertArray_.ExecSQLArray(static_cast<int>(rows.size()), [&](int r) {
      const Product& p = *rows[static_cast<std::size_t>(r)];
      for (int i = 0; i < kColumnCount; ++i) bind(insertArray_.Params(i), p.values[static_cast<std::size_t>(i)]);
      insertArray_.Params(kColumnCount).AsLargeInt(p.key);
    });
  }

  void updateArray(const std::vector<const Product*>& rows) {
    if (updateArray_.ParamCount() == 0) {
      std::string sql = "update cadprod set ";
      for (int i = 0; i < kColumnCount; ++i) {
        const std::string_view name = kColumns[static_cast<std::size_t>(i)].name;
        sql.append(i ? "," : "").append(name).append("=:v").append(std::to_string(i));
      }
      updateArray_.SQL.setText(sql + " where codprod=:k");
    }
    updateArray_.ExecSQLArray(static_cast<int>(rows.size()), [&](int r) {
      const Product& p = *rows[static_cast<std::size_t>(r)];
      for (int i = 0; i < kColumnCount; ++i) bind(updateArray_.Params(i), p.values[static_cast<std::size_t>(i)]);
      updateArray_.Params(kColumnCount).AsLargeInt(p.key);
    });
  }

  // Other servers: multi-row inserts, and updates grouped by CASE.
  void insert(const std::vector<const Product*>& rows) {
    // A full chunk reuses its prepared statement from batch to batch.
    db::Query& q = static_cast<int>(rows.size()) == kInsertChunk ? insertFull_ : insertPart_;
    if (q.ParamCount() != static_cast<int>(rows.size()) * (kColumnCount + 1)) {
      std::string sql = "insert into cadprod (" + columnList() + ",codprod) values ";
      int n = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        sql += r ? ",(" : "(";
        for (int i = 0; i <= kColumnCount; ++i) sql.append(i ? ",:v" : ":v").append(std::to_string(n++));
        sql += ')';
      }
      q.SQL.setText(sql);
    }
    int n = 0;
    for (const Product* p : rows) {
      for (const Value& v : p->values) bind(q.Params(n++), v);
      q.Params(n++).AsLargeInt(p->key);
    }
    q.ExecSQL();
  }

  void update(const std::vector<const Product*>& rows) {
    std::string keys;
    for (const Product* p : rows) keys.append(keys.empty() ? "" : ",").append(std::to_string(p->key));
    std::string sql = "update cadprod set ";
    int n = 0;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      sql.append(i ? "," : "").append(kColumns[i].name).append("=case codprod");
      for (const Product* p : rows)
        sql.append(" when ").append(std::to_string(p->key)).append(" then :v").append(std::to_string(n++));
      sql += " end";
    }
    sql += " where codprod in (" + keys + ")";
    update_.SQL.setText(sql);
    n = 0;
    for (std::size_t i = 0; i < kColumns.size(); ++i)
      for (const Product* p : rows) bind(update_.Params(n++), p->values[i]);
    update_.ExecSQL();
  }

  // Statistics left stale by a bulk load can make the optimizer scan the
  // whole table for every batch: name the index on codprod, if there is one.
  void findKeyIndex() {
    db::Query q(c_);
    q.SQL.setText("show index from cadprod where Column_name = 'codprod' and Seq_in_index = 1");
    q.Open();
    if (q.Eof()) return;
    std::string name(q.FieldByName("Key_name").raw());
    std::string quoted = "`";
    for (char ch : name) quoted += ch == '`' ? std::string("``") : std::string(1, ch);
    indexHint_ = " force index (" + quoted + "`)";
  }

  db::Connection& c_;
  bool arrays_ = false;
  std::string indexHint_;
  db::Query exists_, insertFull_, insertPart_, update_, insertArray_, updateArray_;
};

// Autocommit off on a lane for the run. However the run ends, nothing is left
// half done: an unfinished transaction is rolled back, and autocommit comes
// back on a connection that outlives the run.
class LaneTransactions {
 public:
  // `alreadyOff`: autocommit was switched off where the lane was opened.
  LaneTransactions(db::Connection& c, bool outlivesRun, bool alreadyOff = false)
      : c_(c), restore_(outlivesRun) {
    if (!alreadyOff) c_.setAutocommit(false);
  }
  ~LaneTransactions() {
    if (!clean_) c_.rollback();
    if (!restore_) return;
    try {
      c_.setAutocommit(true);
    } catch (const db::Error&) {
      // The connection is gone; the next run reopens it.
    }
  }
  LaneTransactions(const LaneTransactions&) = delete;
  LaneTransactions& operator=(const LaneTransactions&) = delete;

  // Everything written is committed: no rollback needed (it costs a round trip).
  void clean() { clean_ = true; }

 private:
  db::Connection& c_;
  bool restore_;
  bool clean_ = false;
};

// A batch written on a worker thread, not yet committed.
struct InFlight {
  Lane* lane = nullptr;
  int start = 0;  // RecNo of its first product
  std::vector<Product> products;
  std::unordered_map<std::int64_t, int> byKey;
  std::future<void> done;
};

class Batcher {
 public:
  Batcher(Endpoints& e, RunWindow& w, int total) : e_(e), w_(w), total_(total), main_(e.Juazeiro) {}

  // False when the tables do not suit batching: the per-product run then does
  // everything, failing where it would fail.
  bool prepare(bool arrays) {
    const db::Query& P = e_.qryProduto;
    for (const ColumnSpec& c : kColumns) {
      const int i = P.FieldIndex(c.name);
      if (i < 0) return false;
      fields_.push_back(i);
    }
    keyField_ = P.FieldIndex("codprod");
    // Each of the few round trips before the first batch lets the window
    // repaint: on a slow link they add up.
    w_.processEvents();
    if (keyField_ < 0 || !main_.prepare(arrays)) return false;
    w_.processEvents();
    // A second connection lets the server write one batch while the next is
    // checked and sent: both of its cores work. It opens meanwhile; without
    // it, one lane serves.
    extraReady_ = std::async(std::launch::async, [this, arrays]() -> std::unique_ptr<Lane> {
      try {
        extraConnection_ = std::make_unique<db::Connection>(
            e_.Juazeiro.settingsFile(), e_.Juazeiro.group(), e_.Juazeiro.label());
        extraConnection_->SetConnected(true);
        auto lane = std::make_unique<Lane>(*extraConnection_);
        if (!lane->prepare(arrays)) return nullptr;
        extraConnection_->setAutocommit(false);
        return lane;
      } catch (const db::Error&) {
      }
      return nullptr;
    });
    return true;
  }

  Outcome walk() {
    LaneTransactions mainTransactions(main_.connection(), true);
    std::optional<LaneTransactions> extraTransactions;
    w_.processEvents();

    db::Query& P = e_.qryProduto;
    std::unique_ptr<InFlight> pending;
    while (!P.Eof()) {
      if (w_.closing()) {
        if (pending) settle(*pending);
        return Outcome::Interrupted;
      }
      w_.setStatus(productStatus(P.RecNo(), total_));
      auto next = std::make_unique<InFlight>();
      next->start = P.RecNo();
      bool readable = true;
      try {
        collect(*next, pending ? &pending->byKey : nullptr);
      } catch (...) {
        readable = false;
      }
      if (!readable || next->products.empty()) {
        // A central value that cannot be read, or a key that cannot be
        // batched: what is in flight goes first, then this product alone.
        if (pending) settle(*pending);
        pending.reset();
        P.SetRecNo(next->start);
        stepByStep(1);
        continue;
      }
      if (pending && extraReady_.valid()) {
        extra_ = wait(extraReady_);
        if (extra_) extraTransactions.emplace(extra_->connection(), false, true);
      }
      Lane* lane = pending && pending->lane == &main_ && extra_ ? extra_.get() : &main_;
      if (pending && pending->lane == lane) {
        // One lane: the batch before must be done first.
        const bool ok = settle(*pending);
        pending.reset();
        if (!ok) continue;  // replayed; collect again from where it ended
      }
      next->lane = lane;
      InFlight* b = next.get();
      b->done = std::async(std::launch::async, [b] { b->lane->write(b->products, b->byKey); });
      if (pending) {
        if (!commit(*pending)) {
          // Undo the later batch before replaying: it may hold locks the
          // replay needs. The replay ends where the later batch began.
          rollback(*next);
          replay(*pending);
          pending.reset();
          continue;
        }
      }
      pending = std::move(next);
    }
    if (pending) settle(*pending);
    mainTransactions.clean();
    if (extraTransactions) extraTransactions->clean();
    return Outcome::Done;
  }

 private:
  // Reads products from the current row on, up to a batch, stopping before a
  // key that is not a plain whole number, that the batch already holds (a
  // repeated key must see the earlier one written first), or that the batch
  // in flight holds.
  void collect(InFlight& b, const std::unordered_map<std::int64_t, int>* inFlight) {
    db::Query& P = e_.qryProduto;
    while (!P.Eof() && static_cast<int>(b.products.size()) < kBatch) {
      const db::Field k = P.Fields(keyField_);
      if (k.IsNull()) break;
      const std::optional<std::int64_t> key = wholeNumber(k.AsString());
      if (!key || b.byKey.count(*key) || (inFlight && inFlight->count(*key))) break;
      Product p{P.RecNo(), *key, {}};
      p.values.reserve(kColumnCount);
      for (int i = 0; i < kColumnCount; ++i) {
        const db::Field f = P.Fields(fields_[static_cast<std::size_t>(i)]);
        switch (kColumns[static_cast<std::size_t>(i)].kind) {
          case Kind::Number: p.values.emplace_back(f.AsFloat()); break;
          case Kind::Text: p.values.emplace_back(f.AsString()); break;
          case Kind::Digits: p.values.emplace_back(SoNumeros(f.AsString())); break;
          case Kind::DateTime: p.values.emplace_back(DateTime{f.AsDateTime()}); break;
        }
      }
      b.byKey.emplace(*key, static_cast<int>(b.products.size()));
      b.products.push_back(std::move(p));
      P.Next();
      // Reading a whole batch takes tens of milliseconds.
      if (b.products.size() % 200 == 0) w_.processEvents();
    }
  }

  template <typename T>
  T wait(std::future<T>& f) {
    while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) w_.processEvents();
    return f.get();
  }

  // Waits for a batch, keeping the window alive, and commits it. False when
  // it failed: it is rolled back.
  bool commit(InFlight& b) {
    try {
      wait(b.done);
      // Off the window's thread too: on a slow link a commit is a round trip.
      auto committed = std::async(std::launch::async, [&b] { b.lane->connection().commit(); });
      wait(committed);
    } catch (...) {
      b.lane->connection().rollback();
      return false;
    }
    const int last = b.products.back().recNo;
    w_.setStatus(productStatus(last, total_));
    w_.setGaugeProgress(last < total_ ? last + 1 : total_);
    w_.processEvents();
    return true;
  }

  void rollback(InFlight& b) {
    b.done.wait();
    try {
      b.done.get();
    } catch (...) {
      // Undone below either way.
    }
    b.lane->connection().rollback();
  }

  // Product by product from the batch's start: ends at the product that is
  // refused (throwing), or writes them all.
  void replay(const InFlight& b) {
    e_.qryProduto.SetRecNo(b.start);
    stepByStep(static_cast<int>(b.products.size()));
  }

  bool settle(InFlight& b) {
    if (commit(b)) return true;
    replay(b);
    return false;
  }

  // The per-product steps for `count` products from the current row, each
  // committed on its own; a failure names its product.
  void stepByStep(int count) {
    db::Query& P = e_.qryProduto;
    for (int i = 0; i < count && !P.Eof(); ++i) {
      w_.setStatus(productStatus(P.RecNo(), total_));
      try {
        replicateCurrent(e_, total_);
        e_.Juazeiro.commit();
      } catch (...) {
        rethrowForProduct(P, total_);
      }
      P.Next();
      w_.setGaugeProgress(P.RecNo());
      w_.processEvents();
    }
  }

  Endpoints& e_;
  RunWindow& w_;
  int total_;
  std::vector<int> fields_;
  int keyField_ = -1;
  Lane main_;
  std::unique_ptr<db::Connection> extraConnection_;
  std::unique_ptr<Lane> extra_;
  std::future<std::unique_ptr<Lane>> extraReady_;
};

}  // namespace

std::optional<Outcome> walkBatched(Endpoints& e, RunWindow& window, int total, bool arrays) {
  Batcher batcher(e, window, total);
  if (!batcher.prepare(arrays)) return std::nullopt;
  return batcher.walk();
}

}  // namespace replication::detail
