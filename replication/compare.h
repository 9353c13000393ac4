#pragma once

// "Would the branch store exactly this?", judged on the full branch row: the
// reference the checksums (checksum.h) are tested against, and what the
// preview shows of an update. Whether writing a value into a branch column would leave the
// value it holds unchanged, in that column's own terms (decimal scale,
// integers, CHAR padding, collations, character sets, dates). Only a certain
// yes counts: whenever the outcome cannot be predicted the answer is no.

#include <string>
#include <string_view>

#include "db/query.h"
#include "replication/values.h"

namespace replication {

// A FLOAT, or a DOUBLE declared with its decimals, whose own text has only
// six digits or the column's decimals: read through CAST(... AS DOUBLE),
// whose text is the shortest that reads back exactly.
bool readsAsDouble(const db::Column& declared);

// How to select branch column `name`, declared as `declared`, for the
// comparison (see readsAsDouble).
std::string readExpression(const db::Column& declared, std::string_view name);

// `stored` is the branch value as readExpression reads it; `declared` the
// column as declared in the branch table.
bool branchHolds(const db::Column& declared, std::string_view stored, const Value& v);

// The same for a field of a branch row; a NULL never holds a value.
bool branchHolds(const db::Column& declared, const db::Field& f, const Value& v);

}  // namespace replication
