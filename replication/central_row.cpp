#include "replication/central_row.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "replication/branch_table.h"
#include "replication/columns.h"
#include "replication/values.h"

namespace replication {

std::optional<std::int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool CentralReader::prepare(const db::Query& qryProduto, const BranchTable& branch) {
  branch_ = branch;
  // A quarter left for the statement, the key and the protocol's own bytes.
  budget_ = branch.maxPacket - branch.maxPacket / 4;
  fields_.clear();
  plain_.clear();
  binaryNumber_.clear();
  decimalDigits_.clear();
  for (const CopiedColumn& c : kColumns) {
    const int i = qryProduto.FieldIndex(c.name);
    if (i < 0) return false;
    fields_.push_back(i);
    const db::Column& read = qryProduto.column(i);
    plain_.push_back((c.transfer == Transfer::Text || c.transfer == Transfer::Digits) && !read.binary &&
                     !read.isFractional());
    binaryNumber_.push_back(c.transfer == Transfer::Number && read.binary);
    decimalDigits_.push_back(c.transfer == Transfer::Digits && !read.binary && read.isFractional());
  }
  keyField_ = qryProduto.FieldIndex("codprod");
  return keyField_ >= 0;
}

std::optional<std::int64_t> CentralReader::key(const db::Query& P) const {
  const db::Field k = P.Fields(keyField_);
  if (k.IsNull()) return std::nullopt;
  // Read twice a product in a run: without a copy where the text is the value.
  std::string formatted;
  const bool asIs = !k.column().binary && !k.column().isFractional();
  const std::string_view text = asIs ? k.raw() : std::string_view(formatted = k.AsString());
  const std::optional<std::int64_t> key = wholeNumber(text);
  if (!key || !keyRefusal(text, branch_).empty()) return std::nullopt;
  return key;
}

std::optional<Product> CentralReader::product(const db::Query& P) const {
  const std::optional<std::int64_t> key = this->key(P);
  if (!key) return std::nullopt;
  Product p{P.RecNo(), *key, {}};
  p.values.reserve(kColumnCount);
  try {
    for (int i = 0; i < kColumnCount; ++i) p.values.push_back(value(P, i));
  } catch (const db::Error&) {
    return std::nullopt;  // the per-product step reports it, naming the product
  }
  return p;
}

Value CentralReader::value(const db::Query& P, int column) const {
  const auto i = static_cast<std::size_t>(column);
  return readValue(P.Fields(fields_[i]), kColumns[i].transfer);
}

std::optional<std::string_view> CentralReader::plainText(const db::Query& P, int column) const {
  if (!plain(column)) return std::nullopt;
  return plainText(column, P.Fields(field(column)).raw());
}

std::optional<std::string_view> CentralReader::plainText(int column, std::string_view held) const {
  const auto i = static_cast<std::size_t>(column);
  if (!plain_[i]) return std::nullopt;
  // Digits alone are what SoNumeros keeps of them; anything else (or none) is
  // for value() to clean. NULL reads as empty text.
  if (held.data() == nullptr) held = std::string_view("", 0);
  if (kColumns[i].transfer == Transfer::Digits &&
      (held.empty() || !std::all_of(held.begin(), held.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::nullopt;
  return held;
}

std::optional<std::string_view> CentralReader::digitsText(int column, std::string_view held,
                                                          std::string& buffer) const {
  const auto i = static_cast<std::size_t>(column);
  if (kColumns[i].transfer != Transfer::Digits) return std::nullopt;
  // Plain text is what AsString gives, NULL as empty text.
  if (plain_[i]) return buffer = SoNumeros(held);
  if (decimalDigits_[i] && held.data() && decimalDigits(held, buffer)) return buffer;
  return std::nullopt;
}

}  // namespace replication
