#include "replication/replicador.h"

#include <exception>
#include <optional>

#include "replication/columns.h"
#include "replication/steps.h"

namespace replication {

std::string SoNumeros(std::string_view Texto) {
  std::string vString;
  // UTF-8: ASCII digits never occur inside a multi-byte sequence.
  for (char c : Texto)
    if (c >= '0' && c <= '9') vString += c;
  return vString.empty() ? "00" : vString;
}

void PreencherSQLJuazeiro(db::Query& qryProduto, db::Query& qryJuazeiro) {
  // Every line must be in before binding: a marker exists only once its line does.
  bool first = true;
  for (const ColumnSpec& c : kColumns) {
    std::string line = first ? "" : ",";
    line.append(c.name).append("=:").append(c.name);
    qryJuazeiro.SQL.Add(line);
    first = false;
  }
  for (const ColumnSpec& c : kColumns) {
    const db::Field f = qryProduto.FieldByName(c.name);
    db::Param& p = qryJuazeiro.ParamByName(c.name);
    switch (c.kind) {
      case Kind::Number: p.AsFloat(f.AsFloat()); break;
      case Kind::Text: p.AsString(f.AsString()); break;
      case Kind::Digits: p.AsString(SoNumeros(f.AsString())); break;
      case Kind::DateTime: p.AsDateTime(f.AsDateTime()); break;
    }
  }
}

namespace detail {

std::string productStatus(int recNo, int total) {
  return std::string(kProdutos) + " " + std::to_string(recNo) + " de " + std::to_string(total);
}

namespace {

bool plainNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == frac) return false;
  }
  return i == s.size();
}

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

}  // namespace

std::string keyLiteral(const db::Query& qryProduto, int total) {
  const db::Field f = qryProduto.FieldByName("codprod");
  if (f.IsNull())
    throw ProductError(productName(qryProduto, total) +
                           ": codprod é NULL; nada foi enviado à filial para este produto",
                       qryProduto.RecNo());
  std::string key = f.AsString();
  if (!plainNumber(key))
    throw ProductError(productName(qryProduto, total) + ": codprod '" + key +
                           "' não é um número; nada foi enviado à filial para este produto",
                       qryProduto.RecNo());
  return key;
}

void rethrowForProduct(const db::Query& qryProduto, int total) {
  try {
    throw;
  } catch (const ProductError&) {
    throw;
  } catch (const std::exception& e) {
    throw ProductError(productName(qryProduto, total) + ": " + e.what(), qryProduto.RecNo());
  }
}

void replicateCurrent(Endpoints& e, int total) {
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

}  // namespace detail

Outcome btnAtualizarClick(Endpoints& e, RunWindow& window, Algorithm algorithm) {
  if (!window.ask(std::string(kPergunta), std::string(kAtencao))) return Outcome::Aborted;
  try {
    e.Origem.SetConnected(true);
  } catch (const std::exception& ex) {
    window.connectionFailed(ex.what());
    window.warn(std::string(kSemCentral), std::string(kAtencao));
    return Outcome::Aborted;
  }
  if (window.branchTicked()) {
    try {
      e.Juazeiro.SetConnected(true);
    } catch (const std::exception& ex) {
      window.connectionFailed(ex.what());
      window.warn(std::string(kSemFilial), std::string(kAtencao));
      return Outcome::Aborted;
    }
  }
  window.setControlsEnabled(false);

  db::Query& qryProduto = e.qryProduto;
  qryProduto.Close();
  // A large catalogue takes a while to arrive: keep the window painting.
  qryProduto.setFetchProgress([&window] { window.processEvents(); });
  try {
    qryProduto.Open();
  } catch (...) {
    qryProduto.setFetchProgress(nullptr);
    throw;
  }
  qryProduto.setFetchProgress(nullptr);
  const int QtRegistros = qryProduto.RecordCount();
  window.setStatus(std::string(kProdutos));
  window.setGaugeMax(qryProduto.RecordCount());
  window.setGaugeMin(0);

  std::optional<Outcome> batched;
  if (algorithm != Algorithm::PerProduct && window.branchTicked())
    batched = detail::walkBatched(e, window, QtRegistros, algorithm == Algorithm::Batched);
  if (batched == Outcome::Interrupted) return Outcome::Interrupted;
  while (!batched && !qryProduto.Eof()) {
    if (window.closing()) return Outcome::Interrupted;
    window.setStatus(detail::productStatus(qryProduto.RecNo(), QtRegistros));
    if (window.branchTicked()) {
      try {
        detail::replicateCurrent(e, QtRegistros);
      } catch (...) {
        detail::rethrowForProduct(qryProduto, QtRegistros);
      }
    }
    qryProduto.Next();
    window.setGaugeProgress(qryProduto.RecNo());
    window.processEvents();
  }

  window.setControlsEnabled(true);
  window.setStatus(std::string(kConcluido));
  return Outcome::Done;
}

}  // namespace replication
