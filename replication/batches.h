#pragma once

// The central products read a batch at a time for the batched run, each with
// what it needs on the branch (needs.h).

#include <functional>

#include "db/query.h"
#include "replication/central_row.h"
#include "replication/needs.h"

namespace replication {

inline constexpr int kBatch = 1000;       // products a round trip; status moves once a batch
inline constexpr int kSpan = 8 * kBatch;  // rows a batch may pass over, for the status to move

struct Batch {
  int start = 0;                  // RecNo of the first row it covers
  int end = 0;                    // RecNo of the first row after it (the rows between need nothing)
  std::vector<Product> products;  // what needs writing, keys all different
  bool alone = false;             // empty because the product at `start` must be written alone
};

// Reads from qryProduto's current row on, up to kBatch products that
// `survey` says need writing, passing over those it says need nothing (at
// most kSpan rows in all), and leaves it on the first row not taken. Stops
// before a product that must go alone (the survey sends every repeated key
// alone, so a batch never repeats a key, nor one in flight) or that would
// take the batch past a safe share of the branch's packet limit. Calls
// `pump` every few hundred rows.
Batch readBatch(db::Query& qryProduto, const CentralReader& reader, const Survey& survey,
                const std::function<void()>& pump);

}  // namespace replication
