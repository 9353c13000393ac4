// The deterministic sample catalogue: products whose values depend only on a seed.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "db/connection.h"
#include "sample/cadprod_schema.h"

namespace sample {

struct SeedOptions {
  std::int64_t rows = 10000;  // products i = 0 .. rows-1
  std::uint64_t seed = 1;     // row i's values depend only on seed and i
  std::int64_t every = 1;     // write only products with i % every == 0
  bool perturb = false;       // change the prices of the written products
  std::int64_t firstKey = 1;  // codprod = firstKey + i
  std::string table = "cadprod";
  int rowsPerStatement = 500;
  int statementsPerCommit = 20;
};

// Inserts the products into `table` on an open connection (text protocol,
// multi-row INSERTs, one commit per statementsPerCommit statements). The table
// must exist; its columns are read from information_schema, so any cadprod
// layout is filled, each column by its name or else its type. `progress` is
// called with the number of rows written so far. Returns the number written.
// Throws db::Error.
std::int64_t seedCadprod(db::Connection& c, const SeedOptions& options,
                         const std::function<void(std::int64_t)>& progress = {});

// Creates `table` (the realistic cadprod layout of `schema`) when it does not
// exist; `primaryKey` makes codprod its primary key as well.
void createCadprod(db::Connection& c, const std::string& table, bool primaryKey,
                   CadprodSchema schema = CadprodSchema::Decimal);

}  // namespace sample
