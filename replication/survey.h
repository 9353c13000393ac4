#pragma once

// The comparison made before anything is written: what each central product
// needs on the branch, found by row hashes on both sides (central_hashes.h,
// branch_hashes.h) compared by ranges of keys (range_descent.h). The
// branch's full rows never travel, and nothing of the branch's is written
// but a temporary table of the session.

#include <cstdint>
#include <vector>

#include "db/connection.h"
#include "db/query.h"
#include "replication/branch_hashes.h"
#include "replication/central_hashes.h"
#include "replication/central_row.h"
#include "replication/needs.h"

namespace replication {

struct SurveyOptions {
  std::uint64_t maxPacket = 0;         // bounds a query's text
  SharedHashes* shared = nullptr;      // the run's hashes of the central rows, with other branches'
  SecondConnection* second = nullptr;  // may share the branch's hashing
  EarlyHashes* early = nullptr;        // the branch's hashing begun on the second connection
  bool spread = true;                  // see BranchHashes
};

// Reads qryProduto from its current row to the end (and leaves it on that
// row; the products before it stay Need::Alone, uncounted) and compares them
// with the branch's cadprod through `branch`, whose columns are `declared`
// (the copied ones in order, then codprod). Throws db::Error from the
// branch. `branch` must hold nothing uncommitted: the survey ends its
// transaction (it writes only a temporary table).
Survey surveyBranch(db::Query& qryProduto, const CentralReader& reader, db::Connection& branch,
                    const std::vector<db::Column>& declared, const SurveyOptions& options = {});

}  // namespace replication
