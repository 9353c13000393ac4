#include <charconv>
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

constexpr int kBatch = 600;          // 93 markers a row: under the 65,535 limit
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
  if (c.type == 12 /* DATETIME */) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                  p.hour, p.minute, p.second);
    std::string want = buf;
    if (c.decimals > 0 && c.decimals <= 6) want += "." + std::string(c.decimals, '0');
    return stored == want;
  }
  if (c.type == 10 /* DATE */) {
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

class Batcher {
 public:
  Batcher(Endpoints& e, RunWindow& w, int total)
      : e_(e), w_(w), total_(total), exists_(e.Juazeiro), insertFull_(e.Juazeiro),
        insertPart_(e.Juazeiro), update_(e.Juazeiro), insertArray_(e.Juazeiro),
        updateArray_(e.Juazeiro) {}

  void useArrays(bool on) { arrays_ = arrays_ && on; }

  // False when the tables do not suit batching: the per-product run then does
  // everything, failing where it would fail.
  bool prepare() {
    const db::Query& P = e_.qryProduto;
    for (const ColumnSpec& c : kColumns) {
      const int i = P.FieldIndex(c.name);
      if (i < 0) return false;
      fields_.push_back(i);
    }
    keyField_ = P.FieldIndex("codprod");
    if (keyField_ < 0) return false;
    arrays_ = e_.Juazeiro.supportsArrayBinding();
    try {
      exists_.SQL.setText("select " + columnList() + ",codprod from cadprod where 1=0");
      exists_.Open();
      const bool ok = exists_.FieldCount() == kColumnCount + 1 && exists_.column(kKey).isInteger() &&
                      exists_.column(kKey).type != 13 /* YEAR */;
      exists_.Close();
      return ok;
    } catch (const db::Error&) {
      return false;
    }
  }

  Outcome walk() {
    db::Query& P = e_.qryProduto;
    while (!P.Eof()) {
      if (w_.closing()) return Outcome::Interrupted;
      const int start = P.RecNo();
      w_.setStatus(productStatus(start, total_));
      std::vector<Product> batch;
      try {
        collect(batch);
        if (batch.empty()) {
          // A key that cannot be batched: this product alone, step by step.
          stepByStep(1);
          continue;
        }
        write(batch);
        e_.Juazeiro.commit();
      } catch (...) {
        // Find the exact product the server (or the central row) refuses.
        e_.Juazeiro.rollback();
        P.SetRecNo(start);
        stepByStep(static_cast<int>(batch.empty() ? 1 : batch.size()));
        continue;
      }
      w_.setStatus(productStatus(batch.back().recNo, total_));
      w_.setGaugeProgress(P.RecNo());
      w_.processEvents();
    }
    return Outcome::Done;
  }

 private:
  // Reads products from the current row on, up to a batch, stopping before a
  // key that is not a plain whole number or that the batch already holds
  // (a repeated key must see the earlier one written first).
  void collect(std::vector<Product>& batch) {
    db::Query& P = e_.qryProduto;
    std::unordered_map<std::int64_t, int> seen;
    while (!P.Eof() && static_cast<int>(batch.size()) < kBatch) {
      const db::Field k = P.Fields(keyField_);
      if (k.IsNull()) break;
      const std::optional<std::int64_t> key = wholeNumber(k.AsString());
      if (!key || seen.count(*key)) break;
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
      seen.emplace(*key, static_cast<int>(batch.size()));
      batch.push_back(std::move(p));
      P.Next();
    }
    keyIndex_ = std::move(seen);
  }

  void write(std::vector<Product>& batch) {
    std::string keys;
    for (const Product& p : batch) keys.append(keys.empty() ? "" : ",").append(std::to_string(p.key));
    exists_.SQL.setText("select " + columnList() + ",codprod from cadprod where codprod in (" + keys + ")");
    exists_.Open();
    for (; !exists_.Eof(); exists_.Next()) {
      const std::optional<std::int64_t> key = wholeNumber(exists_.Fields(kKey).raw());
      const auto it = key ? keyIndex_.find(*key) : keyIndex_.end();
      if (it == keyIndex_.end()) continue;
      Product& p = batch[static_cast<std::size_t>(it->second)];
      p.exists = true;
      for (int i = 0; p.same && i < kColumnCount; ++i)
        p.same = sameValue(exists_.Fields(i), p.values[static_cast<std::size_t>(i)]);
    }
    exists_.Close();
    w_.processEvents();

    std::vector<const Product*> inserts, updates;
    for (const Product& p : batch) {
      if (!p.exists) inserts.push_back(&p);
      else if (!p.same) updates.push_back(&p);
    }
    if (arrays_) {
      if (!inserts.empty()) insertArray(inserts);
      if (!updates.empty()) updateArray(updates);
      w_.processEvents();
      return;
    }
    for (std::size_t i = 0; i < inserts.size(); i += kInsertChunk) {
      insert(std::vector<const Product*>(
          inserts.begin() + static_cast<std::ptrdiff_t>(i),
          inserts.begin() + static_cast<std::ptrdiff_t>(std::min(inserts.size(), i + kInsertChunk))));
      w_.processEvents();
    }
    for (std::size_t i = 0; i < updates.size(); i += kUpdateChunk) {
      update(std::vector<const Product*>(
          updates.begin() + static_cast<std::ptrdiff_t>(i),
          updates.begin() + static_cast<std::ptrdiff_t>(std::min(updates.size(), i + kUpdateChunk))));
      w_.processEvents();
    }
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
    // A full batch reuses its prepared statement from batch to batch.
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
  std::unordered_map<std::int64_t, int> keyIndex_;
  bool arrays_ = false;
  db::Query exists_, insertFull_, insertPart_, update_, insertArray_, updateArray_;
};

// Autocommit off for the batches, back on however the run ends.
class BatchTransactions {
 public:
  explicit BatchTransactions(db::Connection& c) : c_(c) { c_.setAutocommit(false); }
  ~BatchTransactions() {
    c_.rollback();
    try {
      c_.setAutocommit(true);
    } catch (const db::Error&) {
      // The connection is gone; the next run reopens it.
    }
  }

 private:
  db::Connection& c_;
};

}  // namespace

Outcome walkBatched(Endpoints& e, RunWindow& window, int total, bool arrays) {
  Batcher batcher(e, window, total);
  if (batcher.prepare()) {
    if (!arrays) batcher.useArrays(false);
    BatchTransactions transactions(e.Juazeiro);
    return batcher.walk();
  }
  db::Query& qryProduto = e.qryProduto;
  while (!qryProduto.Eof()) {
    if (window.closing()) return Outcome::Interrupted;
    window.setStatus(productStatus(qryProduto.RecNo(), total));
    try {
      replicateCurrent(e, total);
    } catch (...) {
      rethrowForProduct(qryProduto, total);
    }
    qryProduto.Next();
    window.setGaugeProgress(qryProduto.RecNo());
    window.processEvents();
  }
  return Outcome::Done;
}

}  // namespace replication::detail
