#pragma once

// The central products read a batch at a time for the batched run, each with
// what it needs on the branch (found beforehand by survey.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "db/query.h"
#include "replication/statement.h"
#include "replication/values.h"

namespace replication {

inline constexpr int kBatch = 1000;       // products a round trip; status moves once a batch
inline constexpr int kSpan = 8 * kBatch;  // rows a batch may pass over, for the status to move

// What a product needs on the branch.
enum class Need : std::uint8_t {
  Alone,    // the per-product step writes it: a key or value that cannot be batched, a repeated key
  Nothing,  // the branch already holds it
  Insert,   // no branch row has its key
  Update,   // a branch row with its key differs, or whether it does cannot be told
};

struct Product {
  int recNo = 0;  // its row in qryProduto
  std::int64_t key = 0;
  std::vector<Value> values;  // in the order of kColumns
  Need need = Need::Update;
  std::uint32_t rows = 0;  // for an update, the branch rows with its key
};

struct Batch {
  int start = 0;                  // RecNo of the first row it covers
  int end = 0;                    // RecNo of the first row after it (the rows between need nothing)
  std::vector<Product> products;  // what needs writing, keys all different
  bool alone = false;             // empty because the product at `start` must be written alone
};

struct Survey;

// Reads central products into batches, converting each value as the
// per-product statement does.
class CentralReader {
 public:
  // False when qryProduto lacks one of the columns: the per-product run then
  // does everything, failing where it would. `branch` says which keys the
  // branch can hold and how large a batch may grow.
  bool prepare(const db::Query& qryProduto, const BranchTable& branch);

  // The key on qryProduto's current row; nothing when it is NULL, not a whole
  // number or one the branch's codprod cannot hold exactly.
  std::optional<std::int64_t> key(const db::Query& qryProduto) const;
  // The product on qryProduto's current row; nothing when its key is NULL,
  // not a whole number or one the branch's codprod cannot hold exactly, or
  // when one of its values cannot be read.
  std::optional<Product> product(const db::Query& qryProduto) const;
  // Copied column `column` (an index into kColumns) of that row, as the
  // product holds it; throws db::Error when it cannot be read.
  Value value(const db::Query& qryProduto, int column) const;
  // The same, without a copy, when it is text the field holds as it is
  // (not a number to format, nor digits to clean); nothing otherwise. Valid
  // while on that row.
  std::optional<std::string_view> plainText(const db::Query& qryProduto, int column) const;

  // For walks over every value of a row as held (db::Query::rowValues): the
  // field of a copied column; whether plainText may give it, and what it
  // gives for the value held; whether it is a binary column copied as a
  // number, which value() reads as db::heldDouble of it.
  int field(int column) const { return fields_[static_cast<std::size_t>(column)]; }
  bool plain(int column) const { return plain_[static_cast<std::size_t>(column)] != 0; }
  std::optional<std::string_view> plainText(int column, std::string_view held) const;
  bool binaryNumber(int column) const { return binaryNumber_[static_cast<std::size_t>(column)] != 0; }
  // For a column copied through SoNumeros, what value() gives for the value
  // held, made in `buffer` without a Field: the digits of plain text, or of
  // a plain decimal as the general form writes it; nothing when value() must
  // read it.
  std::optional<std::string_view> digitsText(int column, std::string_view held, std::string& buffer) const;

  // Reads from qryProduto's current row on, up to kBatch products that
  // `survey` says need writing, passing over those it says need nothing (at
  // most kSpan rows in all), and leaves it on the first row not taken. Stops
  // before a product that must go alone (the survey sends every repeated key
  // alone, so a batch never repeats a key, nor one in flight) or that would
  // take the batch past a safe share of the branch's packet limit. Calls
  // `pump` every few hundred rows.
  Batch read(db::Query& qryProduto, const Survey& survey, const std::function<void()>& pump) const;

 private:
  std::vector<int> fields_;          // field index of each copied column
  std::vector<char> plain_;          // by copied column: plainText gives it
  std::vector<char> binaryNumber_;   // by copied column
  std::vector<char> decimalDigits_;  // by copied column: SoNumeros of a fractional text column
  int keyField_ = -1;
  BranchTable branch_;
  std::uint64_t budget_ = 0;  // bytes of values a batch may carry; 0 unlimited
};

// A key's text as a whole number: optional plus sign, digits; nothing
// otherwise.
std::optional<std::int64_t> wholeNumber(std::string_view text);

}  // namespace replication
