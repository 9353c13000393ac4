#pragma once

// What a run would do on a branch, found by the same read-only comparison
// and nothing written: the counts, and the products it would insert and
// update, for an update the columns that differ (old -> new).

#include <cstddef>
#include <string>
#include <vector>

#include "db/endpoints.h"
#include "replication/branch_table.h"
#include "replication/branch_walk.h"

namespace replication {

struct BranchPreview {
  int inserts = 0, updates = 0, unchanged = 0;
  // One line a product, in central order: "inserir codprod=7",
  // "atualizar codprod=5: pcompra 10.2500 → 11.0000; descricao 'D''ÁGUA' →
  // 'b'; CodGrupo NULL → ''": text and dates quoted (a quote inside
  // doubled), numbers bare, a binary column's bytes as 0x and hex.
  std::vector<std::string> lines;
  int more = 0;  // products left out of `lines` by the limit
};

// `b.qryProduto` holds the central rows (shared or read), `b.Juazeiro` is open
// and `table` is its product table as read; what the run would do by
// `plan`, the run's own. At most `limit` lines (0: all). Throws db::Error
// from the branch.
BranchPreview previewBranch(db::Endpoints& b, const BranchTable& table, const BranchPlan& plan, std::size_t limit);
// The same, reading the table first, planned as a run of one branch is.
BranchPreview previewBranch(db::Endpoints& b, std::size_t limit);

}  // namespace replication
