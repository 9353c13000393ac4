#pragma once

// The replication run behind the "Atualizar" button, and the words it uses.
// A run flows one way: the endpoints open, the central products are read,
// then each product is written by the per-product reference (product_step.h)
// or many at a time (pipeline.h); the window hears of it through RunWindow.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/endpoints.h"
#include "db/writer_lock.h"
#include "replication/branch_table.h"
#include "replication/outcome.h"
#include "replication/preview.h"
#include "replication/run_window.h"
#include "replication/texts.h"

namespace replication {

// The run. Returns how it ended; a failure after the connections opened
// propagates (ProductError for one product, db::Error otherwise) and leaves
// the controls disabled.
Outcome btnAtualizarClick(db::Endpoints& e, RunWindow& window, Algorithm algorithm = Algorithm::Batched);

// What a run would do on each branch `window` ticks, nothing written: the
// run's opening, checks (but the lock) and comparison; cancelled when the
// window closes (then nothing). Each branch's preview, or why it has none:
// its warning (shown through `window` already), or the failure of its
// comparison. Nothing when the central server does not open (its warning
// shown). Throws db::Error when the central rows cannot be read.
struct BranchForetold {
  std::string label;
  std::optional<BranchPreview> preview;
  std::string failure;
  bool warned = false;  // `failure` is the warning shown
};
std::vector<BranchForetold> previewBranches(db::Endpoints& e, RunWindow& window, std::size_t limit);

}  // namespace replication
