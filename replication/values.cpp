#include "replication/values.h"

#include <algorithm>

namespace replication {

std::string SoNumeros(std::string_view Texto) {
  std::string vString;
  // UTF-8: ASCII digits never occur inside a multi-byte sequence.
  for (char c : Texto)
    if (c >= '0' && c <= '9') vString += c;
  return vString.empty() ? "00" : vString;
}

bool decimalDigits(std::string_view text, std::string& digits) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty()) ||
      !std::all_of(whole.begin(), whole.end(), isDigit) || !std::all_of(fraction.begin(), fraction.end(), isDigit))
    return false;
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (whole == "0") {
    // Below one: 0.0001 is the smallest the general form writes without an
    // exponent, and its digits start at the first that is not zero.
    const std::size_t first = fraction.find_first_not_of('0');
    if (first != std::string_view::npos && (first > 3 || fraction.size() - first > 15)) return false;
  } else if (whole.size() + fraction.size() > 15) {
    return false;  // 15 digits are what the general form keeps, and up to them no exponent
  }
  digits.assign(whole);
  digits.append(fraction);
  return true;
}

Value readValue(const db::Field& f, Transfer transfer) {
  switch (transfer) {
    case Transfer::Number: return f.AsFloat();
    case Transfer::Text: return f.AsString();
    case Transfer::Digits: return SoNumeros(f.AsString());
    case Transfer::DateTime: return DateTime{f.AsDateTime()};
  }
  return {};
}

void bindValue(db::Param& p, const Value& v) {
  if (const double* d = std::get_if<double>(&v))
    p.AsFloat(*d);
  else if (const std::string* s = std::get_if<std::string>(&v))
    p.AsString(*s);
  else
    p.AsDateTime(std::get<DateTime>(v).value);
}

}  // namespace replication
