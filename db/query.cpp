#include "db/query.h"

#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <locale>
#include <unordered_map>

namespace db {

namespace {

char gDecimalSeparator = 0;

char localeDecimalSeparator() {
  try {
    return std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
  } catch (const std::exception&) {
    return '.';
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isMarkerChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

struct Marker {
  std::size_t begin, end;  // the ':' and one past the name
};

// Finds :name markers from `from` on, outside quoted text and comments; ':='
// and '::' are not markers. *open tells whether the text ends inside quoted
// text or a block comment.
std::vector<Marker> scanMarkers(const std::string& s, std::size_t from, bool* open) {
  std::vector<Marker> out;
  const std::size_t n = s.size();
  std::size_t i = from;
  *open = false;
  while (i < n) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      ++i;
      bool closed = false;
      while (i < n && !closed) {
        if (s[i] == '\\' && c != '`' && i + 1 < n) {
          i += 2;
        } else if (s[i] == c && i + 1 < n && s[i + 1] == c) {
          i += 2;  // doubled quote
        } else {
          closed = s[i] == c;
          ++i;
        }
      }
      if (!closed) *open = true;
    } else if (c == '#' || (c == '-' && i + 2 < n + 1 && i + 1 < n && s[i + 1] == '-' &&
                            (i + 2 == n || std::isspace(static_cast<unsigned char>(s[i + 2]))))) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) *open = true;
      i = end == std::string::npos ? n : end + 2;
    } else if (c == ':') {
      if (i + 1 < n && (s[i + 1] == ':' || s[i + 1] == '=')) {
        i += 2;
      } else if (i + 1 < n && isMarkerChar(s[i + 1])) {
        std::size_t j = i + 1;
        while (j < n && isMarkerChar(s[j])) ++j;
        out.push_back({i, j});
        i = j;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  return out;
}

// ---- number and date-time text ----

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool parseDouble(std::string_view s, double* out) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(*out);
}

// Fifteen significant digits, trailing zeros dropped, scientific form only
// below 1E-4 and from 1E15 on: the general number-to-text form operators know.
std::string formatGeneral(double v, char sep) {
  if (v == 0) return "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exp >= 15 || exp < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += sep;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exp);
  } else if (exp < 0) {
    out += '0';
    out += sep;
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out += digits.substr(0, intDigits);
      out += sep;
      out += digits.substr(intDigits);
    }
  }
  return out;
}

long long daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int* y, int* m, int* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

const long long kEpochDays = daysFromCivil(1899, 12, 30);

int parseInt(std::string_view s, std::size_t pos, std::size_t len, bool* ok) {
  int v = 0;
  if (pos + len > s.size()) {
    *ok = false;
    return 0;
  }
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) *ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD[ hh:mm:ss[.ffffff]]" or "hh:mm:ss"; zero dates read 0.
bool parseDateTime(std::string_view s, double* out) {
  s = trim(s);
  bool ok = true;
  DateTimeParts p;
  std::size_t timeAt = std::string_view::npos;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    p.year = parseInt(s, 0, 4, &ok);
    p.month = parseInt(s, 5, 2, &ok);
    p.day = parseInt(s, 8, 2, &ok);
    if (!ok) return false;
    if (p.month == 0 || p.day == 0) {
      *out = 0;
      return true;
    }
    if (s.size() > 10) timeAt = 11;
  } else if (s.size() >= 8 && s[2] == ':') {
    timeAt = 0;
    p = DateTimeParts{};
  } else {
    return false;
  }
  if (timeAt != std::string_view::npos) {
    p.hour = parseInt(s, timeAt, 2, &ok);
    p.minute = parseInt(s, timeAt + 3, 2, &ok);
    p.second = parseInt(s, timeAt + 6, 2, &ok);
    if (!ok) return false;
    const std::size_t frac = timeAt + 8;
    if (frac < s.size() && s[frac] == '.') {
      double f = 0, scale = 0.1;
      for (std::size_t i = frac + 1; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        f += (s[i] - '0') * scale;
        scale /= 10;
      }
      p.millisecond = static_cast<int>(std::lround(f * 1000));
    }
  }
  *out = encodeDateTime(p);
  return true;
}

std::string formatDateTime(const DateTimeParts& p) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

void toMysqlTime(double value, MYSQL_TIME* t) {
  const DateTimeParts p = decodeDateTime(value);
  std::memset(t, 0, sizeof *t);
  t->year = static_cast<unsigned>(p.year);
  t->month = static_cast<unsigned>(p.month);
  t->day = static_cast<unsigned>(p.day);
  t->hour = static_cast<unsigned>(p.hour);
  t->minute = static_cast<unsigned>(p.minute);
  t->second = static_cast<unsigned>(p.second);
  t->second_part = static_cast<unsigned long>(p.millisecond) * 1000;
  t->time_type = MYSQL_TIMESTAMP_DATETIME;
}

struct FreeResult {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
struct CloseStmt {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

}  // namespace

char decimalSeparator() {
  if (!gDecimalSeparator) gDecimalSeparator = localeDecimalSeparator();
  return gDecimalSeparator;
}
void setDecimalSeparator(char separator) { gDecimalSeparator = separator; }

DateTimeParts decodeDateTime(double value) {
  DateTimeParts p;
  double days = std::trunc(value);
  long long ms = std::llround(std::fabs(value - days) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value < 0 ? -1 : 1;
  }
  civilFromDays(kEpochDays + static_cast<long long>(days), &p.year, &p.month, &p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

double encodeDateTime(const DateTimeParts& p) {
  const double days = static_cast<double>(
      daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) -
      kEpochDays);
  const double time =
      (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.millisecond) / 86400000.0;
  return days < 0 ? days - time : days + time;
}

// ---- Column ----

bool Column::isInteger() const {
  switch (type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG: case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}
bool Column::isDecimal() const {
  return type == MYSQL_TYPE_DECIMAL || type == MYSQL_TYPE_NEWDECIMAL;
}
bool Column::isFloating() const { return type == MYSQL_TYPE_FLOAT || type == MYSQL_TYPE_DOUBLE; }
bool Column::isFractional() const { return isFloating() || (isDecimal() && decimals > 0); }
bool Column::isTemporal() const {
  switch (type) {
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE: case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_TIMESTAMP2:
    case MYSQL_TYPE_TIME: case MYSQL_TYPE_TIME2:
      return true;
    default:
      return false;
  }
}
bool Column::isDate() const { return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE; }
bool Column::isDateTime() const {
  return type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_DATETIME2;
}
bool Column::isYear() const { return type == MYSQL_TYPE_YEAR; }
bool Column::isText() const {
  return !isInteger() && !isDecimal() && !isFloating() && !isTemporal() &&
         type != MYSQL_TYPE_NULL && type != MYSQL_TYPE_BIT;
}

// ---- Result: rows kept compactly, each row a run of (varint length+1 | 0 for NULL, bytes) ----

struct Query::Result {
  std::vector<Column> columns;
  std::unordered_map<std::string, int> byName;  // lower-case name -> index
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t blockUsed = 0, blockSize = 0;
  std::vector<const char*> rows;
  int row = 0;  // 0-based current row
  bool eof = true;
  // decoded current row
  mutable int decodedRow = -1;
  mutable std::vector<const char*> ptr;
  mutable std::vector<std::uint32_t> len;  // UINT32_MAX for NULL

  char* reserve(std::size_t n) {
    if (blockUsed + n > blockSize) {
      blockSize = std::max<std::size_t>(n, 4u << 20);
      blocks.emplace_back(new char[blockSize]);
      blockUsed = 0;
    }
    char* p = blocks.back().get() + blockUsed;
    blockUsed += n;
    return p;
  }

  void append(MYSQL_ROW values, const unsigned long* lengths) {
    const std::size_t n = columns.size();
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) size += 5 + (values[i] ? lengths[i] : 0);
    char* start = reserve(size);
    char* p = start;
    for (std::size_t i = 0; i < n; ++i) {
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
    blockUsed -= size - static_cast<std::size_t>(p - start);  // give back the slack
    rows.push_back(start);
  }

  void decode(int r) const {
    if (decodedRow == r) return;
    const std::size_t n = columns.size();
    ptr.resize(n);
    len.resize(n);
    const char* p = rows[static_cast<std::size_t>(r)];
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t tag = 0;
      int shift = 0;
      unsigned char b;
      do {
        b = static_cast<unsigned char>(*p++);
        tag |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        shift += 7;
      } while (b & 0x80);
      if (tag == 0) {
        ptr[i] = nullptr;
        len[i] = UINT32_MAX;
      } else {
        ptr[i] = p;
        len[i] = static_cast<std::uint32_t>(tag - 1);
        p += tag - 1;
      }
    }
    decodedRow = r;
  }
};

struct Query::Prepared {
  std::unique_ptr<MYSQL_STMT, CloseStmt> stmt;
  std::string text;
  unsigned generation = 0;
};

// ---- Lines ----

void Lines::Clear() {
  lines_.clear();
  owner_->textChanged();
}

void Lines::Add(std::string_view line) {
  lines_.emplace_back(line);
  owner_->lineAdded();
}

void Lines::setText(std::string_view text) {
  lines_.assign(1, std::string(text));
  owner_->textChanged();
}

std::string Lines::Text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += "\r\n";
    out += lines_[i];
  }
  return out;
}

// ---- Param ----

void Param::AsFloat(double value) {
  kind_ = Kind::Float;
  float_ = value;
}
void Param::AsString(std::string value) {
  kind_ = Kind::String;
  string_ = std::move(value);
}
void Param::AsDateTime(double value) {
  kind_ = Kind::DateTime;
  float_ = value;
}
void Param::AsLargeInt(std::int64_t value) {
  kind_ = Kind::Integer;
  int_ = value;
}
void Param::Clear() { kind_ = Kind::Null; }

// ---- Field ----

const Column& Field::column() const { return q_->result_->columns[static_cast<std::size_t>(index_)]; }
const std::string& Field::FieldName() const { return column().name; }

bool Field::IsNull() const {
  bool isNull;
  q_->value(q_->result_->row, index_, &isNull);
  return isNull;
}

std::string_view Field::raw() const {
  bool isNull;
  return q_->value(q_->result_->row, index_, &isNull);
}

double Field::AsFloat() const {
  bool isNull;
  const std::string_view v = q_->value(q_->result_->row, index_, &isNull);
  if (isNull) return 0;
  if (column().isTemporal()) return AsDateTime();
  double d;
  if (parseDouble(v, &d)) return d;
  // Text typed by people may use the local decimal comma.
  if (decimalSeparator() != '.' && v.find(decimalSeparator()) != std::string_view::npos) {
    std::string t(v);
    std::replace(t.begin(), t.end(), decimalSeparator(), '.');
    if (parseDouble(t, &d)) return d;
  }
  throw Error("column " + FieldName() + ": '" + std::string(v) + "' is not a number");
}

std::string Field::AsString() const {
  bool isNull;
  const std::string_view v = q_->value(q_->result_->row, index_, &isNull);
  if (isNull) return {};
  const Column& c = column();
  if (c.isFractional()) {
    double d;
    if (parseDouble(v, &d)) return formatGeneral(d, decimalSeparator());
  }
  return std::string(v);
}

double Field::AsDateTime() const {
  bool isNull;
  const std::string_view v = q_->value(q_->result_->row, index_, &isNull);
  if (isNull) return 0;
  double d;
  if (parseDateTime(v, &d)) return d;
  if (!column().isText() && parseDouble(v, &d)) return d;
  throw Error("column " + FieldName() + ": '" + std::string(v) + "' is not a date-time");
}

// ---- Query ----

Query::Query(Connection& connection) : SQL(this), connection_(connection) {}
Query::~Query() = default;

void Query::textChanged() {
  Close();
  prepared_.reset();
  const std::string text = SQL.Text();
  bool open;
  const std::vector<Marker> markers = scanMarkers(text, 0, &open);
  scanOpen_ = open;

  std::unordered_map<std::string, std::size_t> oldByName;
  for (std::size_t i = 0; i < params_.size(); ++i) oldByName.emplace(lower(params_[i]->name_), i);

  std::vector<std::unique_ptr<Param>> params;
  paramIndex_.clear();
  placeholderParams_.clear();
  sqlWithPlaceholders_.clear();
  std::size_t last = 0;
  for (const Marker& m : markers) {
    const std::string_view name(text.data() + m.begin + 1, m.end - m.begin - 1);
    auto [it, added] = paramIndex_.emplace(lower(name), static_cast<int>(params.size()));
    if (added) {
      // Keep the value bound to a marker that survives the change.
      auto old = oldByName.find(it->first);
      if (old != oldByName.end()) {
        params.push_back(std::move(params_[old->second]));
      } else {
        params.push_back(std::unique_ptr<Param>(new Param(std::string(name))));
      }
    }
    placeholderParams_.push_back(it->second);
    sqlWithPlaceholders_.append(text, last, m.begin - last);
    sqlWithPlaceholders_ += '?';
    last = m.end;
  }
  sqlWithPlaceholders_.append(text, last, std::string::npos);
  params_ = std::move(params);
}

void Query::lineAdded() {
  // Appending a line after text that ends outside quotes and comments keeps
  // every earlier marker: scan the new line only.
  if (scanOpen_ || SQL.lines_.size() < 2) {
    textChanged();
    return;
  }
  Close();
  prepared_.reset();
  const std::string line = "\r\n" + SQL.lines_.back();
  bool open;
  const std::vector<Marker> markers = scanMarkers(line, 0, &open);
  scanOpen_ = open;
  std::size_t last = 0;
  for (const Marker& m : markers) {
    const std::string_view name(line.data() + m.begin + 1, m.end - m.begin - 1);
    auto [it, added] = paramIndex_.emplace(lower(name), static_cast<int>(params_.size()));
    if (added) params_.push_back(std::unique_ptr<Param>(new Param(std::string(name))));
    placeholderParams_.push_back(it->second);
    sqlWithPlaceholders_.append(line, last, m.begin - last);
    sqlWithPlaceholders_ += '?';
    last = m.end;
  }
  sqlWithPlaceholders_.append(line, last, std::string::npos);
}

void Query::checkOpen(const char* what) const {
  if (!result_) throw Error(std::string(what) + ": query is not open");
}

Param& Query::ParamByName(std::string_view name) {
  const auto it = paramIndex_.find(lower(name));
  if (it != paramIndex_.end()) return *params_[static_cast<std::size_t>(it->second)];
  throw Error("parameter '" + std::string(name) + "' not found");
}

Param& Query::Params(int index) {
  if (index < 0 || index >= ParamCount()) throw Error("parameter index out of range");
  return *params_[static_cast<std::size_t>(index)];
}

void Query::Open() {
  Close();
  MYSQL* m = connection_.handle();
  std::string text;
  if (placeholderParams_.empty()) {
    text = SQL.Text();
  } else {
    // A select with values: the library's own escaping, no hand-made quoting.
    std::size_t p = 0;
    for (int index : placeholderParams_) {
      const std::size_t q = sqlWithPlaceholders_.find('?', p);
      text.append(sqlWithPlaceholders_, p, q - p);
      const Param& v = *params_[static_cast<std::size_t>(index)];
      switch (v.kind()) {
        case Param::Kind::Null: text += "NULL"; break;
        case Param::Kind::Integer: text += std::to_string(v.intValue()); break;
        case Param::Kind::Float: {
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof buf, v.floatValue());
          std::string lit(buf, r.ptr);
          if (lit.find_first_of("en") == std::string::npos) lit += "e0";
          text += lit;
          break;
        }
        case Param::Kind::String:
        case Param::Kind::DateTime: {
          const std::string s = v.kind() == Param::Kind::String
                                    ? v.stringValue()
                                    : formatDateTime(decodeDateTime(v.floatValue()));
          std::string esc(s.size() * 2 + 1, '\0');
          esc.resize(mysql_real_escape_string(m, esc.data(), s.data(), s.size()));
          text += '\'' + esc + '\'';
          break;
        }
      }
      p = q + 1;
    }
    text.append(sqlWithPlaceholders_, p, std::string::npos);
  }

  if (mysql_real_query(m, text.data(), text.size()) != 0)
    throw Error(connection_.label() + ": " + mysql_error(m), mysql_errno(m));
  std::unique_ptr<MYSQL_RES, FreeResult> res(mysql_use_result(m));
  if (!res) {
    if (mysql_field_count(m) == 0) throw Error(connection_.label() + ": statement returned no result");
    throw Error(connection_.label() + ": " + mysql_error(m), mysql_errno(m));
  }
  auto r = std::make_unique<Result>();
  const unsigned n = mysql_num_fields(res.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
  for (unsigned i = 0; i < n; ++i) {
    Column c;
    c.name.assign(fields[i].name, fields[i].name_length);
    c.type = fields[i].type;
    c.decimals = fields[i].decimals;
    c.length = static_cast<unsigned>(fields[i].length);
    c.charsetnr = fields[i].charsetnr;
    c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    r->byName.emplace(lower(c.name), static_cast<int>(i));
    r->columns.push_back(std::move(c));
  }
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    r->append(row, mysql_fetch_lengths(res.get()));
    if (fetchProgress_ && r->rows.size() % 256 == 0) fetchProgress_();
  }
  if (mysql_errno(m) != 0) throw Error(connection_.label() + ": " + mysql_error(m), mysql_errno(m));
  r->eof = r->rows.empty();
  result_ = std::move(r);
}

void Query::Close() { result_.reset(); }
bool Query::Active() const { return result_ != nullptr; }

void Query::Next() {
  checkOpen("Next");
  if (result_->row + 1 < static_cast<int>(result_->rows.size())) {
    ++result_->row;
  } else {
    result_->eof = true;
  }
}

bool Query::Eof() const { return !result_ || result_->eof; }

int Query::RecNo() const {
  if (!result_ || result_->rows.empty()) return 0;
  return result_->row + 1;
}

void Query::SetRecNo(int recNo) {
  checkOpen("RecNo");
  if (recNo < 1 || recNo > RecordCount()) throw Error("record " + std::to_string(recNo) + " out of range");
  result_->row = recNo - 1;
  result_->eof = false;
}

int Query::RecordCount() const { return result_ ? static_cast<int>(result_->rows.size()) : 0; }

int Query::FieldCount() const { return result_ ? static_cast<int>(result_->columns.size()) : 0; }

int Query::FieldIndex(std::string_view name) const {
  checkOpen("FieldByName");
  auto it = result_->byName.find(lower(name));
  return it == result_->byName.end() ? -1 : it->second;
}

Field Query::FieldByName(std::string_view name) const {
  const int i = FieldIndex(name);
  if (i < 0) throw Error("field '" + std::string(name) + "' not found");
  if (result_->eof && result_->rows.empty()) throw Error("field '" + std::string(name) + "': no current row");
  return Field(this, i);
}

Field Query::Fields(int index) const {
  checkOpen("Fields");
  if (index < 0 || index >= FieldCount()) throw Error("field index out of range");
  if (result_->rows.empty()) throw Error("no current row");
  return Field(this, index);
}

const Column& Query::column(int index) const {
  checkOpen("column");
  return result_->columns.at(static_cast<std::size_t>(index));
}

std::string_view Query::value(int row, int column, bool* isNull) const {
  result_->decode(row);
  const auto c = static_cast<std::size_t>(column);
  *isNull = result_->ptr[c] == nullptr;
  return *isNull ? std::string_view() : std::string_view(result_->ptr[c], result_->len[c]);
}

MYSQL_STMT* Query::prepare() {
  Close();
  MYSQL* m = connection_.handle();
  const std::string& label = connection_.label();
  if (!prepared_ || prepared_->generation != connection_.generation()) {
    auto p = std::make_unique<Prepared>();
    p->stmt.reset(mysql_stmt_init(m));
    if (!p->stmt) throw Error(label + ": " + mysql_error(m), mysql_errno(m));
    if (mysql_stmt_prepare(p->stmt.get(), sqlWithPlaceholders_.data(), sqlWithPlaceholders_.size()) != 0)
      throw Error(label + ": " + mysql_stmt_error(p->stmt.get()), mysql_stmt_errno(p->stmt.get()));
    p->generation = connection_.generation();
    prepared_ = std::move(p);
  }
  return prepared_->stmt.get();
}

void Query::ExecSQL() {
  const std::string& label = connection_.label();
  MYSQL_STMT* stmt = prepare();
  const std::size_t n = placeholderParams_.size();
  std::vector<MYSQL_BIND> binds(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    Param& v = *params_[static_cast<std::size_t>(placeholderParams_[i])];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (v.kind_) {
      case Param::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Param::Kind::Float:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &v.float_;
        break;
      case Param::Kind::Integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &v.int_;
        break;
      case Param::Kind::String:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.string_.data();
        lengths[i] = v.string_.size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
      case Param::Kind::DateTime:
        toMysqlTime(v.float_, &times[i]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  auto fail = [&]() -> Error {
    Error e(label + ": " + mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
    if (e.connectionLost()) prepared_.reset();
    return e;
  };
  if (n && mysql_stmt_bind_param(stmt, binds.data())) throw fail();
  if (mysql_stmt_execute(stmt) != 0) throw fail();
  rowsAffected_ = mysql_stmt_affected_rows(stmt);
  if (mysql_stmt_field_count(stmt) > 0) {
    mysql_stmt_store_result(stmt);
    mysql_stmt_free_result(stmt);
  }
}

void Query::ExecSQLArray(int rows, const std::function<void(int)>& bindRow) {
  if (rows <= 0) return;
  MYSQL_STMT* stmt = prepare();
  const std::string& label = connection_.label();
  const std::size_t n = placeholderParams_.size();
  const auto count = static_cast<std::size_t>(rows);

  // Column-wise arrays: one per marker, one element per row.
  struct ColumnValues {
    Param::Kind kind = Param::Kind::Null;
    std::vector<double> floats;
    std::vector<long long> ints;
    std::vector<MYSQL_TIME> times;
    std::vector<std::string> strings;
    std::vector<const char*> pointers;
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
  };
  std::vector<ColumnValues> cols(n);
  for (ColumnValues& c : cols) c.indicators.assign(count, STMT_INDICATOR_NONE);
  for (std::size_t r = 0; r < count; ++r) {
    bindRow(static_cast<int>(r));
    for (std::size_t i = 0; i < n; ++i) {
      const Param& v = *params_[static_cast<std::size_t>(placeholderParams_[i])];
      ColumnValues& c = cols[i];
      if (v.kind_ == Param::Kind::Null) {
        c.indicators[r] = STMT_INDICATOR_NULL;
        continue;
      }
      if (c.kind == Param::Kind::Null) {
        c.kind = v.kind_;
        switch (c.kind) {
          case Param::Kind::Float: c.floats.resize(count); break;
          case Param::Kind::Integer: c.ints.resize(count); break;
          case Param::Kind::DateTime: c.times.resize(count); break;
          case Param::Kind::String:
            c.strings.resize(count);
            c.lengths.resize(count);
            break;
          case Param::Kind::Null: break;
        }
      } else if (c.kind != v.kind_) {
        throw Error(label + ": marker :" + v.name_ + " changes its kind between rows");
      }
      switch (c.kind) {
        case Param::Kind::Float: c.floats[r] = v.float_; break;
        case Param::Kind::Integer: c.ints[r] = v.int_; break;
        case Param::Kind::DateTime: toMysqlTime(v.float_, &c.times[r]); break;
        case Param::Kind::String:
          c.strings[r] = v.string_;
          c.lengths[r] = v.string_.size();
          break;
        case Param::Kind::Null: break;
      }
    }
  }

  std::vector<MYSQL_BIND> binds(n);
  for (std::size_t i = 0; i < n; ++i) {
    ColumnValues& c = cols[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.u.indicator = c.indicators.data();
    switch (c.kind) {
      case Param::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Param::Kind::Float:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = c.floats.data();
        break;
      case Param::Kind::Integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = c.ints.data();
        break;
      case Param::Kind::DateTime:
        // Variable-size types travel as arrays of pointers.
        c.pointers.resize(count);
        for (std::size_t r = 0; r < count; ++r)
          c.pointers[r] = reinterpret_cast<const char*>(&c.times[r]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = c.pointers.data();
        break;
      case Param::Kind::String:
        c.pointers.resize(count);
        for (std::size_t r = 0; r < count; ++r) c.pointers[r] = c.strings[r].data();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.pointers.data();
        b.length = c.lengths.data();
        break;
    }
  }
  auto fail = [&]() -> Error {
    Error e(label + ": " + mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
    prepared_.reset();  // leaves no array size behind on a reused statement
    return e;
  };
  unsigned int size = static_cast<unsigned int>(rows);
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size)) throw fail();
  if (n && mysql_stmt_bind_param(stmt, binds.data())) throw fail();
  if (mysql_stmt_execute(stmt) != 0) throw fail();
  rowsAffected_ = mysql_stmt_affected_rows(stmt);
  size = 0;
  mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size);
}

}  // namespace db
