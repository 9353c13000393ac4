#pragma once

// The replication run behind the "Atualizar" button, and the words it uses.
// A run flows one way: the endpoints open, the central products are read,
// then each product is written by the per-product reference (product_step.h)
// or many at a time (batched_run.h); the window hears of it through RunWindow.

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/endpoints.h"
#include "db/writer_lock.h"
#include "replication/branch_table.h"
#include "replication/outcome.h"
#include "replication/run_window.h"
#include "replication/texts.h"

namespace replication {

// The run. Returns how it ended; a failure after the connections opened
// propagates (ProductError for one product, db::Error otherwise) and leaves
// the controls disabled.
Outcome btnAtualizarClick(db::Endpoints& e, RunWindow& window, Algorithm algorithm = Algorithm::Batched);

}  // namespace replication
