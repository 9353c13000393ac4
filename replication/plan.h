#pragma once

// The batched run's plan, made before anything is written: the central
// products read a batch at a time, then, from the branch rows of the batch's
// keys, what each product needs there: an insert, an update or nothing.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/query.h"
#include "replication/statement.h"
#include "replication/values.h"

namespace replication {

inline constexpr int kBatch = 1000;  // products a round trip; status moves once a batch

struct Product {
  int recNo = 0;          // its row in qryProduto
  std::int64_t key = 0;
  std::vector<Value> values;  // in the order of kColumns
};

struct Batch {
  int start = 0;  // RecNo of its first product
  std::vector<Product> products;
  std::unordered_map<std::int64_t, int> byKey;  // key -> index in products
};

struct Plan {
  std::vector<const Product*> inserts;  // the branch has no row with the key
  std::vector<const Product*> updates;  // some branch row differs
  std::vector<int> updateRows;          // branch rows of each update: what it must match
};

// Reads central products into batches, converting each value as the
// per-product statement does.
class CentralReader {
 public:
  // False when qryProduto lacks one of the columns: the per-product run then
  // does everything, failing where it would. `branch` says which keys the
  // branch can hold and how large a batch may grow.
  bool prepare(const db::Query& qryProduto, const BranchTable& branch);

  // Reads from qryProduto's current row on, up to kBatch products, leaving it
  // on the first product not taken. Stops before a key that is NULL or not a
  // whole number, that the batch or `inFlight` already holds (a repeated key
  // must see the earlier one written first), that the branch's codprod cannot
  // hold exactly, a product with a value that cannot be read, or a product
  // that would take the batch past a safe share of the branch's packet limit.
  // Calls `pump` every few hundred products.
  Batch read(db::Query& qryProduto, const std::unordered_set<std::int64_t>& inFlight,
             const std::function<void()>& pump) const;

 private:
  std::vector<int> fields_;  // field index of each copied column
  int keyField_ = -1;
  BranchTable branch_;
  std::uint64_t budget_ = 0;  // bytes of values a batch may carry; 0 unlimited
};

// The branch rows of the batch's keys, as `branchRows` holds them open: the
// 92 copied columns in order, then codprod, each read as compare.h's
// readExpression says; `declared` are those columns as the branch declares
// them. A product is inserted when no row has its key, updated when any of
// its rows does not hold exactly its values, and otherwise left alone.
Plan decide(const Batch& batch, db::Query& branchRows, const std::vector<db::Column>& declared);

}  // namespace replication
