#pragma once

// Row checksums computed on both sides of the link: the branch server hashes
// the rows it holds, the run hashes what it would write, each value in the
// text the branch gives back for it once stored. Equal hashes mean the branch
// row already holds the product, up to a 64-bit collision; a value whose
// stored text cannot be predicted makes its product one that is always
// written, as the full-row comparison (compare.h) does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/field.h"
#include "replication/values.h"

namespace replication {

// The text branch column `declared` gives back once `v` is written into it,
// as readExpression reads it (a binary column's bytes in hex); nothing when
// that cannot be told from here. Whenever there is a text, the branch holds
// `v` as branchHolds judges it exactly when it gives back that text.
std::optional<std::string> storedText(const db::Column& declared, const Value& v);

// How FLOAT and DOUBLE columns enter a row's hash. Text: in the server's
// text for them, as storedText predicts it (any server). Bytes: their 8 bytes,
// as storedDouble predicts them, the coordinates of one LINESTRING (MariaDB);
// writing a double as text is most of what hashing a row costs the server,
// and this form costs a fraction of it (less than half of what the same
// bytes cost as a dynamic-column value).
enum class FloatForm { Text, Bytes };

// The row hash's function. Md5: the first 64 bits of MD5 (any server). Crc:
// CRC-32 and CRC-32C of the row, mixed (MariaDB 10.8 on, which has CRC32C):
// the two together detect a change as a 64-bit CRC does, and hashing a row
// costs the server a third less than with MD5; the mix, a bijection, keeps
// the sums of a range from cancelling when two rows change alike.
enum class Digest { Md5, Crc };

// The function `branch` (open) can hash rows with at the least cost.
Digest digestFor(const db::Connection& branch);

// Whether text goes into column `declared` as it is, its stored text the
// text itself (a character column, not a binary one, nor a number).
bool keepsTextAsIs(const db::Column& declared);

// The double a DOUBLE or FLOAT column `declared` holds once `v` is written
// into it (for FLOAT, widened back to double); nothing when that cannot be
// told, or when the column is neither.
std::optional<double> storedDouble(const db::Column& declared, const Value& v);

// SQL, over a row of the branch's cadprod, of the row's hash: `declared` are
// its columns as the branch declares them, named `names`, in the order the
// run hashes them. As BIGINT UNSIGNED (to be summed), or as 16 hex digits.
std::string rowHashSql(const std::vector<db::Column>& declared, const std::vector<std::string>& names, FloatForm form,
                       Digest digest);
std::string rowHashHexSql(const std::vector<db::Column>& declared, const std::vector<std::string>& names,
                          FloatForm form, Digest digest);

// The same hash of a row: `texts` are the storedText of its values in order,
// leaving out, in the bytes form, the floating columns, whose storedDouble
// are `doubles` in order.
std::uint64_t rowHash(Digest digest, const std::vector<std::string>& texts, const std::vector<double>& doubles = {});

// rowHash built a value at a time, its buffers kept from row to row.
class RowHasher {
 public:
  void clear();
  // storedText of `v`; false, and the row cannot be hashed, when there is none.
  bool addStored(const db::Column& declared, const Value& v);
  // The same for a text value, without making it a Value first.
  bool addStoredText(const db::Column& declared, std::string_view text);
  // The same again for a column that keepsTextAsIs, its kind told once by the
  // caller instead of at every value.
  bool addStoredTextAsIs(std::string_view text);
  void addText(std::string_view text);
  void addDouble(double d) { doubles_.push_back(d); }
  std::uint64_t hash(Digest digest);

 private:
  std::string joined_;
  std::vector<double> doubles_;
  bool anyText_ = false;
};

// CRC-32C of `bytes`, as the server's CRC32C() gives it; with `hardware`
// false, always from the table, as on a processor without SSE 4.2.
std::uint32_t crc32c(std::string_view bytes, bool hardware = true);

// 16 hex digits as rowHashHexSql gives them; nothing when malformed.
std::optional<std::uint64_t> parseHexHash(std::string_view hex);

}  // namespace replication
