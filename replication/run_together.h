#pragma once

// Several branches in one run, none waiting for another: each goes from its
// opening to the end of its walk on a thread of its own, while the window's
// thread reads the central rows and then shows the slowest. A branch that
// does not open, or opens slowly, holds only itself.

#include <vector>

#include "db/endpoints.h"
#include "replication/central_read.h"
#include "replication/outcome.h"
#include "replication/run_branch.h"
#include "replication/run_window.h"

namespace replication {

// Opens, checks, compares and writes each of `branches`; one that is left
// out keeps its warning for the end (nothing is shown meanwhile). `ahead`
// reads the central rows, its mark kept until every branch has been checked
// against it. False when the window closed. A failure to read the central
// rows propagates once every branch has stopped.
bool runTogether(db::Endpoints& central, std::vector<RunBranch>& branches, RunWindow& window, Algorithm algorithm,
                 CentralRead& ahead);

}  // namespace replication
