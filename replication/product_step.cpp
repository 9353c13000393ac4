#include "replication/product_step.h"

#include <exception>
#include <string>

#include "replication/statement.h"

namespace replication {

namespace {

std::string productName(const db::Query& qryProduto, int total) {
  std::string key;
  try {
    const db::Field f = qryProduto.FieldByName("codprod");
    key = f.IsNull() ? "NULL" : f.AsString();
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
    throw ProductError(productName(qryProduto, total) +
                           ": codprod é NULL; nada foi enviado à filial para este produto",
                       qryProduto.RecNo());
  std::string key = f.AsString();
  if (!isPlainNumber(key))
    throw ProductError(productName(qryProduto, total) + ": codprod '" + key +
                           "' não é um número; nada foi enviado à filial para este produto",
                       qryProduto.RecNo());
  return key;
}

void writeCurrent(db::Endpoints& e, int total) {
  const std::string key = keyLiteral(e.qryProduto, total);
  db::Query& q = e.qryJuazeiro;
  q.Close();
  q.SQL.Clear();
  q.SQL.Add("select codprod from cadprod where codprod =" + key);
  q.Open();
  const bool TJuazeiro = q.RecordCount() > 0;
  q.Close();
  q.SQL.Clear();
  q.SQL.Add(TJuazeiro ? "update cadprod set " : "insert into cadprod set ");
  PreencherSQLJuazeiro(e.qryProduto, q);
  q.SQL.Add(TJuazeiro ? "where codprod=" + key : ",codprod=" + key);
  q.ExecSQL();
}

// Rethrows the failure in flight as a ProductError naming the current product.
[[noreturn]] void rethrowForProduct(const db::Query& qryProduto, int total) {
  try {
    throw;
  } catch (const ProductError&) {
    throw;
  } catch (const std::exception& ex) {
    throw ProductError(productName(qryProduto, total) + ": " + ex.what(), qryProduto.RecNo());
  }
}

}  // namespace

Outcome walkProducts(db::Endpoints& e, RunWindow& window, int total, int count, bool write,
                     bool commitEach) {
  db::Query& qryProduto = e.qryProduto;
  for (int i = 0; (count < 0 || i < count) && !qryProduto.Eof(); ++i) {
    if (window.closing()) return Outcome::Interrupted;
    window.setStatus(productStatus(qryProduto.RecNo(), total));
    if (write) {
      try {
        writeCurrent(e, total);
        if (commitEach) e.Juazeiro.commit();
      } catch (...) {
        rethrowForProduct(qryProduto, total);
      }
    }
    qryProduto.Next();
    window.setGaugeProgress(qryProduto.RecNo());
    window.processEvents();
  }
  return Outcome::Done;
}

}  // namespace replication
