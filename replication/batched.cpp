#include "replication/steps.h"

namespace replication::detail {

Outcome walkBatched(Endpoints& e, RunWindow& window, int total) {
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
