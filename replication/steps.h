#pragma once

// Pieces of the run shared by the per-product and the batched algorithm.

#include <optional>
#include <string>

#include "replication/replicador.h"

namespace replication::detail {

// "PRODUTOS k de N"
std::string productStatus(int recNo, int total);

// The current product's key as the text written into branch statements.
// Only a plain number (optional sign, digits, optional decimal part) can be
// written there: anything else, and NULL, throws ProductError naming the row.
std::string keyLiteral(const db::Query& qryProduto, int total);

// Wraps a failure while replicating the current product so that it names it.
[[noreturn]] void rethrowForProduct(const db::Query& qryProduto, int total);

// Existence check, then insert or update, for the current product.
void replicateCurrent(Endpoints& e, int total);

// Walks the rest of qryProduto with the batched algorithm (branch ticked),
// with array binding where the server offers it and `arrays` allows it.
// Returns Interrupted when the window closes, Done otherwise, and nothing
// (having done nothing) when the tables do not suit batching.
std::optional<Outcome> walkBatched(Endpoints& e, RunWindow& window, int total, bool arrays);

}  // namespace replication::detail
