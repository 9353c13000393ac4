#include "replication/central_read.h"

#include "db/error.h"
#include "replication/texts.h"

namespace replication {

std::optional<int> readCentral(db::Endpoints& e, RunWindow& window, CentralRead* ahead, bool checkMark) {
  window.setControlsEnabled(false);
  db::Query& qryProduto = e.qryProduto;
  std::future<void> read;
  if (ahead) {
    read = ahead->take(checkMark);
  } else {
    qryProduto.Close();
    // A large catalogue takes a while to arrive, and a silent link longer.
    read = std::async(std::launch::async, [&qryProduto] { qryProduto.Open(); });
  }
  try {
    waitPumping(window, read, [&e] { e.Origem.cancel(); });
  } catch (const db::Error&) {
    if (window.closing()) return std::nullopt;
    throw;
  }
  if (window.closing()) return std::nullopt;
  const int QtRegistros = qryProduto.RecordCount();
  window.setStatus(std::string(kProdutos));
  window.setGaugeMax(QtRegistros);
  window.setGaugeMin(0);
  return QtRegistros;
}

}  // namespace replication
