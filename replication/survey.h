#pragma once

// The plan of a batched run, made before anything is written: what each
// central product needs on the branch, found by checksums. The branch hashes
// its rows a range of keys at a time and the run hashes what it would write
// (checksum.h); only inside ranges that differ does it look closer, down to a
// hash per product, and the branch's full rows never travel. Read-only: the
// writes follow in the central table's order (batched_run.h).

#include <cstdint>
#include <functional>
#include <vector>

#include "db/connection.h"
#include "db/query.h"
#include "replication/plan.h"

namespace replication {

struct Survey {
  std::vector<Need> need;           // by RecNo - 1
  std::vector<std::uint32_t> rows;  // by RecNo - 1: the branch rows an update must match
  int inserts = 0, updates = 0, unchanged = 0, alone = 0;
  int queries = 0;  // round trips to the branch

  Need at(int recNo) const { return need[static_cast<std::size_t>(recNo - 1)]; }
  std::uint32_t rowsAt(int recNo) const { return rows[static_cast<std::size_t>(recNo - 1)]; }
};

// Reads qryProduto from its current row to the end (and leaves it on that
// row; the products before it stay Need::Alone, uncounted) and compares them
// with the branch's cadprod through `branch`, whose columns are `declared`
// (the copied ones in order, then codprod). `maxPacket` bounds a query's text.
// Throws db::Error from the branch.
Survey surveyBranch(db::Query& qryProduto, const CentralReader& reader, db::Connection& branch,
                    const std::vector<db::Column>& declared, std::uint64_t maxPacket);

}  // namespace replication
