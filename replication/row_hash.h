#pragma once

// The row hash, computed on both sides of the link: the branch server hashes
// the rows it holds (rowHashSql), the run hashes what it would write
// (RowHasher), and equal hashes mean the branch row already holds the
// product, up to a 64-bit collision.
//
// The hashed text of a row, the same on both sides: its values in the order
// of the columns given (the 92 copied ones, then codprod), each as the text
// the branch gives back for it once stored (stored_form.h: numbers at their
// scale, text byte for byte in UTF-8, binary columns in upper-case hex,
// dates to the second), separated by 0xFF, a NULL as 0xFE: bytes that never
// occur in UTF-8, in a number or in a date. In the bytes form the FLOAT and
// DOUBLE columns leave the text and follow it, after one more 0xFF, as the
// server holds one LINESTRING of their doubles taken two by two (SRID 0,
// then its WKB, little endian; the last point's second coordinate 0 when
// they are odd in number). A value whose stored text cannot be told makes
// its product one that is always written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/field.h"
#include "replication/values.h"

namespace replication {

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

// What the branch's columns look like to the row hash.
struct HashShape {
  const std::vector<db::Column>& declared;
  FloatForm form;
  Digest digest;
};

// CRC-32C of `bytes`, as the server's CRC32C() gives it; with `hardware`
// false, always from the table, as on a processor without SSE 4.2.
std::uint32_t crc32c(std::string_view bytes, bool hardware = true);

// 16 hex digits as rowHashHexSql gives them; nothing when malformed.
std::optional<std::uint64_t> parseHexHash(std::string_view hex);

}  // namespace replication
