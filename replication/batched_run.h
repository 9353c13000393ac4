#pragma once

// The batched run: many products per round trip with the effects of the
// per-product reference. The whole table is first compared with the branch by
// checksums (survey.h); then the products that need writing are read from the
// centre in batches (plan.h), written by two lanes in turn on worker threads
// (lane.h), and committed in product order, one transaction each; a batch
// that fails is rolled back and replayed product by product (product_step.h),
// so the failure lands on its product.

#include <optional>

#include "db/endpoints.h"
#include "replication/product_step.h"
#include "replication/run.h"
#include "replication/run_window.h"

namespace replication {

// Walks the rest of qryProduto onto the open branch. Returns Interrupted when
// the window closes, Done otherwise, and nothing (having done nothing) when
// the tables do not suit batching. `arrays` allows MariaDB's array binding.
// A failure propagates as from walkProducts.
std::optional<Outcome> walkBatched(db::Endpoints& e, RunWindow& window, int total, BranchSide& branch, bool arrays);

}  // namespace replication
