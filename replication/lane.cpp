#include "replication/lane.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "replication/central_row.h"
#include "replication/columns.h"
#include "replication/row_hash.h"
#include "replication/statement.h"
#include "replication/stored_form.h"

namespace replication {

namespace {

constexpr int kInsertChunk = 100;   // servers slow down on very many markers
constexpr int kUpdateChunk = 50;    // CASE cost grows with chunk size squared
constexpr int kKey = kColumnCount;  // index of codprod among the fields

// "12,15,40": keys for an IN list.
std::string keyList(const std::vector<std::int64_t>& keys) {
  std::string out;
  for (const std::int64_t k : keys) out.append(out.empty() ? "" : ",").append(std::to_string(k));
  return out;
}
template <typename ProductPointer>
std::string keyList(const std::vector<ProductPointer>& products) {
  std::vector<std::int64_t> keys;
  for (const auto* p : products) keys.push_back(p->key);
  return keyList(keys);
}

// ":v0,:v1,...": one marker a column, codprod's last, numbered from `first`.
std::string markerRow(int first) {
  std::string out;
  for (int i = 0; i <= kColumnCount; ++i) out.append(i ? ",:v" : ":v").append(std::to_string(first + i));
  return out;
}

// The branch rows that these updates must match, as the survey counted them.
std::uint64_t rowsOf(const std::vector<const Product*>& updates) {
  std::uint64_t rows = 0;
  for (const Product* p : updates) rows += p->rows;
  return rows;
}

// The rows the branch matched (not the ones it changed) must be the ones the
// plan found, and no value may have been changed as it was stored (a warning,
// on a server without strict mode): otherwise the batch fails, and its replay
// product by product names each product.
void expectRows(const db::Query& q, std::uint64_t want, const char* what) {
  if (q.RowsAffected() != want)
    throw db::Error(std::string("a filial ") + what + " " + std::to_string(q.RowsAffected()) +
                    " linha(s) no lote, esperava " + std::to_string(want));
  if (!valueWarnings(q.connection()).empty()) throw db::Error("a filial alterou valores do lote ao gravar");
}

std::vector<const Product*> slice(const std::vector<const Product*>& v, std::size_t at, std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(at),
          v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), at + n))};
}

// The columns whose doubles go as text in these rows (travelsAsText): on a
// compressed link only, and only when every row's value can, since a marker
// is bound alike in every row of a batch. An empty branch is then sent about
// half the bytes.
std::vector<bool> textColumns(const db::Connection& c, const std::vector<db::Column>& declared,
                              const std::vector<const Product*>& rows) {
  std::vector<bool> text(kColumnCount, false);
  if (!c.compressed()) return text;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kColumnCount); ++i)
    text[i] = std::all_of(rows.begin(), rows.end(),
                          [&](const Product* p) { return travelsAsText(declared[i], p->values[i]); });
  return text;
}

// Binds a product's values and then its key to the markers from `first` on;
// the doubles of `text` columns as text.
void bindProduct(db::Query& q, int first, const Product& p, const std::vector<db::Column>& declared,
                 const std::vector<bool>& text) {
  for (int i = 0; i < kColumnCount; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (text[at])
      q.Params(first + i).AsString(travellingText(declared[at], p.values[at]));
    else
      bindValue(q.Params(first + i), p.values[at]);
  }
  q.Params(first + kColumnCount).AsLargeInt(p.key);
}

}  // namespace

Lane::Lane(db::Connection& c, bool outlivesRun)
    : c_(c),
      outlivesRun_(outlivesRun),
      branchRows_(c_),
      insertFull_(c_),
      insertPart_(c_),
      update_(c_),
      insertArray_(c_),
      updateArray_(c_) {}

Lane::~Lane() {
  if (uncommitted_) rollback();
  if (!autocommitOff_ || !outlivesRun_) return;
  try {
    c_.execute("set autocommit = 1, session " + c_.isolationVariable() + " = @replicador_isolamento");
  } catch (const db::Error&) {
    // The connection is gone; the next run reopens it.
  }
}

bool Lane::prepare(bool arrays, const std::vector<db::Column>& declared, bool readCommitted) {
  arrays_ = arrays && c_.supportsArrayBinding();
  readCommitted_ = readCommitted;
  checksAtCommit_ = c_.isMariaDB();
  declared_ = declared;
  if (declared_.empty()) {
    try {
      branchRows_.SQL.setText("select " + columnList() + " from cadprod where 1=0");
      branchRows_.Open();
      if (branchRows_.FieldCount() == kColumnCount + 1)
        for (int i = 0; i <= kColumnCount; ++i) declared_.push_back(branchRows_.column(i));
      branchRows_.Close();
    } catch (const db::Error&) {
      return false;
    }
  }
  return declared_.size() == static_cast<std::size_t>(kColumnCount) + 1 && batchableKey(declared_[kKey]);
}

void Lane::write(Batch& batch) {
  std::vector<Product*> toInsert, toUpdate;
  for (Product& p : batch.products) (p.need == Need::Insert ? toInsert : toUpdate).push_back(&p);

  // Off at the first write only: a run with nothing to write spends no
  // round trip on it, nor on giving it back; the lock's part and the
  // isolation with it.
  if (!autocommitOff_) {
    const std::string isolation = c_.isolationVariable();
    std::string set = "set autocommit = 0, @replicador_isolamento = @@session." + isolation + ", session " + isolation +
                      (readCommitted_ ? " = 'READ-COMMITTED'" : " = 'REPEATABLE-READ'");
    if (!part_.empty()) set += ", @replicador_parte = get_lock('" + part_ + "', 0)";
    c_.execute(set);
    autocommitOff_ = true;
  }
  uncommitted_ = true;
  if (checksAtCommit_)
    for (const Product* p : toInsert) inserted_.push_back(p->key);
  else if (!toInsert.empty())
    takeRegistered(toInsert, toUpdate);
  const std::vector<const Product*> inserts(toInsert.begin(), toInsert.end()),
      updates(toUpdate.begin(), toUpdate.end());
  if (arrays_) {
    if (!inserts.empty()) insertArray(inserts);
    if (!updates.empty()) updateArray(updates, rowsOf(updates));
    return;
  }
  for (std::size_t i = 0; i < inserts.size(); i += kInsertChunk) insertRows(slice(inserts, i, kInsertChunk));
  for (std::size_t i = 0; i < updates.size(); i += kUpdateChunk) {
    const std::vector<const Product*> chunk = slice(updates, i, kUpdateChunk);
    updateRows(chunk, rowsOf(chunk));
  }
}

// The comparison may be minutes old: a clerk may have registered one of
// these products on the branch since. Where the commit cannot check (a
// server without compound statements), asked in the batch's own
// transaction just before its inserts, so that the window is a round trip,
// not the run.
void Lane::takeRegistered(std::vector<Product*>& inserts, std::vector<Product*>& updates) {
  branchRows_.SQL.setText("select codprod from cadprod where codprod in (" + keyList(inserts) + ")");
  branchRows_.Open();
  std::map<std::int64_t, std::uint64_t> there;
  for (; !branchRows_.Eof(); branchRows_.Next())
    if (const auto key = wholeNumber(branchRows_.Fields(0).raw())) ++there[*key];
  branchRows_.Close();
  if (there.empty()) return;
  std::erase_if(inserts, [&](Product* p) {
    const auto it = there.find(p->key);
    if (it == there.end()) return false;
    p->need = Need::Update;
    p->rows = it->second;
    updates.push_back(p);
    return true;
  });
  // In product order again (they point into the batch): of two central rows
  // with one key, the later is the one that stays.
  std::sort(updates.begin(), updates.end());
}

// After the batch's inserts, in its transaction and in the commit's round
// trip: a key inserted that is there twice was registered by a clerk since
// the comparison, or during the batch. The commit then undoes the batch
// (SIGNAL, ER_SIGNAL_EXCEPTION: nothing else in it can signal), which is
// written again with those products updated. (Only a unique key on codprod
// closes the window a clerk's transaction still open leaves: the server
// then refuses the second row itself.)
void Lane::commit(Batch& batch) {
  constexpr unsigned kRefused = 1644;
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    if (inserted_.empty()) {
      c_.commit();
      uncommitted_ = false;
      return;
    }
    const std::string keys = keyList(inserted_);
    inserted_.clear();
    try {
      // SELECT … INTO reads without locks; a subquery of IF would lock, and
      // wait on the rows another lane's open batch holds.
      c_.execute("begin not atomic declare twice int; select count(*) into twice from (select codprod from cadprod "
                 "where codprod in (" + keys + ") group by codprod having count(*) > 1) d; if twice > 0 then "
                 "rollback; signal sqlstate '45000' set message_text = 'um produto do lote foi cadastrado na filial "
                 "durante a cópia'; end if; commit; end");
      uncommitted_ = false;
      return;
    } catch (const db::Error& e) {
      if (e.code() != kRefused || attempt == kTries) throw;
    }
    std::vector<Product*> inserts, updates;
    for (Product& p : batch.products) (p.need == Need::Insert ? inserts : updates).push_back(&p);
    takeRegistered(inserts, updates);
    write(batch);
  }
}

void Lane::rollback() noexcept {
  c_.rollback();
  inserted_.clear();
  uncommitted_ = false;
}

// MariaDB: one single-row statement executed for all rows in one round trip.
void Lane::insertArray(const std::vector<const Product*>& rows) {
  if (insertArray_.ParamCount() == 0)
    insertArray_.SQL.setText("insert into cadprod (" + columnList() + ") values (" + markerRow(0) + ")");
  const std::vector<bool> text = textColumns(c_, declared_, rows);
  insertArray_.ExecSQLArray(static_cast<int>(rows.size()), [&](int r) {
    bindProduct(insertArray_, 0, *rows[static_cast<std::size_t>(r)], declared_, text);
  });
  expectRows(insertArray_, rows.size(), "inseriu");
}

void Lane::updateArray(const std::vector<const Product*>& rows, std::uint64_t matched) {
  if (updateArray_.ParamCount() == 0) {
    std::string sql = "update cadprod set ";
    for (int i = 0; i < kColumnCount; ++i)
      sql.append(i ? "," : "")
          .append(kColumns[static_cast<std::size_t>(i)].name)
          .append("=:v")
          .append(std::to_string(i));
    updateArray_.SQL.setText(sql + " where codprod=:v" + std::to_string(kColumnCount));
  }
  const std::vector<bool> text = textColumns(c_, declared_, rows);
  updateArray_.ExecSQLArray(static_cast<int>(rows.size()), [&](int r) {
    bindProduct(updateArray_, 0, *rows[static_cast<std::size_t>(r)], declared_, text);
  });
  expectRows(updateArray_, matched, "atualizou");
}

// Other servers: multi-row inserts, and updates grouped by CASE.
void Lane::insertRows(const std::vector<const Product*>& rows) {
  // A full chunk reuses its prepared statement from batch to batch.
  db::Query& q = static_cast<int>(rows.size()) == kInsertChunk ? insertFull_ : insertPart_;
  const int perRow = kColumnCount + 1;
  if (q.ParamCount() != static_cast<int>(rows.size()) * perRow) {
    std::string sql = "insert into cadprod (" + columnList() + ") values ";
    for (std::size_t r = 0; r < rows.size(); ++r)
      sql.append(r ? ",(" : "(").append(markerRow(static_cast<int>(r) * perRow)).append(")");
    q.SQL.setText(sql);
  }
  const std::vector<bool> text = textColumns(c_, declared_, rows);
  for (std::size_t r = 0; r < rows.size(); ++r) bindProduct(q, static_cast<int>(r) * perRow, *rows[r], declared_, text);
  q.ExecSQL();
  expectRows(q, rows.size(), "inseriu");
}

void Lane::updateRows(const std::vector<const Product*>& rows, std::uint64_t matched) {
  const std::string keys = keyList(rows);
  std::string sql = "update cadprod set ";
  int n = 0;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    sql.append(i ? "," : "").append(kColumns[i].name).append("=case codprod");
    for (const Product* p : rows)
      sql.append(" when ").append(std::to_string(p->key)).append(" then :v").append(std::to_string(n++));
    sql += " end";
  }
  update_.SQL.setText(sql + " where codprod in (" + keys + ")");
  n = 0;
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    for (const Product* p : rows) bindValue(update_.Params(n++), p->values[i]);
  update_.ExecSQL();
  expectRows(update_, matched, "atualizou");
}

}  // namespace replication
