// Numbers and date-times as text: the general number form with the decimal
// separator, number parsing, and the days-since-1899-12-30 date-time scale.
#pragma once

#include <string>
#include <string_view>

struct st_mysql_time;

namespace db {

// Decimal separator used by Field::AsString for fractional numbers.
// Defaults to the user's locale (LC_NUMERIC, LANG); tests may override it.
// Safe to call from any thread.
char decimalSeparator();
void setDecimalSeparator(char separator);

// Fifteen significant digits, trailing zeros dropped, scientific form only
// below 1E-4 and from 1E15 on, with `separator` as the decimal point.
std::string formatGeneral(double value, char separator);
// A whole finite number in C form ('.' point, optional sign, surrounding
// blanks allowed); false for anything else.
bool parseNumber(std::string_view text, double* out);

// The shortest decimal digits that read back as a finite, non-zero double,
// and where the decimal point goes: value = 0.DIGITS x 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDigits shortestDigits(double value);
// A double as the server writes a DOUBLE in text: the shortest digits,
// positional unless the number is very large or very small ("1.5e20",
// "1e-20"); zero as "0". With `decimals` below 31 (DOUBLE(M,D)), fixed with
// that many decimals.
std::string serverDoubleText(double value, unsigned decimals = 31);

// Date-time helpers on the days-since-1899-12-30 scale.
struct DateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};
DateTimeParts decodeDateTime(double value);
double encodeDateTime(const DateTimeParts& parts);

// "YYYY-MM-DD[ hh:mm:ss[.ffffff]]" or "hh:mm:ss"; zero dates read 0. False
// when the text is neither.
bool parseDateTime(std::string_view text, double* out);
// "YYYY-MM-DD hh:mm:ss.fff".
std::string formatDateTime(const DateTimeParts& parts);
// The value as the client library's DATETIME, for binding.
void toMysqlTime(double value, st_mysql_time* out);

}  // namespace db
