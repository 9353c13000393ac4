#include "replication/batches.h"

#include <optional>

namespace replication {

namespace {

constexpr int kPumpEvery = 200;  // reading a whole batch takes tens of milliseconds

// Bytes a product's values take in a statement's parameters, near enough.
std::uint64_t productBytes(const Product& p) {
  std::uint64_t n = 24;
  for (const Value& v : p.values)
    n += std::holds_alternative<std::string>(v) ? std::get<std::string>(v).size() + 11 : 14;
  return n;
}

}  // namespace

Batch readBatch(db::Query& P, const CentralReader& reader, const Survey& survey, const std::function<void()>& pump) {
  Batch b;
  b.start = P.RecNo();
  std::uint64_t bytes = 0;
  int scanned = 0;
  bool stopped = false;
  for (; !P.Eof() && static_cast<int>(b.products.size()) < kBatch && scanned < kSpan; ++scanned) {
    if (scanned % kPumpEvery == kPumpEvery - 1) pump();
    const Need need = survey.at(P.RecNo());
    if (need == Need::Nothing) {
      P.Next();
      continue;
    }
    std::optional<Product> p = need == Need::Alone ? std::nullopt : reader.product(P);
    if (!p) {
      stopped = true;
      break;
    }
    p->need = need;
    p->rows = survey.rowsAt(P.RecNo());
    bytes += productBytes(*p);
    if (reader.budget() && bytes > reader.budget()) {
      stopped = true;
      break;
    }
    b.products.push_back(std::move(*p));
    P.Next();
  }
  // Next() on the last row leaves RecNo there, with Eof set.
  b.end = P.Eof() ? P.RecordCount() + 1 : P.RecNo();
  b.alone = stopped && b.products.empty();
  // The rows passed over need nothing: the product alone is the one to write,
  // not the first row read.
  if (b.alone) b.start = b.end;
  return b;
}

}  // namespace replication
