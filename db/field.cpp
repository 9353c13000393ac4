// Column kinds, the in-memory rows of a result, and reading a value as a number,
// text or date-time.
#include "db/field.h"

#include <mysql.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __linux__
#endif

#include "db/error.h"
#include "db/messages.h"
#include "db/names.h"
#include "db/printable.h"
#include "db/value_text.h"
#include "platform/platform.h"

namespace db {

bool Column::isInteger() const {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return true;
    default: return false;
  }
}
bool Column::isDecimal() const { return type == MYSQL_TYPE_DECIMAL || type == MYSQL_TYPE_NEWDECIMAL; }
bool Column::isFloating() const { return type == MYSQL_TYPE_FLOAT || type == MYSQL_TYPE_DOUBLE; }
bool Column::isFloat() const { return type == MYSQL_TYPE_FLOAT; }
// Without declared decimals the server says 31 (NOT_FIXED_DEC).
bool Column::isFixedFloating() const { return isFloating() && decimals < 31; }
bool Column::isFractional() const { return isFloating() || (isDecimal() && decimals > 0); }
bool Column::isTemporal() const {
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return true;
    default: return false;
  }
}
bool Column::isDate() const { return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE; }
bool Column::isDateTime() const { return type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_DATETIME2; }
bool Column::isYear() const { return type == MYSQL_TYPE_YEAR; }
bool Column::isText() const {
  return !isInteger() && !isDecimal() && !isFloating() && !isTemporal() && type != MYSQL_TYPE_NULL &&
         type != MYSQL_TYPE_BIT;
}

namespace {

// Bounds of the integer types, as the text of their magnitudes.
struct IntegerRange {
  const char* name;
  const char* min;  // magnitude of the lowest signed value
  const char* max;  // highest signed value
  const char* umax;
};

const IntegerRange* integerRange(int type) {
  static const IntegerRange kTiny{"TINYINT", "128", "127", "255"};
  static const IntegerRange kShort{"SMALLINT", "32768", "32767", "65535"};
  static const IntegerRange kInt24{"MEDIUMINT", "8388608", "8388607", "16777215"};
  static const IntegerRange kLong{"INT", "2147483648", "2147483647", "4294967295"};
  static const IntegerRange kLongLong{"BIGINT", "9223372036854775808", "9223372036854775807", "18446744073709551615"};
  switch (type) {
    case MYSQL_TYPE_TINY: return &kTiny;
    case MYSQL_TYPE_SHORT: return &kShort;
    case MYSQL_TYPE_INT24: return &kInt24;
    case MYSQL_TYPE_LONG: return &kLong;
    case MYSQL_TYPE_LONGLONG: return &kLongLong;
    default: return nullptr;
  }
}

// Whole digits without leading zeros, as numbers compare: by length, then text.
bool greater(std::string_view digits, std::string_view bound) {
  // Examples: "1000" exceeds "255" by its length, "300" exceeds it by text. A leading zero would
  // break the first rule, so callers strip them.
  return digits.size() != bound.size() ? digits.size() > bound.size() : digits > bound;
}

// 10^n as the literal 1en reads: a product of tens drifts from it past 1e22.
double powerOfTen(unsigned n) {
  // Built once, on first use, for exponents 0 to 308. There is no bounds check: storedDouble()
  // turns away larger ones before it asks.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::string s = "1e" + std::to_string(i);
      std::from_chars(s.data(), s.data() + s.size(), t[i]);
    }
    return t;
  }();
  return table[n];
}

// length is the display width, which includes the decimal point and, for signed columns, the sign.
// A signed DECIMAL(10,2) has length 12, less one for each gives 10.
unsigned decimalPrecision(const Column& c) {
  const unsigned extra = (c.decimals > 0 ? 1 : 0) + (c.isUnsigned ? 0 : 1);
  return c.length > extra ? c.length - extra : 0;
}

}  // namespace

std::string Column::typeName() const {
  const char* u = isUnsigned ? " UNSIGNED" : "";
  if (const IntegerRange* r = integerRange(type)) return std::string(r->name) + u;
  if (isDecimal())
    return "DECIMAL(" + std::to_string(decimalPrecision(*this)) + "," + std::to_string(decimals) + ")" + u;
  if (type == MYSQL_TYPE_FLOAT) return "FLOAT";
  if (type == MYSQL_TYPE_DOUBLE) return "DOUBLE";
  if (type == MYSQL_TYPE_YEAR) return "YEAR";
  if (isText()) {
    const bool binary = charsetnr == 63;
    const unsigned chars = binary ? length : length / 4;  // utf8mb4 results: 4 bytes a character
    return std::string(binary ? "VARBINARY(" : "VARCHAR(") + std::to_string(chars) + ")";
  }
  return "tipo " + std::to_string(type);
}

// Predicts the value the column will hold after d is written to it, or nullopt when d would be
// refused or the result cannot be foretold.
std::optional<double> Column::storedDouble(double d) const {
  if (!isFloating() || !std::isfinite(d) || (isUnsigned && d < 0)) return std::nullopt;
  double max = isFloat() ? FLT_MAX : DBL_MAX;
  if (isFixedFloating()) {
    // The server's own steps, in doubles: the whole part plus the fraction
    // rounded (half to even) at the scale, within 10^(M-D) - 10^-D.
    if (length < decimals || length - decimals >= 309) return std::nullopt;
    // For DOUBLE(10,2) this is 10^8 - 0.01, that is 99999999.99.
    max = std::min(max, powerOfTen(length - decimals) - 1.0 / powerOfTen(decimals));
    // floor keeps the fraction positive for negative numbers too: -1.25 at one decimal is -2 plus
    // 0.75, 7.5 tenths round to the even 8, and the result is -1.2.
    const double whole = std::floor(d);
    d = whole + std::rint((d - whole) * powerOfTen(decimals)) / powerOfTen(decimals);
  }
  // Checked after rounding, which can push a value over the edge: 9.996 in a (3,2) column becomes
  // 10.00 and exceeds 9.99.
  if (d < -max || d > max) return std::nullopt;
  // Narrowed after the range check, because converting a double beyond the range of float is
  // undefined.
  if (isFloat()) d = static_cast<float>(d);
  if (d == 0 && std::signbit(d)) return std::nullopt;
  return d;
}

// The three things that alter or refuse a finite double are left out: FLOAT narrows it, declared
// decimals round it, UNSIGNED rejects negatives.
bool Column::keepsEveryDouble() const { return type == MYSQL_TYPE_DOUBLE && !isFixedFloating() && !isUnsigned; }

// Returns an empty text when the column can hold the number, otherwise the reason why not. Works
// on the digits and not on a double, so nothing is rounded before the check. Expects plain decimal
// notation without an exponent. "-007.50" is split into a minus, whole "7" and fraction "5".
std::string Column::refusesNumber(std::string_view text) const {
  std::string_view s = text;
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  // Zero passes whatever its sign, so "-0" is no negative number for an unsigned column.
  const bool zero = whole.empty() && frac.empty();

  if (const IntegerRange* r = integerRange(type)) {
    if (!frac.empty()) return "tem parte decimal";
    if (zero) return {};
    if (negative && isUnsigned) return "é negativo";
    // The lowest signed value is one further from zero than the highest: a TINYINT takes -128 but
    // not 128.
    const char* bound = isUnsigned ? r->umax : negative ? r->min : r->max;
    if (greater(whole, bound)) return "fora do intervalo";
    return {};
  }
  if (isDecimal()) {
    const unsigned precision = decimalPrecision(*this);
    if (negative && isUnsigned && !zero) return "é negativo";
    if (frac.size() > decimals) return "tem mais casas decimais que a coluna";
    // The scale is reserved even when the number has no fraction: DECIMAL(5,2) takes 999.99 (3 + 2
    // = 5) but not 1000 (4 + 2 = 6).
    if (whole.size() + decimals > precision) return "fora do intervalo";
    return {};
  }
  if (isFloating()) {
    std::string digits = std::string(whole) + std::string(frac);
    while (!digits.empty() && digits.front() == '0') digits.erase(0, 1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Counts significant digits, so 1200000 and 0.0012 both count as two. Up to 6 digits survive a
    // trip through float and back, up to 15 through double.
    if (digits.size() > (type == MYSQL_TYPE_FLOAT ? 6u : 15u)) return "tem mais dígitos que a coluna guarda";
    return {};
  }
  if (isText() && !isTemporal()) {
    const unsigned room = charsetnr == 63 ? length : length / 4;
    if (text.size() > room) return "é longo demais";
  }
  return {};
}

RowStore::RowStore(std::vector<Column> columns) : data_(std::make_shared<Data>()) {
  data_->columns = std::move(columns);
  // emplace keeps the first entry, so of two columns with the same name, ignoring case,
  // columnIndex() finds the leftmost.
  for (std::size_t i = 0; i < data_->columns.size(); ++i)
    data_->byName.emplace(detail::lowerName(data_->columns[i].name), static_cast<int>(i));
}

RowStore::RowStore(std::shared_ptr<Data> data) : data_(std::move(data)) {}

// The new store reads the same rows through a cursor and decoding state of its own, so walking one
// does not move the other.
std::unique_ptr<RowStore> RowStore::sharing(const RowStore& other) {
  std::unique_ptr<RowStore> s(new RowStore(other.data_));
  s->rewind();
  return s;
}

void RowStore::Data::Free::operator()(char* p) const noexcept { platform::freeBlock(p); }

char* RowStore::Data::reserve(std::size_t n) {
  if (blockUsed + n > blockSize) {
    // Small blocks first: most results are a row or two (an existence
    // check), and each fresh page costs its clearing. Then doubling up to
    // big blocks in huge pages: a large central table is hundreds of
    // thousands of small rows.
    constexpr std::size_t kFirst = 16u << 10, kBig = 4u << 20, kHuge = 2u << 20;
    std::size_t size = std::max(blockSize == 0 ? kFirst : std::min(blockSize * 2, kBig), n);
    const std::size_t alignment = size >= kHuge ? kHuge : 64;
    blockSize = (size + alignment - 1) / alignment * alignment;
    char* block = static_cast<char*>(platform::allocateBlock(alignment, blockSize));
    if (!block) throw std::bad_alloc();
    blocks.emplace_back(block);
    blockUsed = 0;
  }
  char* p = blocks.back().get() + blockUsed;
  blockUsed += n;
  return p;
}

void RowStore::append(const char* const* values, const unsigned long* lengths) {
  const std::size_t n = data_->columns.size();
  std::size_t size = 0;
  // Room for the worst case: a tag of 5 bytes holds 35 bits, enough for a 32-bit length plus one.
  for (std::size_t i = 0; i < n; ++i) size += 5 + (values[i] ? lengths[i] : 0);
  char* start = data_->reserve(size);
  char* p = start;
  for (std::size_t i = 0; i < n; ++i) {
    // A row is stored as tag and bytes per column. The tag is the length plus one, so 0 is left
    // for NULL and 1 means an empty text. It is written 7 bits at a time, lowest first, with the
    // top bit set while more follow: 200 bytes give tag 201, written as 0xC9 0x01.
    std::uint64_t tag = values[i] ? static_cast<std::uint64_t>(lengths[i]) + 1 : 0;
    do {
      unsigned char b = tag & 0x7f;
      tag >>= 7;
      *p++ = static_cast<char>(tag ? (b | 0x80) : b);
    } while (tag);
    if (values[i]) {
      std::memcpy(p, values[i], lengths[i]);
      p += lengths[i];
    }
  }
  data_->blockUsed -= size - static_cast<std::size_t>(p - start);  // give back the slack
  data_->rows.push_back(start);
  data_->sizes.push_back(static_cast<std::uint32_t>(p - start));
}

void RowStore::decode(int r, std::size_t column) const {
  // The pointers found so far are kept for one row; going to another row starts over from its
  // first byte.
  if (decodedRow_ != r) {
    const std::size_t n = data_->columns.size();
    ptr_.resize(n);
    len_.resize(n);
    decodedRow_ = r;
    decoded_ = 0;
    next_ = data_->rows[static_cast<std::size_t>(r)];
  }
  // Only as far as asked: a walk over the keys alone reads the first few.
  const char* p = next_;
  // i is a reference to decoded_, so the progress is remembered. A column already decoded runs the
  // loop zero times.
  for (std::size_t& i = decoded_; i <= column; ++i) {
    std::uint64_t tag = 0;
    int shift = 0;
    unsigned char b;
    do {
      b = static_cast<unsigned char>(*p++);
      tag |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (tag == 0) {
      ptr_[i] = nullptr;
      len_[i] = UINT32_MAX;
    } else {
      ptr_[i] = p;
      len_[i] = static_cast<std::uint32_t>(tag - 1);
      p += tag - 1;
    }
  }
  next_ = p;
}

// A NULL comes out as a view whose data() is null, an empty text as one whose data() is not.
// Columns marked binary give their stored bytes here, not text.
void RowStore::values(std::vector<std::string_view>& out) const {
  const std::size_t n = data_->columns.size();
  if (n == 0) {
    out.clear();
    return;
  }
  decode(current_, n - 1);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = ptr_[i] ? std::string_view(ptr_[i], len_[i]) : std::string_view();
}

// The row as append() encoded it. Tags mark lengths and NULLs, so rows with the same columns are
// byte-equal here exactly when their stored values are.
std::string_view RowStore::raw() const {
  const auto r = static_cast<std::size_t>(current_);
  return std::string_view(data_->rows[r], data_->sizes[r]);
}

void RowStore::rewind() {
  current_ = 0;
  eof_ = data_->rows.empty();
}

int RowStore::columnIndex(std::string_view name) const {
  const auto it = data_->byName.find(detail::lowerName(name));
  return it == data_->byName.end() ? -1 : it->second;
}

// At the last row the position stays where it is and just eof_ is set, so current_ does not run
// past the rows.
void RowStore::next() {
  if (current_ + 1 < size()) {
    ++current_;
  } else {
    eof_ = true;
  }
}

// Takes the row unchecked: it must exist in the store.
void RowStore::moveTo(int row) {
  current_ = row;
  eof_ = false;
}

std::string_view RowStore::value(int column, bool* isNull) const {
  const auto c = static_cast<std::size_t>(column);
  decode(current_, c);
  *isNull = ptr_[c] == nullptr;
  if (*isNull) return {};
  const Column& col = data_->columns[c];
  if (!col.binary) return std::string_view(ptr_[c], len_[c]);
  text_.resize(data_->columns.size());
  // The view returned points into text_, which the next conversion of the same column overwrites;
  // a caller that moves on must copy it first.
  text_[c] = serverDoubleText(binaryValue(column, isNull), col.decimals);
  return text_[c];
}

// Bytes of any other size than a double's give 0. memcpy, because values lie in the row without
// alignment.
double heldDouble(std::string_view held) {
  double d = 0;
  if (held.size() == sizeof d) std::memcpy(&d, held.data(), sizeof d);
  // The text says "0" for a negative zero, and reads back as +0.
  return d == 0 ? 0.0 : d;
}

double RowStore::binaryValue(int column, bool* isNull) const {
  const auto c = static_cast<std::size_t>(column);
  decode(current_, c);
  *isNull = ptr_[c] == nullptr;
  return *isNull ? 0.0 : heldDouble(std::string_view(ptr_[c], len_[c]));
}

const Column& Field::column() const { return rows_->columns()[static_cast<std::size_t>(index_)]; }
const std::string& Field::FieldName() const { return column().name; }

bool Field::IsNull() const {
  bool isNull;
  if (column().binary)
    rows_->binaryValue(index_, &isNull);
  else
    rows_->value(index_, &isNull);
  return isNull;
}

std::string_view Field::raw() const {
  bool isNull;
  return rows_->value(index_, &isNull);
}

double Field::AsFloat() const {
  bool isNull;
  if (column().binary) return rows_->binaryValue(index_, &isNull);
  const std::string_view v = rows_->value(index_, &isNull);
  if (isNull) return 0;
  if (column().isTemporal()) return AsDateTime();
  double d;
  // The point is tried first, so a number as the server writes it is not touched by the local
  // separator. With a decimal comma, "3,5" fails here and is read as 3.5 below.
  if (parseNumber(v, &d)) return d;
  // Text typed by people may use the local decimal comma.
  const char separator = decimalSeparator();
  if (separator != '.' && v.find(separator) != std::string_view::npos) {
    std::string t(v);
    std::replace(t.begin(), t.end(), separator, '.');
    if (parseNumber(t, &d)) return d;
  }
  throw Error(msg::notANumber(FieldName(), printable(v)));
}

std::string Field::AsString() const {
  bool isNull;
  if (column().binary) {
    const double d = rows_->binaryValue(index_, &isNull);
    return isNull ? std::string() : formatGeneral(d, decimalSeparator());
  }
  const std::string_view v = rows_->value(index_, &isNull);
  if (isNull) return {};
  if (column().isFractional()) {
    double d;
    // If the text does not parse, it falls through and is returned as it stands. DECIMAL columns
    // without decimals skip this step and keep their digits exactly.
    if (parseNumber(v, &d)) return formatGeneral(d, decimalSeparator());
  }
  return std::string(v);
}

double Field::AsDateTime() const {
  bool isNull;
  const std::string_view v = rows_->value(index_, &isNull);
  if (isNull) return 0;
  double d;
  if (parseDateTime(v, &d)) return d;
  // A number counts as a date-time already converted, except in a text column, where digits that
  // are no date end in the error.
  if (!column().isText() && parseNumber(v, &d)) return d;
  throw Error(msg::notADateTime(FieldName(), printable(v)));
}

}  // namespace db
