#pragma once

// The per-product reference: for each central product, one existence check on
// the branch and then its insert or update. The batched run hands it whatever
// it cannot batch, and the products of a batch that failed.

#include "db/endpoints.h"
#include "replication/run.h"
#include "replication/run_window.h"
#include "replication/statement.h"

namespace replication {

// Walks `count` products from qryProduto's current row on (all the rest when
// negative): status, then, when `branch` is given, the existence check and the
// insert or update (committed when `commitEach`, for a connection whose
// autocommit is off), next row, gauge, window events. The key and the
// statement's size are checked against the branch before anything reaches it,
// and the rows the branch reports matched against those the existence check
// found. A failure comes out as a ProductError naming the product ("PRODUTOS
// k de N") and carrying the underlying message. Stops early, returning
// Interrupted, when the window closes.
Outcome walkProducts(db::Endpoints& e, RunWindow& window, int total, const BranchTable* branch,
                     int count, bool commitEach = false);

}  // namespace replication
