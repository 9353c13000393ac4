#pragma once

// The branch product statement: its 92 column lines with values bound from
// the central row, and the rule for the key written into it.

#include <string_view>

#include "db/query.h"

namespace replication {

// Appends the 92 column lines of the branch statement to qryJuazeiro and
// binds their values from qryProduto's current row.
void PreencherSQLJuazeiro(db::Query& qryProduto, db::Query& qryJuazeiro);

// True for the only keys that may be written into a statement as a literal:
// an optional sign, digits, and an optional decimal part.
bool isPlainNumber(std::string_view key);

}  // namespace replication
