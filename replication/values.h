#pragma once

// A central value converted by its column's transfer kind, and bound to a
// branch marker. The per-product statement and the batched run share these,
// so both send exactly the same values.

#include <string>
#include <string_view>
#include <variant>

#include "db/query.h"
#include "replication/columns.h"

namespace replication {

// A date-time on the days-since-1899-12-30 scale, kept apart from numbers so
// that it is bound as a DATETIME.
struct DateTime {
  double value = 0;
  bool operator==(const DateTime&) const = default;
};
using Value = std::variant<double, std::string, DateTime>;

// Only the ASCII digits of Texto; "00" when there are none.
std::string SoNumeros(std::string_view Texto);

// What SoNumeros keeps of a fractional column's text as AsString gives it
// (the number in general form), read straight from `text` when that is a
// plain decimal ("-12.500") of at most 15 significant digits whose general
// form has no exponent; false otherwise, `digits` then unspecified.
bool decimalDigits(std::string_view text, std::string& digits);

// The value of `f` as it travels to the branch: a number (NULL reads 0), a
// text (NULL reads empty), the digits of the text, or a date-time (NULL reads
// 0). Throws db::Error naming the column when the text is not a number.
Value readValue(const db::Field& f, Transfer transfer);

// Binds `v` to `p` with the kind the branch statement expects.
void bindValue(db::Param& p, const Value& v);

}  // namespace replication
