// Number and date-time text, and the decimal separator.
#include "db/value_text.h"

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale>

namespace db {

namespace {

// Zero until set or first read; readers on other threads may race the first read.
std::atomic<char> gDecimalSeparator{0};

char localeDecimalSeparator() {
  try {
    return std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
  } catch (const std::exception&) {
    return '.';
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

constexpr long long daysFromCivil(int y, unsigned m, unsigned d) {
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

// Constant-initialised: dates may be encoded during other files' static initialisation.
constexpr long long kEpochDays = daysFromCivil(1899, 12, 30);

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

}  // namespace

namespace {

// The shortest digits of a > 0 with at most 8 decimals (most prices and
// rates), without the general algorithm: they are those of the whole number
// c of 10^-p that reads back as a, for the least such p. Below 2^52 units of
// 10^-p, the reals that read back as a span less than one unit, so at most
// one c does; and a * 10^p, rounded, lies within one unit of it.
int fewDecimals(double a, char* digits, int* point) {
  double scale = 1;
  for (int p = 0; p <= 8; ++p, scale *= 10) {
    const double x = a * scale;
    if (!(x < 0x1p52)) return 0;
    const double r = std::nearbyint(x);
    for (const double c : {r, r - 1, r + 1}) {
      if (c < 1 || c / scale != a) continue;
      int n = static_cast<int>(std::to_chars(digits, digits + 20, static_cast<std::uint64_t>(c)).ptr - digits);
      *point = n - p;
      while (n > 1 && digits[n - 1] == '0') --n;  // a whole number's zeros
      return n;
    }
  }
  return 0;
}

// shortestDigits without allocating (a catalogue hashes millions of them):
// at most 17 digits into `digits`, their count returned.
int shortest(double d, char* digits, int* point, bool* negative) {
  *negative = std::signbit(d);
  if (const int n = fewDecimals(std::fabs(d), digits, point)) return n;
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') ++p;
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  while (n > 1 && digits[n - 1] == '0') --n;
  ++p;  // past 'e'
  const bool negativeExponent = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int x = 0;
  for (; p < r.ptr; ++p) x = x * 10 + (*p - '0');
  *point = (negativeExponent ? -x : x) + 1;
  return n;
}

}  // namespace

ShortestDigits shortestDigits(double d) {
  char digits[20];
  ShortestDigits out;
  const int n = shortest(d, digits, &out.point, &out.negative);
  out.digits.assign(digits, static_cast<std::size_t>(n));
  return out;
}

std::string serverDoubleText(double d, unsigned decimals) {
  if (decimals < 31) {
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(decimals), d);
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
  }
  if (d == 0) return "0";
  char digits[20];
  int point = 0;
  bool negative = false;
  const int len = shortest(d, digits, &point, &negative);
  char out[48];
  char* o = out;
  if (negative) *o++ = '-';
  if (point >= -14 && (point <= 15 || len > point)) {
    if (point <= 0) {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, -point, '0');
      o = std::copy_n(digits, len, o);
    } else if (point < len) {
      o = std::copy_n(digits, point, o);
      *o++ = '.';
      o = std::copy_n(digits + point, len - point, o);
    } else {
      o = std::copy_n(digits, len, o);
      o = std::fill_n(o, point - len, '0');
    }
    return std::string(out, o);
  }
  *o++ = digits[0];
  if (len > 1) {
    *o++ = '.';
    o = std::copy_n(digits + 1, len - 1, o);
  }
  *o++ = 'e';
  o = std::to_chars(o, out + sizeof out, point - 1).ptr;
  return std::string(out, o);
}

char decimalSeparator() {
  char separator = gDecimalSeparator.load();
  if (separator == 0) {
    static const char kFromLocale = localeDecimalSeparator();
    // A separator set meanwhile wins over the locale's.
    if (gDecimalSeparator.compare_exchange_strong(separator, kFromLocale)) separator = kFromLocale;
  }
  return separator;
}

void setDecimalSeparator(char separator) { gDecimalSeparator.store(separator); }

bool parseNumber(std::string_view s, double* out) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(*out);
}

std::string formatGeneral(double v, char sep) {
  if (v == 0) return "0";
  // Read for every fractional value a run hashes: built in place, without a
  // string per step.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 14).ptr;
  const char* p = sci;
  char out[48];
  std::size_t n = 0;
  if (*p == '-') {
    out[n++] = '-';
    ++p;
  }
  char digits[16];
  std::size_t count = 0;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exp = 0;
  if (p != end) {
    ++p;
    if (p != end && *p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  while (count > 1 && digits[count - 1] == '0') --count;
  const auto put = [&](const char* from, std::size_t k) {
    std::memcpy(out + n, from, k);
    n += k;
  };

  if (exp >= 15 || exp < -4) {
    out[n++] = digits[0];
    if (count > 1) {
      out[n++] = sep;
      put(digits + 1, count - 1);
    }
    out[n++] = 'E';
    n = static_cast<std::size_t>(std::to_chars(out + n, out + sizeof out, exp).ptr - out);
  } else if (exp < 0) {
    out[n++] = '0';
    out[n++] = sep;
    for (int z = 0; z < -exp - 1; ++z) out[n++] = '0';
    put(digits, count);
  } else {
    const auto intDigits = static_cast<std::size_t>(exp) + 1;
    if (count <= intDigits) {
      put(digits, count);
      for (std::size_t z = count; z < intDigits; ++z) out[n++] = '0';
    } else {
      put(digits, intDigits);
      out[n++] = sep;
      put(digits + intDigits, count - intDigits);
    }
  }
  return std::string(out, n);
}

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
      daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) - kEpochDays);
  const double time = (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.millisecond) / 86400000.0;
  return days < 0 ? days - time : days + time;
}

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
  // By hand where every part fits its digits: a catalogue formats one a
  // product, and snprintf would cost more than the rest of its hash.
  const auto fits = [](int v, int below) { return v >= 0 && v < below; };
  if (fits(p.year, 10000) && fits(p.month, 100) && fits(p.day, 100) && fits(p.hour, 100) && fits(p.minute, 100) &&
      fits(p.second, 100) && fits(p.millisecond, 1000)) {
    char out[] = "YYYY-MM-DD hh:mm:ss.mmm";
    const auto put = [&out](int at, int width, int v) {
      for (int i = at + width - 1; i >= at; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, p.year);
    put(5, 2, p.month);
    put(8, 2, p.day);
    put(11, 2, p.hour);
    put(14, 2, p.minute);
    put(17, 2, p.second);
    put(20, 3, p.millisecond);
    return std::string(out, sizeof out - 1);
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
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

}  // namespace db
