#pragma once

// The batched write: the products the comparison (survey.h) found needing
// writing are read from the centre in batches (batches.h), written by lanes
// in turn on worker threads (lane.h: two, three over a link, each on a
// connection of the branch's, BranchConnections) and committed in product
// order, one transaction each; a batch that fails is rolled back and replayed
// product by product (product_step.h), so the failure lands on its product.
// The same effects as the per-product reference, many products per round
// trip.

#include "db/endpoints.h"
#include "db/writer_lock.h"
#include "replication/branch_connections.h"
#include "replication/branch_table.h"
#include "replication/central_row.h"
#include "replication/landed.h"
#include "replication/needs.h"
#include "replication/outcome.h"
#include "replication/progress.h"

namespace replication {

// Writes from qryProduto's current row on what `survey` says, through
// `reader` (prepared for `table`), while the run holds `lock`. `arrays`
// allows MariaDB's array binding. Returns Interrupted when `progress` says
// closing, Done otherwise; what landed goes to `landed`. A failure
// propagates as from walkProducts.
Outcome writeBatches(db::Endpoints& e, BranchConnections& connections, Progress& progress, int total,
                     const Survey& survey, const CentralReader& reader, const BranchTable& table,
                     const db::WriterLock& lock, bool arrays, Landed& landed);

}  // namespace replication
