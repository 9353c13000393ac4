#pragma once

// The per-product reference: for each central product, one existence check on
// the branch and then its insert or update. The batched run hands it whatever
// it cannot batch, and the products of a batch that failed.

#include "db/endpoints.h"
#include "replication/branch_table.h"
#include "replication/landed.h"
#include "replication/outcome.h"
#include "replication/progress.h"
#include "replication/statement.h"
#include "replication/texts.h"

namespace replication {

// The branch side of a per-product walk: its table as read once, and what
// has landed.
struct ProductWriting {
  const BranchTable& table;
  Landed& landed;
};

// Walks `count` products from qryProduto's current row on (all the rest when
// negative): status, then, when `branch` is given, the existence check and the
// insert or update (committed when `commitEach`, for a connection whose
// autocommit is off), next row, gauge, window events. The key and the
// statement's size are checked against the branch before anything reaches it,
// and the rows the branch reports matched against those the existence check
// found; the server's warnings about the values it stored go to
// `landed.changed`, the product still counting as written. A failure comes
// out as a ProductError naming the product ("PRODUTOS k de N") and carrying
// the underlying message. Stops early, returning Interrupted, when
// `progress` says closing.
Outcome walkProducts(db::Endpoints& e, Progress& progress, int total, const ProductWriting* branch, int count,
                     bool commitEach = false);

// The failure of the product on qryProduto's current row, `why` as the
// per-product step names it (a lock waited out: the limit it waited,
// `lockWait` seconds).
ProductError productFailure(const db::Query& qryProduto, int total, unsigned lockWait, const db::Error& why);

}  // namespace replication
