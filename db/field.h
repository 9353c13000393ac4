// Fields and rows of a result: column metadata, the rows held in memory, and
// Field, the view of one value of the current row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace db {

// Column metadata of an open result, as the server describes it.
struct Column {
  std::string name;
  int type = 0;            // enum_field_types of the client library
  unsigned decimals = 0;   // scale of DECIMAL, fractional digits of DATETIME
  unsigned length = 0;     // display length
  unsigned charsetnr = 0;  // 63 = binary
  bool isUnsigned = false;
  bool notNull = false;  // declared NOT NULL (a table's column, not an expression)
  bool binary = false;   // a DOUBLE whose rows hold its 8 bytes, not its text
  // A text column its table keeps in utf8mb4, the client's own character
  // set: known only where the table's declaration was asked for.
  bool storedUtf8mb4 = false;
  bool isInteger() const;        // TINY, SHORT, INT24, LONG, LONGLONG, YEAR
  bool isDecimal() const;        // DECIMAL/NEWDECIMAL
  bool isFloating() const;       // FLOAT, DOUBLE
  bool isFloat() const;          // FLOAT only (single precision)
  bool isFixedFloating() const;  // FLOAT(M,D) or DOUBLE(M,D): rounds to its decimals
  bool isFractional() const;     // FLOAT, DOUBLE, or DECIMAL with a scale
  bool isTemporal() const;       // DATE, DATETIME, TIMESTAMP, TIME
  bool isDate() const;           // DATE only
  bool isDateTime() const;       // DATETIME only (not TIMESTAMP)
  bool isYear() const;
  bool isText() const;  // every string/blob/enum/set type

  // The type as it is declared, near enough for a message: "INT UNSIGNED",
  // "DECIMAL(10,2)", "VARCHAR(3)".
  std::string typeName() const;
  // Why the plain number `text` (optional sign, digits, optional decimal
  // part) would not be stored exactly in this column: a fraction into an
  // integer, out of range, more digits than the type holds, too long for the
  // text. Empty when it would be, or when the type is not one of these.
  std::string refusesNumber(std::string_view text) const;
  // What a FLOAT or DOUBLE column keeps of `d`, as the server stores it: the
  // double, or the nearest float; with declared decimals (DOUBLE(M,D)) the
  // fraction rounded to them first. Nothing for a value it refuses (out of
  // range, negative into UNSIGNED, not finite), for -0.0 (it reads back as
  // 0), and for other types.
  std::optional<double> storedDouble(double d) const;
  // A plain DOUBLE (signed, no declared decimals): storedDouble keeps every
  // finite double but -0.0 as it is.
  bool keepsEveryDouble() const;
};

// The double a binary column's value as held (RowStore::values) stands for:
// 0 for NULL, and a negative zero read as 0, as its text says.
double heldDouble(std::string_view held);

// The rows of a whole result held in memory, and which of them is current.
// Several stores may share the rows (each its own current row), so that
// threads walk one result without copying it; rows are only added before
// sharing. Column names match without regard to letter case.
class RowStore {
 public:
  explicit RowStore(std::vector<Column> columns);
  // Another cursor over `other`'s rows, on its first row.
  static std::unique_ptr<RowStore> sharing(const RowStore& other);
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  // Adds a row as the text protocol gives it: a null value is NULL.
  void append(const char* const* values, const unsigned long* lengths);
  // Stands on the first row; at Eof when there is none.
  void rewind();

  int size() const { return static_cast<int>(data_->rows.size()); }
  const std::vector<Column>& columns() const { return data_->columns; }
  int columnIndex(std::string_view name) const;  // -1 when missing

  int current() const { return current_; }  // 0-based
  bool eof() const { return eof_; }
  void next();           // past the last row: eof, the row stays
  void moveTo(int row);  // 0-based, in range; clears eof

  // A value of the current row as the text protocol gives it; empty for NULL.
  std::string_view value(int column, bool* isNull) const;
  // The double of a binary column's value on the current row; 0 for NULL.
  double binaryValue(int column, bool* isNull) const;
  // The current row's bytes as held: two rows hold the same values (NULL,
  // text or a double's 8 bytes) exactly when these are equal.
  std::string_view raw() const;
  // Every value of the current row as held, by column: text as value()
  // gives it, a binary column's 8 bytes; a NULL has no data() at all. For
  // walks over every value of many rows.
  void values(std::vector<std::string_view>& out) const;

 private:
  struct Data {
    std::vector<Column> columns;
    std::unordered_map<std::string, int> byName;  // lower-case name -> index
    // Each row a run of (varint length+1, or 0 for NULL; the bytes), in big blocks.
    struct Free {
      void operator()(char* p) const noexcept;
    };
    std::vector<std::unique_ptr<char[], Free>> blocks;
    std::size_t blockUsed = 0, blockSize = 0;
    std::vector<const char*> rows;
    std::vector<std::uint32_t> sizes;  // by row: its bytes
    char* reserve(std::size_t n);
  };
  explicit RowStore(std::shared_ptr<Data> data);
  // Makes the values of `row` up to `column` at hand.
  void decode(int row, std::size_t column) const;

  std::shared_ptr<Data> data_;
  int current_ = 0;
  bool eof_ = true;
  mutable int decodedRow_ = -1;
  mutable std::size_t decoded_ = 0;     // columns of decodedRow_ at hand
  mutable const char* next_ = nullptr;  // where the next column's tag is
  mutable std::vector<const char*> ptr_;
  mutable std::vector<std::uint32_t> len_;  // UINT32_MAX for NULL
  mutable std::vector<std::string> text_;   // of binary columns, once asked for
};

// One column of the current row of an open query. A light view: valid while
// the query stays on that row and open.
class Field {
 public:
  const std::string& FieldName() const;
  const Column& column() const;
  bool IsNull() const;
  // The value as the server sent it (text protocol form); empty for NULL.
  std::string_view raw() const;

  // NULL reads as 0. Text that is not a number throws db::Error naming the column.
  // A temporal column reads as its date-time value.
  double AsFloat() const;
  // NULL reads as empty. Whole numbers give their digits; fractional numbers the
  // general form (15 significant digits, no trailing zeros, locale separator).
  std::string AsString() const;
  // Days since 1899-12-30, time of day as the fraction. NULL and zero dates read 0.
  double AsDateTime() const;

 private:
  friend class Query;
  Field(const RowStore* rows, int index) : rows_(rows), index_(index) {}
  const RowStore* rows_;
  int index_;
};

}  // namespace db
