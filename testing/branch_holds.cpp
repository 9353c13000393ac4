#include "testing/branch_holds.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "db/value_text.h"

namespace testing_support {

using replication::DateTime;
using replication::Value;

namespace {

int significantDigits(std::string_view s) {
  int n = 0;
  bool leading = true;
  for (char c : s) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++n;
  }
  return n;
}

// Canonical form of a plain decimal: no sign for zero, no leading zeros, no
// trailing fractional zeros. Empty when the text is not a plain decimal.
std::string canonicalDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return {};
  for (char c : whole)
    if (c < '0' || c > '9') return {};
  for (char c : frac)
    if (c < '0' || c > '9') return {};
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  std::string out;
  if (negative && (!whole.empty() || !frac.empty())) out += '-';
  out += whole.empty() ? "0" : std::string(whole);
  if (!frac.empty()) out.append(".").append(frac);
  return out;
}

bool parseExact(std::string_view s, double* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A double bound to a FLOAT or DOUBLE column is kept as storedDouble says;
// the server's text of a double is the shortest that reads back exactly.
// Bits, not ==: -0.0 is not 0.
bool holdsBinary(const db::Column& declared, std::string_view stored, double d) {
  double t;
  const std::optional<double> kept = declared.storedDouble(d);
  if (!kept || !parseExact(stored, &t)) return false;
  return std::bit_cast<std::uint64_t>(t) == std::bit_cast<std::uint64_t>(*kept);
}

bool holdsNumber(const db::Column& c, std::string_view stored, double d) {
  if (c.isFloating()) return holdsBinary(c, stored, d);
  if (!c.isDecimal() && !c.isInteger()) return false;
  double t;
  if (!parseExact(stored, &t) || t != d) return false;
  // Up to 15 digits a decimal and its nearest double map one to one, so the
  // server turns d back into exactly the stored decimal.
  return significantDigits(stored) <= 15;
}

bool holdsText(const db::Column& c, std::string_view stored, const std::string& s) {
  // Byte for byte: a case-insensitive collation or a padded CHAR may compare
  // equal where the bytes differ, and the write must still happen.
  if (c.isText()) return stored == s;
  if (c.isInteger() || c.isDecimal() || c.isFloating()) {
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    if (s.empty() || significantDigits(s) > 15) return false;
    // Up to 15 digits the server's text-to-double is exact, as is ours.
    if (c.isFloating()) {
      double d;
      return parseExact(s, &d) && holdsBinary(c, stored, d);
    }
    const std::string a = canonicalDecimal(stored);
    return !a.empty() && a == canonicalDecimal(s);
  }
  return false;
}

bool holdsDateTime(const db::Column& c, std::string_view stored, double t) {
  const db::DateTimeParts p = db::decodeDateTime(t);
  // Milliseconds round or truncate by the column's precision and the server's mode.
  if (p.millisecond != 0 || p.year < 1000 || p.year > 9999) return false;
  char buf[32];
  if (c.isDateTime()) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    std::string want = buf;
    if (c.decimals > 0 && c.decimals <= 6) {
      want += '.';
      want.append(c.decimals, '0');
    }
    return stored == want;
  }
  if (c.isDate()) {
    if (p.hour || p.minute || p.second) return false;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
    return stored == buf;
  }
  return false;
}

}  // namespace

bool branchHolds(const db::Column& declared, std::string_view stored, const Value& v) {
  if (const double* d = std::get_if<double>(&v)) return holdsNumber(declared, stored, *d);
  if (const std::string* s = std::get_if<std::string>(&v)) return holdsText(declared, stored, *s);
  return holdsDateTime(declared, stored, std::get<DateTime>(v).value);
}

bool branchHolds(const db::Column& declared, const db::Field& f, const Value& v) {
  return !f.IsNull() && branchHolds(declared, f.raw(), v);
}

}  // namespace testing_support
