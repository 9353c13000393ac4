#pragma once

// What a run must know of a branch table before writing it, read once: its
// columns as declared, its key, where it lives, how it keeps its rows; and
// the rules that follow from them (which keys it holds exactly, whether it
// may be written at all).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/field.h"
#include "db/writer_lock.h"

namespace replication {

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
  // give the same one share that machine; empty when unknown. A restart
  // keeps it; another server behind the same address has another.
  std::string server;
  // When that server last started (Unix time, to the second): its sessions'
  // ids name the same sessions only while this stays.
  std::optional<std::int64_t> started;
  // How the server keeps it: its kind ("BASE TABLE", "VIEW"…) and engine,
  // as information_schema names them, empty when unknown; and whether that
  // engine undoes a statement or a transaction that fails (unknown: assumed).
  std::string kind, engine;
  bool transactional = true;
  // The server logs statements as text (binary log on, binlog_format
  // STATEMENT): InnoDB then takes writes only at REPEATABLE READ, gap locks
  // and all. Otherwise the run writes at READ COMMITTED.
  bool statementLog = false;
  // The server said there is no such table; `database`, the connection's,
  // is known then.
  bool missing = false;
  std::string database;
  // The columns the run writes (columnList) that the table lacks, as the
  // run names them, in its order.
  std::vector<std::string> missingColumns;
};
// Why the run must not write `table`, in Portuguese, as said of the table:
// it does not exist ("não existe no banco petrolina"), it is not a table
// that stores its own rows (a view, a sequence; an engine that keeps them
// on another server or in other tables, or drops them: "é uma visão (VIEW),
// …"), or it lacks columns the run writes ("não tem a coluna peso"); empty
// when it may, or when none of this is known.
std::string storageRefusal(const BranchTable& table);
// The columns the run copies, codprod last, that are not among `present`
// (compared as the server compares column names).
std::vector<std::string> columnsMissingFrom(const std::vector<std::string>& present);
// "não tem a coluna peso", "não tem as colunas a, b e c", "não tem 92 das
// colunas que a cópia grava: …"; empty for none.
std::string lackingText(const std::vector<std::string>& lacks);
// What to do about a table that is missing or lacks columns: make it as the
// centre's, and how to see that; empty for any other refusal.
std::string tableFix(const BranchTable& table);
// The text columns of `table` (in the current database) that it keeps in
// utf8mb4, as an expression of one value (each name followed by a NUL), and
// their marking in `declared` (storedUtf8mb4) from that value; names compare
// without regard to case.
std::string utf8mb4ColumnsSql(std::string_view table);
void markUtf8mb4(std::vector<db::Column>& declared, std::string_view columns);

// Reads it on the open branch connection. A table that cannot be read leaves
// `key` empty: unless it is missing or lacks columns (storageRefusal says
// so), the statements then fail where they would. Throws db::Error
// only when the connection is lost. With `lock`, the table's lock is asked
// for in the same round trip (db::takeWriterLock), and how that went is
// left there; nothing there when the table could not be read.
BranchTable readBranchTable(db::Connection& branch, std::optional<db::WriterLock>* lock = nullptr);

// Whether the run compares `table` and writes its products in batches, the
// comparison saying what each needs, rather than product by product, each
// written whatever the branch holds: its codprod an integer column, every
// copied column there, an engine that undoes a failed batch. The run, the
// early hashing and the preview all ask this (and the central rows must be
// readable as values: CentralReader::prepare).
bool writtenInBatches(const BranchTable& table);
// Whether its writes go at READ COMMITTED, as its sessions open: not where
// it logs statements (statementLog), as InnoDB writes only at REPEATABLE
// READ there. The one decision for the plan and the lanes.
inline bool writesReadCommitted(const BranchTable& table) { return !table.statementLog; }

// The server an open branch connection reaches, as BranchTable's `server`
// and `started` name it; one round trip. Throws db::Error.
struct ServerIdentity {
  std::string server;
  std::optional<std::int64_t> started;
};
ServerIdentity readServerIdentity(db::Connection& branch);
// Whether `then` and `now` are one server's one run: the same server, and
// a start within a second of each other (uptime is counted in seconds).
// Unknown parts count as the same.
bool sameServer(const ServerIdentity& then, const ServerIdentity& now);
bool sameStart(const ServerIdentity& then, const ServerIdentity& now);

// Why `key`, a plain number, cannot be written into the branch's codprod
// exactly (naming the column's type); empty when it can or is not known.
std::string keyRefusal(std::string_view key, const BranchTable& branch);

}  // namespace replication
