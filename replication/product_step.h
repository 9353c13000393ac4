#pragma once

// The per-product reference: for each central product, one existence check on
// the branch and then its insert or update. The batched run hands it whatever
// it cannot batch, and the products of a batch that failed.

#include "db/endpoints.h"
#include "replication/run.h"
#include "replication/run_window.h"

namespace replication {

// Walks `count` products from qryProduto's current row on (all the rest when
// negative): status, then, when `write`, the existence check and the insert
// or update (committed when `commitEach`, for a connection whose autocommit
// is off), next row, gauge, window events. The key is checked before anything
// reaches the branch. A failure comes out as a ProductError naming the
// product ("PRODUTOS k de N") and carrying the underlying message. Stops
// early, returning Interrupted, when the window closes.
Outcome walkProducts(db::Endpoints& e, RunWindow& window, int total, int count, bool write,
                     bool commitEach = false);

}  // namespace replication
