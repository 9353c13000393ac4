#include "replication/stored_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "db/value_text.h"

namespace replication {

namespace {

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
std::optional<double> digitsValue(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char ch : s)
    if (ch < '0' || ch > '9') return std::nullopt;
  const std::size_t first = s.find_first_not_of('0');
  if (first != std::string_view::npos && s.size() - first > 15) return std::nullopt;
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

// Text into a column that keepsTextAsIs: the separator and NULL's mark must
// not occur in it.
bool textAsIs(std::string& out, std::string_view s) {
  // One pass: the texts are short, and two searches cost more than the copy.
  if (std::ranges::any_of(s, [](char ch) { return static_cast<unsigned char>(ch) >= 0xfe; })) return false;
  out += s;
  return true;
}

// Appended to `out`, where most of a row's text goes without a copy.
bool text(std::string& out, const db::Column& c, std::string_view s) {
  if (c.isText()) {
    if (c.charsetnr == 63) {
      out += hexUpper(s);
      return true;
    }
    return textAsIs(out, s);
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
    if (!text(t, declared, *s)) return std::nullopt;
    return t;
  }
  return dateText(declared, std::get<DateTime>(v).value);
}

bool keepsTextAsIs(const db::Column& declared) { return declared.isText() && declared.charsetnr != 63; }

bool appendStoredText(std::string& out, const db::Column& declared, std::string_view s) {
  return text(out, declared, s);
}

bool appendStoredTextAsIs(std::string& out, std::string_view s) { return textAsIs(out, s); }

bool readsAsDouble(const db::Column& declared) { return declared.isFloat() || declared.isFixedFloating(); }

std::string readExpression(const db::Column& declared, std::string_view name) {
  std::string quoted = "`" + std::string(name) + "`";
  if (readsAsDouble(declared)) return "cast(" + quoted + " as double)";
  return quoted;
}

bool holdsAlready(const db::Column& declared, const std::optional<std::string>& held, const Value& v) {
  if (!held) return false;
  const std::optional<std::string> t = storedText(declared, v);
  if (!t) return false;
  if (declared.isText() && declared.charsetnr == 63) {
    // A binary column's stored text is its bytes in hex.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : *held) hex.append({kHex[b >> 4], kHex[b & 15]});
    return hex == *t;
  }
  return *t == *held;
}

bool batchableKey(const db::Column& key) { return key.isInteger() && !key.isYear(); }

bool travelsAsText(const db::Column& declared, const Value& v) {
  const double* d = std::get_if<double>(&v);
  if (!d || !std::isfinite(*d) || (*d == 0 && std::signbit(*d))) return false;
  if (declared.isFloating()) return true;
  return (declared.isDecimal() || batchableKey(declared)) && storedText(declared, v).has_value();
}

std::string travellingText(const db::Column& declared, const Value& v) {
  if (declared.isFloating()) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, std::get<double>(v)).ptr;
    return std::string(buf, end);
  }
  return storedText(declared, v).value_or("");
}

}  // namespace replication
