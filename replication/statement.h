#pragma once

// The branch product statement: its 92 column lines with values bound from
// the central row, and the rule for the key written into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/query.h"
#include "db/writer_lock.h"

namespace replication {

// Appends the 92 column lines of the branch statement to qryJuazeiro and
// binds their values from qryProduto's current row.
void PreencherSQLJuazeiro(db::Query& qryProduto, db::Query& qryJuazeiro);

// True for the only keys that may be written into a statement as a literal:
// an optional sign, digits, and an optional decimal part.
bool isPlainNumber(std::string_view key);

// The table the run writes on each branch.
inline constexpr std::string_view kBranchTable = "cadprod";

// What a run must know of the branch table before writing to it, read once.
struct BranchTable {
  std::optional<db::Column> key;  // its codprod column, when it could be read
  std::uint64_t maxPacket = 0;    // the server's max_allowed_packet; 0 when unknown
  // The copied columns and codprod as the branch declares them, in order;
  // empty when one is missing or they could not be read.
  std::vector<db::Column> declared;
  // Its server's host name, port and data folder: branches whose servers
  // give the same one share that machine; empty when unknown.
  std::string server;
  // How the server keeps it: its kind ("BASE TABLE", "VIEW"…) and engine,
  // as information_schema names them, empty when unknown; and whether that
  // engine undoes a statement or a transaction that fails (unknown: assumed).
  std::string kind, engine;
  bool transactional = true;
};
// Why the run must not write `table`: it is not a table that stores its own
// rows (a view, a sequence; an engine that keeps them on another server or
// in other tables, or drops them), in Portuguese, as said of the table ("é
// uma visão (VIEW), …"); empty when it may, or when how it is kept is unknown.
std::string storageRefusal(const BranchTable& table);
// The text columns of `table` (in the current database) that it keeps in
// utf8mb4, as an expression of one value (each name followed by a NUL), and
// their marking in `declared` (storedUtf8mb4) from that value; names compare
// without regard to case.
std::string utf8mb4ColumnsSql(std::string_view table);
void markUtf8mb4(std::vector<db::Column>& declared, std::string_view columns);

// Reads it on the open branch connection. A table that cannot be read leaves
// `key` empty: the statements then fail where they would. Throws db::Error
// only when the connection is lost. With `lock`, the table's lock is asked
// for in the same round trip (db::takeWriterLock), and how that went is
// left there; nothing there when the table could not be read.
BranchTable readBranchTable(db::Connection& branch, std::optional<db::WriterLock>* lock = nullptr);

// What the session on `c` has carried so far, both ways: as its socket
// counts it (TLS and compression included), else as its server counts it;
// -1 when it cannot tell (the connection is gone). Never throws.
std::int64_t sessionBytes(db::Connection& c);

// Why `key`, a plain number, cannot be written into the branch's codprod
// exactly (naming the column's type); empty when it can or is not known.
std::string keyRefusal(std::string_view key, const BranchTable& branch);

// What the branch said about the values the last statement on `branch`
// stored: its Warnings that name a column (a value cut, replaced or clamped by
// a server without strict mode). Notes, such as a decimal rounded to the
// column's scale, are the column doing what it declares, and a warning without
// a column (a text key compared as a number) says nothing of what was
// written. When the server's list was cut short, a line says so. No round
// trip when the statement left no warning. Throws db::Error.
std::vector<std::string> valueWarnings(db::Connection& branch);

}  // namespace replication
