#pragma once

// "Would the branch store exactly this?": whether writing a value into a
// branch column would leave the value it holds unchanged, judged in that
// column's own terms (decimal scale, integers, CHAR padding, collations,
// character sets, dates). Only a certain yes counts: whenever the outcome
// cannot be predicted the answer is no, and the product is written.

#include <string_view>

#include "db/query.h"
#include "replication/values.h"

namespace replication {

// `stored` is the branch value in the text form the server sends for `column`.
bool branchHolds(const db::Column& column, std::string_view stored, const Value& v);

// The same for a field of a branch row; a NULL never holds a value.
bool branchHolds(const db::Field& f, const Value& v);

}  // namespace replication
