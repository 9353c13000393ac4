#pragma once

// The branch product statement: its 92 column lines with values bound from
// the central row, and the rule for the key written into it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/query.h"

namespace replication {

// Appends the 92 column lines of the branch statement to qryJuazeiro and
// binds their values from qryProduto's current row.
void PreencherSQLJuazeiro(db::Query& qryProduto, db::Query& qryJuazeiro);

// True for the only keys that may be written into a statement as a literal:
// an optional sign, digits, and an optional decimal part.
bool isPlainNumber(std::string_view key);

// What the session on `c` has carried so far, both ways: as its socket
// counts it (TLS and compression included), else as its server counts it;
// -1 when it cannot tell (the connection is gone). Never throws.
std::int64_t sessionBytes(db::Connection& c);

// What the branch said about the values the last statement on `branch`
// stored: its Warnings that name a column (a value cut, replaced or clamped by
// a server without strict mode). Notes, such as a decimal rounded to the
// column's scale, are the column doing what it declares, and a warning without
// a column (a text key compared as a number) says nothing of what was
// written. When the server's list was cut short, a line says so. No round
// trip when the statement left no warning. Throws db::Error.
std::vector<std::string> valueWarnings(db::Connection& branch);

}  // namespace replication
