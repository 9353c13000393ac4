#include "replication/product_step.h"

#include <cstdint>
#include <exception>
#include <future>
#include <string>

#include "db/messages.h"
#include "db/printable.h"
#include "replication/branch_table.h"
#include "replication/statement.h"

namespace replication {

namespace {

std::string productName(const db::Query& qryProduto, int total) {
  std::string key;
  try {
    const db::Field f = qryProduto.FieldByName("codprod");
    key = f.IsNull() ? "NULL" : db::printable(f.AsString());
  } catch (const std::exception&) {
    key = "?";
  }
  return "Produto codprod=" + key + " (" + productStatus(qryProduto.RecNo(), total) + ")";
}

// The key as written into the branch statements. Only a plain number may be:
// anything else could change what the statement does.
std::string keyLiteral(const db::Query& qryProduto, int total) {
  const db::Field f = qryProduto.FieldByName("codprod");
  if (f.IsNull())
    throw ProductError(productName(qryProduto, total) + ": codprod é NULL; nada foi enviado à filial para este produto",
                       qryProduto.RecNo());
  std::string key = f.AsString();
  if (!isPlainNumber(key))
    throw ProductError(productName(qryProduto, total) + ": codprod '" + db::printable(key) +
                           "' não é um número; nada foi enviado à filial para este produto",
                       qryProduto.RecNo());
  return key;
}

[[noreturn]] void refuse(const db::Query& qryProduto, int total, const std::string& why) {
  throw ProductError(productName(qryProduto, total) + ": " + why + "; nada foi enviado à filial para este produto",
                     qryProduto.RecNo());
}

// Bytes of the statement as it travels: its text and every bound value.
std::uint64_t statementBytes(db::Query& q) {
  std::uint64_t n = q.SQL.Text().size();
  for (int i = 0; i < q.ParamCount(); ++i) {
    const db::Param& p = q.Params(i);
    n += p.kind() == db::Param::Kind::String ? p.stringValue().size() + 9 : 12;
  }
  return n;
}

// Writes the current product; true when it updated, false when it inserted.
bool writeCurrent(db::Endpoints& e, int total, const ProductWriting& side) {
  const BranchTable& branch = side.table;
  const std::string key = keyLiteral(e.qryProduto, total);
  if (const std::string why = keyRefusal(key, branch); !why.empty())
    refuse(e.qryProduto, total, "codprod '" + db::printable(key) + "' " + why);
  db::Query& q = e.qryJuazeiro;
  q.Close();
  q.SQL.Clear();
  q.SQL.Add("select codprod from cadprod where codprod =" + key);
  q.Open();
  const int found = q.RecordCount();
  const bool TJuazeiro = found > 0;
  q.Close();
  q.SQL.Clear();
  q.SQL.Add(TJuazeiro ? "update cadprod set " : "insert into cadprod set ");
  PreencherSQLJuazeiro(e.qryProduto, q);
  q.SQL.Add(TJuazeiro ? "where codprod=" + key : ",codprod=" + key);
  if (const std::uint64_t bytes = statementBytes(q); branch.maxPacket && bytes > branch.maxPacket)
    refuse(e.qryProduto, total,
           "o produto ocupa " + std::to_string(bytes) + " bytes, mais que o limite da filial (max_allowed_packet = " +
               std::to_string(branch.maxPacket) + " bytes)");
  q.ExecSQL();
  // The rows the branch matched, not the ones it changed: anything else
  // means the product did not land where the existence check found it.
  const std::uint64_t want = TJuazeiro ? static_cast<std::uint64_t>(found) : 1;
  if (q.RowsAffected() != want)
    throw db::Error("a filial " + std::string(TJuazeiro ? "atualizou " : "inseriu ") +
                    std::to_string(q.RowsAffected()) + " linha(s), esperava " + std::to_string(want));
  std::string said;
  for (const std::string& w : valueWarnings(e.Juazeiro)) said += (said.empty() ? "" : "; ") + db::printable(w);
  if (!said.empty()) side.landed.changed.push_back(productName(e.qryProduto, total) + ": " + said);
  return TJuazeiro;
}

}  // namespace

ProductError productFailure(const db::Query& qryProduto, int total, unsigned lockWait, const db::Error& ex) {
  std::string why = ex.what();
  if (ex.lockTimeout()) why = db::msg::lockedBy(lockWait) + ": " + why;
  return ProductError(productName(qryProduto, total) + ": " + why, qryProduto.RecNo(), ex.connectionLost());
}

namespace {

// Rethrows the failure in flight as a ProductError naming the current product.
[[noreturn]] void rethrowForProduct(const db::Query& qryProduto, int total, unsigned lockWait) {
  try {
    throw;
  } catch (const ProductError&) {
    throw;
  } catch (const db::Error& ex) {
    throw productFailure(qryProduto, total, lockWait, ex);
  } catch (const std::exception& ex) {
    throw ProductError(productName(qryProduto, total) + ": " + ex.what(), qryProduto.RecNo());
  }
}

}  // namespace

Outcome walkProducts(db::Endpoints& e, Progress& progress, int total, const ProductWriting* branch, int count,
                     bool commitEach) {
  db::Query& qryProduto = e.qryProduto;
  for (int i = 0; (count < 0 || i < count) && !qryProduto.Eof(); ++i) {
    if (progress.closing()) return Outcome::Interrupted;
    progress.setStatus(productStatus(qryProduto.RecNo(), total));
    if (branch) {
      // Off the window's thread, so that a close cuts a product waiting on a
      // silent link or a lock held elsewhere instead of waiting out the limit;
      // the cut product is whole or absent, never half written.
      bool cut = false;
      bool updated = false;
      try {
        auto written = std::async(std::launch::async, [&] {
          updated = writeCurrent(e, total, *branch);
          if (commitEach) e.Juazeiro.commit();
        });
        waitPumping(progress, written, [&] {
          cut = true;
          e.Juazeiro.cancel();
        });
      } catch (...) {
        if (cut) return Outcome::Interrupted;
        rethrowForProduct(qryProduto, total, e.Juazeiro.lockWaitTimeout());
      }
      ++(updated ? branch->landed.updated : branch->landed.inserted);
      branch->landed.settled = qryProduto.RecNo() + 1;
    }
    qryProduto.Next();
    progress.setPosition(qryProduto.RecNo());
    progress.processEvents();
  }
  return Outcome::Done;
}

}  // namespace replication
