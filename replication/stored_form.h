#pragma once

// "Would the branch store exactly this?": what a branch column holds once a
// central value is written into it, in that column's own terms (decimal
// scale, integers, CHAR padding, collations, character sets, dates), as the
// text the branch gives back for it. The run's hashing (row_hash.h), the
// writers, the per-product path and the preview all decide by this unit.
// Only a certain answer counts: whenever the stored form cannot be told from
// here there is none, and the product is written.

#include <optional>
#include <string>
#include <string_view>

#include "db/field.h"
#include "replication/values.h"

namespace replication {

// The text branch column `declared` gives back once `v` is written into it,
// as readExpression reads it (a binary column's bytes in hex); nothing when
// that cannot be told from here. The branch holds `v` exactly when it gives
// back that text.
std::optional<std::string> storedText(const db::Column& declared, const Value& v);

// Whether text goes into column `declared` as it is, its stored text the
// text itself (a character column, not a binary one, nor a number).
bool keepsTextAsIs(const db::Column& declared);

// The double a DOUBLE or FLOAT column `declared` holds once `v` is written
// into it (for FLOAT, widened back to double); nothing when that cannot be
// told, or when the column is neither.
std::optional<double> storedDouble(const db::Column& declared, const Value& v);

// storedText of the text `s`, appended to `out` (where a row's hashed text
// is built without a copy); false, `out` then unusable, when there is none.
// The AsIs form for a column that keepsTextAsIs, its kind told once by the
// caller instead of at every value.
bool appendStoredText(std::string& out, const db::Column& declared, std::string_view s);
bool appendStoredTextAsIs(std::string& out, std::string_view s);

// A FLOAT, or a DOUBLE declared with its decimals, whose own text has only
// six digits or the column's decimals: read through CAST(... AS DOUBLE),
// whose text is the shortest that reads back exactly.
bool readsAsDouble(const db::Column& declared);

// How to select branch column `name`, declared as `declared`, so that its
// text is the one storedText predicts (see readsAsDouble).
std::string readExpression(const db::Column& declared, std::string_view name);

// Whether the branch column `declared`, now holding `held` as
// readExpression reads it (nothing for NULL), would be left unchanged by
// writing `v`: only when storedText is exactly `held`.
bool holdsAlready(const db::Column& declared, const std::optional<std::string>& held, const Value& v);

// Whether products can be batched on a branch whose codprod is `key`: an
// integer column (not YEAR, which reads numbers its own way), where each key
// the run writes is the number it stands for.
bool batchableKey(const db::Column& key);

// Whether a double for column `declared` may travel as text over a
// compressed link, where digits compress and a double's eight bytes do not:
// into a DOUBLE or FLOAT column as its shortest text, which the server reads
// back into the very double (a FLOAT rounds it as it would the binary
// value); into a DECIMAL or integer column as the digits it will hold, when
// it holds them exactly. Not when it is not finite or -0.0 (whose text reads
// as 0), nor into other columns.
bool travelsAsText(const db::Column& declared, const Value& v);
// That text; only where travelsAsText.
std::string travellingText(const db::Column& declared, const Value& v);

}  // namespace replication
