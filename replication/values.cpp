#include "replication/values.h"

namespace replication {

std::string SoNumeros(std::string_view Texto) {
  std::string vString;
  // UTF-8: ASCII digits never occur inside a multi-byte sequence.
  for (char c : Texto)
    if (c >= '0' && c <= '9') vString += c;
  return vString.empty() ? "00" : vString;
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
  if (const double* d = std::get_if<double>(&v)) p.AsFloat(*d);
  else if (const std::string* s = std::get_if<std::string>(&v)) p.AsString(*s);
  else p.AsDateTime(std::get<DateTime>(v).value);
}

}  // namespace replication
