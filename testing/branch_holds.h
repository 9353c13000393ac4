#pragma once

// "Would the branch store exactly this?", judged on the value the branch
// holds, in the column's own terms, by rules written apart from the run's
// (replication/stored_form.h): the oracle the run's stored forms and
// checksums are tested against. Only a certain yes counts: whenever the
// outcome cannot be predicted the answer is no.

#include <string_view>

#include "db/query.h"
#include "replication/values.h"

namespace testing_support {

// `stored` is the branch value as replication::readExpression reads it;
// `declared` the column as declared in the branch table.
bool branchHolds(const db::Column& declared, std::string_view stored, const replication::Value& v);

// The same for a field of a branch row; a NULL never holds a value.
bool branchHolds(const db::Column& declared, const db::Field& f, const replication::Value& v);

}  // namespace testing_support
