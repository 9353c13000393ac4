#pragma once

// A central row as the branch statement takes it: its key and its 92 values
// converted by transfer kind, read without copies where the row holds them
// as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query.h"
#include "replication/branch_table.h"
#include "replication/needs.h"
#include "replication/values.h"

namespace replication {

struct Product {
  int recNo = 0;  // its row in qryProduto
  std::int64_t key = 0;
  std::vector<Value> values;  // in the order of kColumns
  Need need = Need::Update;
  std::uint32_t rows = 0;  // for an update, the branch rows with its key
};

// Reads a central row's key and values as the per-product statement
// converts them: for the batches and for the comparison's hashes.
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
  // Bytes of values a batch may carry within the branch's packet limit; 0 unlimited.
  std::uint64_t budget() const { return budget_; }
  // For a column copied through SoNumeros, what value() gives for the value
  // held, made in `buffer` without a Field: the digits of plain text, or of
  // a plain decimal as the general form writes it; nothing when value() must
  // read it.
  std::optional<std::string_view> digitsText(int column, std::string_view held, std::string& buffer) const;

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
