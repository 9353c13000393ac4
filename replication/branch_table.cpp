#include "replication/branch_table.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "db/printable.h"
#include "db/query.h"
#include "replication/columns.h"
#include "replication/stored_form.h"

namespace replication {

namespace {

// Column names, as the server compares them.
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Where the server is, as any user may ask it of MySQL or MariaDB.
constexpr std::string_view kServerSql = "concat_ws(':',@@hostname,@@port,@@datadir)";
// Whether it logs statements as text (see BranchTable::statementLog).
constexpr std::string_view kStatementLogSql = "(@@log_bin = 1 and @@binlog_format = 'STATEMENT')";
// When it started, from its uptime.
constexpr std::string_view kStartedSql =
    "(select unix_timestamp() - cast(variable_value as signed) from information_schema.global_status "
    "where variable_name = 'UPTIME')";

std::optional<std::int64_t> startedOf(const db::Field& f) {
  if (f.IsNull()) return std::nullopt;
  const std::string text(f.raw());
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return std::nullopt;
  return v;
}

// The branch table's kind, engine and whether the engine has transactions:
// "BASE TABLE,InnoDB,YES"; a view has no engine.
constexpr std::string_view kStorageSql =
    "(select concat_ws(',', t.table_type, coalesce(t.engine, ''), coalesce(e.transactions, '')) "
    "from information_schema.tables t left join information_schema.engines e on e.engine = t.engine "
    "where t.table_schema = database() and t.table_name = 'cadprod')";

// Engines whose tables do not keep the rows written to them: on another
// server (FEDERATED, CONNECT, SPIDER), in the tables they merge, or nowhere.
struct ForeignEngine {
  std::string_view name, why;
};
constexpr ForeignEngine kForeignEngines[] = {
    {"FEDERATED", "guarda as linhas em outro servidor"}, {"CONNECT", "guarda as linhas fora do servidor da filial"},
    {"SPIDER", "guarda as linhas em outros servidores"}, {"MRG_MyISAM", "guarda as linhas nas tabelas que junta"},
    {"BLACKHOLE", "descarta as linhas que recebe"},
};

// The server's errors for a table, and a column, that are not there.
constexpr unsigned kNoSuchTable = 1146;
constexpr unsigned kNoSuchColumn = 1054;

// The columns the run writes, codprod last, that the branch table lacks:
// asked only once selecting them failed, so a table that has them all
// costs no further round trip. Empty when the server lists none of its
// columns (a user who may not see them).
std::vector<std::string> missingColumns(db::Query& q) {
  q.SQL.setText(
      "select column_name from information_schema.columns where table_schema = database() and table_name = '" +
      std::string(kBranchTable) + "'");
  q.Open();
  std::vector<std::string> present;
  for (; !q.Eof(); q.Next()) present.emplace_back(q.Fields(0).raw());
  if (present.empty()) return {};
  return columnsMissingFrom(present);
}

// Why a table that is there keeps no rows of its own; empty when it does or
// when that is unknown.
std::string kindRefusal(const BranchTable& t) {
  if (t.kind.empty()) return {};
  if (t.kind == "VIEW") return "é uma visão (VIEW), não uma tabela que guarda as próprias linhas";
  // A system-versioned table keeps its rows, and their history besides.
  if (t.kind != "BASE TABLE" && t.kind != "SYSTEM VERSIONED")
    return "é do tipo " + t.kind + ", não uma tabela que guarda as próprias linhas";
  for (const ForeignEngine& f : kForeignEngines)
    if (sameName(t.engine, f.name)) return "usa o motor " + t.engine + ", que " + std::string(f.why);
  return {};
}

// "a, b e c".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " e " : ", ") + db::printable(names[i]);
  return out;
}

}  // namespace

std::string utf8mb4ColumnsSql(std::string_view table) {
  // Each name ends in a NUL, which no name holds: a list cut at
  // group_concat_max_len loses its last name whole, never makes it another.
  return "(select group_concat(column_name, 0x00 separator '') from information_schema.columns "
         "where table_schema = database() and table_name = '" +
         std::string(table) + "' and character_set_name = 'utf8mb4')";
}

void markUtf8mb4(std::vector<db::Column>& declared, std::string_view columns) {
  for (std::size_t at = 0, end; (end = columns.find('\0', at)) != std::string_view::npos; at = end + 1) {
    const std::string_view name = columns.substr(at, end - at);
    for (db::Column& c : declared)
      if (c.isText() && c.charsetnr != 63 && sameName(c.name, name)) c.storedUtf8mb4 = true;
  }
}

BranchTable readBranchTable(db::Connection& branch, std::optional<db::WriterLock>* lock) {
  BranchTable t;
  db::Query q(branch);
  // One round trip for all five, and the lock: the outer join gives a row,
  // and the key's declaration with it (joined "on false", MariaDB reads the
  // whole table).
  std::string utf8mb4;
  const db::WriterLockQuestion asked = db::askWriterLock(kBranchTable);
  try {
    q.SQL.setText("select @@max_allowed_packet, " + std::string(kServerSql) + ", k.codprod, " +
                  utf8mb4ColumnsSql("cadprod") + ", " + std::string(kStorageSql) +
                  (lock ? ", " + asked.columns : std::string()) + ", " + std::string(kStartedSql) + ", " +
                  std::string(kStatementLogSql) + " from (select 1) one " +
                  (lock ? "join " + asked.source + " " : std::string()) +
                  "left join (select codprod from cadprod limit 0) k on true");
    q.Open();
    t.key = q.column(2);
    utf8mb4 = q.Fields(3).raw();
    if (lock) {
      std::vector<std::optional<std::string>> values;
      for (int i = 5; i < 5 + asked.count; ++i)
        values.push_back(q.Eof() || q.Fields(i).IsNull() ? std::nullopt
                                                         : std::optional<std::string>(q.Fields(i).raw()));
      *lock = db::writerLockAnswered(branch, values);
    }
    if (!q.Eof()) {
      const int at = 5 + (lock ? asked.count : 0);
      t.started = startedOf(q.Fields(at));
      t.statementLog = !q.Fields(at + 1).IsNull() && q.Fields(at + 1).raw() == "1";
    }
    if (!q.Eof() && !q.Fields(4).IsNull()) {
      const std::string storage(q.Fields(4).raw());
      const auto first = storage.find(','), second = storage.find(',', first + 1);
      if (second != std::string::npos) {
        t.kind = storage.substr(0, first);
        t.engine = storage.substr(first + 1, second - first - 1);
        t.transactional = storage.substr(second + 1) != "NO";
      }
    }
  } catch (const db::Error& e) {
    if (e.connectionLost()) throw;
    q.SQL.setText("select @@max_allowed_packet, " + std::string(kServerSql) + ", database(), " +
                  std::string(kStartedSql));
    q.Open();
    if (!q.Eof() && !q.Fields(2).IsNull()) t.database = q.Fields(2).raw();
    if (!q.Eof()) t.started = startedOf(q.Fields(3));
  }
  if (!q.Eof()) {
    t.maxPacket = std::strtoull(std::string(q.Fields(0).raw()).c_str(), nullptr, 10);
    if (!q.Fields(1).IsNull()) t.server = q.Fields(1).raw();
  }
  try {
    q.SQL.setText("select " + columnList() + " from cadprod where 1=0");
    q.Open();
    if (q.FieldCount() == kColumnCount + 1)
      for (int i = 0; i <= kColumnCount; ++i) t.declared.push_back(q.column(i));
    markUtf8mb4(t.declared, utf8mb4);
  } catch (const db::Error& e) {
    if (e.connectionLost()) throw;
    // Refused at the start, rather than at the first product.
    if (e.code() == kNoSuchTable) t.missing = true;
    if (e.code() == kNoSuchColumn) {
      try {
        t.missingColumns = missingColumns(q);
      } catch (const db::Error& again) {
        if (again.connectionLost()) throw;
      }
    }
  }
  return t;
}

std::vector<std::string> columnsMissingFrom(const std::vector<std::string>& present) {
  std::vector<std::string> missing;
  const auto check = [&](std::string_view name) {
    if (std::none_of(present.begin(), present.end(), [&](const std::string& p) { return sameName(p, name); }))
      missing.emplace_back(name);
  };
  for (const CopiedColumn& c : kColumns) check(c.name);
  check("codprod");
  return missing;
}

std::string lackingText(const std::vector<std::string>& lacks) {
  // Five named at most: a table of another system lacks dozens.
  constexpr std::size_t kNamed = 5;
  if (lacks.size() == 1) return "não tem a coluna " + db::printable(lacks[0]);
  if (lacks.size() > 1 && lacks.size() <= kNamed) return "não tem as colunas " + listed(lacks);
  if (lacks.size() > kNamed) {
    std::vector<std::string> named(lacks.begin(), lacks.begin() + kNamed);
    named.push_back("mais " + std::to_string(lacks.size() - kNamed));
    return "não tem " + std::to_string(lacks.size()) + " das colunas que a cópia grava: " + listed(named);
  }
  return {};
}

std::string storageRefusal(const BranchTable& t) {
  if (t.missing)
    return t.database.empty() ? std::string("não existe") : "não existe no banco " + db::printable(t.database);
  if (std::string why = kindRefusal(t); !why.empty()) return why;
  return lackingText(t.missingColumns);
}

std::string tableFix(const BranchTable& t) {
  const std::string shows = "o comando SHOW CREATE TABLE " + std::string(kBranchTable) +
                            ", rodado na Central, mostra a definição";
  if (t.missing) return "crie-a como a da Central (" + shows + "), ou confira database no grupo da filial";
  if (kindRefusal(t).empty() && !t.missingColumns.empty())
    return "acrescente as colunas como as da Central (" + shows + " de cada uma)";
  return {};
}

bool writtenInBatches(const BranchTable& table) {
  return table.transactional && !table.declared.empty() && batchableKey(table.declared.back());
}

ServerIdentity readServerIdentity(db::Connection& branch) {
  db::Query q(branch);
  q.SQL.setText("select " + std::string(kServerSql) + ", " + std::string(kStartedSql));
  q.Open();
  ServerIdentity id;
  if (q.Eof()) return id;
  if (!q.Fields(0).IsNull()) id.server = q.Fields(0).raw();
  id.started = startedOf(q.Fields(1));
  return id;
}

bool sameServer(const ServerIdentity& then, const ServerIdentity& now) {
  return then.server.empty() || now.server.empty() || then.server == now.server;
}

bool sameStart(const ServerIdentity& then, const ServerIdentity& now) {
  if (!then.started || !now.started) return true;
  const std::int64_t d = *then.started - *now.started;
  return d <= 1 && d >= -1;
}

std::string keyRefusal(std::string_view key, const BranchTable& branch) {
  if (!branch.key) return {};
  const std::string why = branch.key->refusesNumber(key);
  if (why.empty()) return {};
  return "não cabe exatamente na coluna codprod da filial (" + branch.key->typeName() + "): " + why;
}

}  // namespace replication
