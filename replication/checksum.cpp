#include "replication/checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <memory>
#include <cmath>
#include <stdexcept>

#include "db/value_text.h"
#include "replication/compare.h"

namespace replication {

namespace {

// Between values in the hashed text (and 0xfe in place of a NULL): bytes that
// never occur in UTF-8, in a number or in a date; binary columns go as hex.
constexpr char kSeparator = '\xff';

// A double into a DECIMAL or integer column: exactly its shortest digits
// when they fit the scale and are at most 15 (so the server's conversion
// lands on them), padded to the scale.
std::optional<std::string> exactText(const db::Column& c, double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const unsigned scale = c.isDecimal() ? c.decimals : 0;
  std::string text;
  if (d != 0) {
    const db::ShortestDigits g = db::shortestDigits(d);
    const int len = static_cast<int>(g.digits.size());
    if (len > 15 || len - g.point > static_cast<int>(scale)) return std::nullopt;
    if (g.negative) text += '-';
    if (g.point <= 0) {
      text += "0." + std::string(static_cast<std::size_t>(-g.point), '0') + g.digits;
    } else if (g.point < len) {
      text += g.digits.substr(0, static_cast<std::size_t>(g.point)) + "." +
              g.digits.substr(static_cast<std::size_t>(g.point));
    } else {
      text += g.digits + std::string(static_cast<std::size_t>(g.point - len), '0');
    }
  } else {
    text = "0";
  }
  if (!c.refusesNumber(text).empty()) return std::nullopt;
  // Pad the fraction to the scale.
  std::size_t dot = text.find('.');
  if (scale > 0) {
    if (dot == std::string::npos) {
      text += '.';
      dot = text.size() - 1;
    }
    text.append(scale - (text.size() - dot - 1), '0');
  }
  return text;
}

std::optional<std::string> numberText(const db::Column& c, double d) {
  if (c.isFloating()) {
    const std::optional<double> stored = c.storedDouble(d);
    if (!stored) return std::nullopt;
    return db::serverDoubleText(*stored);
  }
  if (c.isDecimal() || (c.isInteger() && !c.isYear())) return exactText(c, d);
  return std::nullopt;
}

// Digits into a numeric column are read as a number (up to 15 digits exactly).
std::optional<double> digitsValue(const std::string& s) {
  if (s.empty()) return std::nullopt;
  for (char ch : s)
    if (ch < '0' || ch > '9') return std::nullopt;
  const std::size_t first = s.find_first_not_of('0');
  if (first != std::string::npos && s.size() - first > 15) return std::nullopt;
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

std::string hexUpper(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Appended to `out`, where most of a row's text goes without a copy.
bool appendText(std::string& out, const db::Column& c, const std::string& s) {
  if (c.isText()) {
    if (c.charsetnr == 63) {
      out += hexUpper(s);
      return true;
    }
    // One pass: the texts are short, and two searches cost more than the copy.
    if (std::ranges::any_of(s, [](char ch) { return static_cast<unsigned char>(ch) >= 0xfe; })) return false;
    out += s;
    return true;
  }
  if (c.isInteger() || c.isDecimal() || c.isFloating()) {
    const std::optional<double> d = digitsValue(s);
    if (!d) return false;
    const std::optional<std::string> t = numberText(c, *d);
    if (t) out += *t;
    return t.has_value();
  }
  return false;
}

// Whole seconds only, in the column's own precision; TIMESTAMP depends on the
// session's time zone and is never predicted.
std::optional<std::string> dateText(const db::Column& c, double t) {
  const db::DateTimeParts p = db::decodeDateTime(t);
  if (p.millisecond != 0 || p.year < 1000 || p.year > 9999) return std::nullopt;
  const std::string text = db::formatDateTime(p);  // "YYYY-MM-DD hh:mm:ss.000"
  if (c.isDateTime()) {
    if (c.decimals == 0 || c.decimals > 6) return text.substr(0, 19);
    return text.substr(0, 20) + std::string(c.decimals, '0');
  }
  if (c.isDate() && !p.hour && !p.minute && !p.second) return text.substr(0, 10);
  return std::nullopt;
}

// One column of the hashed text: its value as the client would read it.
std::string valueSql(const db::Column& c, const std::string& name) {
  const std::string q = "`" + name + "`";
  std::string v;
  // Converting what is already utf8mb4 changes no byte but costs the server
  // about a seventh of the hash.
  if (c.isText())
    v = c.charsetnr == 63      ? "hex(" + q + ")"
        : c.storedUtf8mb4 ? "cast(" + q + " as binary)"
                          : "cast(convert(" + q + " using utf8mb4) as binary)";
  else if (readsAsDouble(c)) v = "cast(" + q + " as double)";
  else v = q;
  return c.notNull ? v : "ifnull(" + v + ",0xfe)";
}

// In bytes, the floating columns go last, as one COLUMN_CREATE(1, `a` AS
// DOUBLE, 2, ...) whose number n is the nth floating column.
std::string md5Sql(const std::vector<db::Column>& declared, const std::vector<std::string>& names,
                   FloatForm form) {
  std::string sql = "md5(concat_ws(0xff", floats;
  int n = 0;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (form == FloatForm::Bytes && declared[i].isFloating()) {
      const std::string q = "`" + names[i] + "`";
      if (n++) floats += ",";
      floats += std::to_string(n) + "," + (declared[i].isFloat() ? "cast(" + q + " as double)" : q) + " as double";
    } else {
      sql += "," + valueSql(declared[i], names[i]);
    }
  }
  if (n) sql += ",column_create(" + floats + ")";
  return sql + "))";
}

void appendLittleEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

void appendDynamicColumns(std::string& out, const std::vector<double>& values) {
  // The numbered format: a flags byte (the offsets' width less one), the
  // count, then per column its number and (offset << 3 | type), each little
  // endian, then the values; a double is type 2, its 8 bytes as stored.
  const std::size_t dataLength = values.size() * 8;
  const int width = dataLength < 0x1f ? 1 : dataLength < 0x1fff ? 2 : dataLength < 0x1fffff ? 3 : 4;
  out += static_cast<char>(width - 1);
  appendLittleEndian(out, values.size(), 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    appendLittleEndian(out, i + 1, 2);
    appendLittleEndian(out, i * 8 << 3 | 2, width);
  }
  for (double d : values) appendLittleEndian(out, std::bit_cast<std::uint64_t>(d), 8);
}

}  // namespace

std::optional<double> storedDouble(const db::Column& declared, const Value& v) {
  if (!declared.isFloating()) return std::nullopt;
  if (const double* d = std::get_if<double>(&v)) return declared.storedDouble(*d);
  if (const std::string* s = std::get_if<std::string>(&v)) {
    const std::optional<double> d = digitsValue(*s);
    if (d) return declared.storedDouble(*d);
  }
  return std::nullopt;
}

std::optional<std::string> storedText(const db::Column& declared, const Value& v) {
  if (const double* d = std::get_if<double>(&v)) return numberText(declared, *d);
  if (const std::string* s = std::get_if<std::string>(&v)) {
    std::string t;
    if (!appendText(t, declared, *s)) return std::nullopt;
    return t;
  }
  return dateText(declared, std::get<DateTime>(v).value);
}

std::string rowHashSql(const std::vector<db::Column>& declared, const std::vector<std::string>& names,
                       FloatForm form) {
  return "cast(conv(left(" + md5Sql(declared, names, form) + ",16),16,10) as unsigned)";
}

std::string rowHashHexSql(const std::vector<db::Column>& declared, const std::vector<std::string>& names,
                          FloatForm form) {
  return "left(" + md5Sql(declared, names, form) + ",16)";
}

std::uint64_t rowHash(const std::vector<std::string>& texts, const std::vector<double>& doubles) {
  thread_local RowHasher row;  // kept: its buffers serve every row of a run
  row.clear();
  for (const std::string& t : texts) row.addText(t);
  for (double d : doubles) row.addDouble(d);
  return row.hash();
}

void RowHasher::clear() {
  joined_.clear();
  doubles_.clear();
  anyText_ = false;
}

void RowHasher::addText(std::string_view text) {
  if (anyText_) joined_ += kSeparator;
  anyText_ = true;
  joined_ += text;
}

bool RowHasher::addStored(const db::Column& declared, const Value& v) {
  if (anyText_) joined_ += kSeparator;
  anyText_ = true;
  if (const std::string* s = std::get_if<std::string>(&v)) return appendText(joined_, declared, *s);
  const std::optional<std::string> t = storedText(declared, v);
  if (t) joined_ += *t;
  return t.has_value();
}

std::uint64_t RowHasher::hash() {
  if (!doubles_.empty()) {
    if (anyText_) joined_ += kSeparator;
    appendDynamicColumns(joined_, doubles_);
  }
  // Fetched once and a context per thread: a lookup of the algorithm per
  // row costs a fifth of hashing it.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                      &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md5 || !context || EVP_DigestInit_ex2(context.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), joined_.data(), joined_.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), md, &n) != 1 || n < 8)
    throw std::runtime_error("MD5 indisponível");
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = h << 8 | md[i];
  return h;
}

std::optional<std::uint64_t> parseHexHash(std::string_view hex) {
  std::uint64_t h = 0;
  const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), h, 16);
  if (hex.size() != 16 || r.ec != std::errc() || r.ptr != hex.data() + hex.size()) return std::nullopt;
  return h;
}

}  // namespace replication
