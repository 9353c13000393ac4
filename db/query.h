// Statements on a connection: Query with its text (Lines) and bound values
// (Param); opening a result, executing, executing for many rows at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "db/error.h"
#include "db/field.h"
#include "db/markers.h"
#include "db/value_text.h"

struct st_mysql_stmt;

namespace db {

class Query;

// A marker of the statement text and the value bound to it.
class Param {
 public:
  enum class Kind { Null, Float, String, DateTime, Integer };

  const std::string& Name() const { return name_; }
  Kind kind() const { return kind_; }

  void AsFloat(double value);
  void AsString(std::string value);  // empty text stays empty text, not NULL
  void AsDateTime(double value);     // written as a DATETIME
  void AsLargeInt(std::int64_t value);
  void Clear();  // NULL

  double floatValue() const { return float_; }
  std::int64_t intValue() const { return int_; }
  const std::string& stringValue() const { return string_; }

 private:
  friend class Query;
  explicit Param(std::string name) : name_(std::move(name)) {}
  std::string name_;
  Kind kind_ = Kind::Null;
  double float_ = 0;
  std::int64_t int_ = 0;
  std::string string_;
};

// The statement text of a query: a list of lines sent joined with CR LF.
// Every change closes the query and rescans the markers.
class Lines {
 public:
  void Clear();
  void Add(std::string_view line);
  void setText(std::string_view text);  // replaces all lines with one text
  std::string Text() const;             // lines joined with "\r\n"
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int i) const { return lines_[i]; }

 private:
  friend class Query;
  explicit Lines(Query* owner) : owner_(owner) {}
  Query* owner_;
  std::vector<std::string> lines_;
};

// A statement on a connection, with named markers (:name) and, once opened,
// a result held in memory that the query walks row by row.
// Marker and column names match without regard to letter case.
class Query {
 public:
  explicit Query(Connection& connection);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Lines SQL;

  // Executes the text and stands on the first row of the whole result.
  void Open();
  // Called every few hundred rows while Open fetches a large result, so that
  // a window can repaint meanwhile. Empty to stop.
  void setFetchProgress(std::function<void()> progress) { fetchProgress_ = std::move(progress); }
  // Opens on the open `source`'s result without running anything: the same
  // rows, shared (not copied), with a current row of its own on the first.
  // Stays valid when `source` closes. Each query is for one thread at a time.
  void OpenSharing(const Query& source);
  // Open reads by the binary protocol (a statement without markers): a
  // DOUBLE arrives as its 8 bytes, which the server need not write as text
  // nor the client read back, and every Field reads as by the text protocol.
  void setBinaryRows(bool on) { binaryRows_ = on; }
  void Close();  // no-op when closed
  bool Active() const;
  void Next();  // on the last row: Eof becomes true, RecNo stays
  bool Eof() const;
  int RecNo() const;         // 1-based; 0 on an empty result
  void SetRecNo(int recNo);  // moves to that row (1..RecordCount); clears Eof
  int RecordCount() const;
  // The current row's bytes as held (RowStore::raw); the columns' metadata.
  std::string_view rowBytes() const;
  // Every field's value on the current row as held (RowStore::values).
  void rowValues(std::vector<std::string_view>& out) const;
  const std::vector<Column>& columns() const;

  // Executes a statement that returns no rows, as a server-side prepared
  // statement with the bound values. The prepared statement is kept and reused
  // while the text stays the same. Throws db::Error with the server's message.
  void ExecSQL();
  std::uint64_t RowsAffected() const { return rowsAffected_; }

  // Executes the statement once for each of `rows` sets of values in one round
  // trip (MariaDB's array binding; see Connection::supportsArrayBinding).
  // bindRow(r) binds row r's values through Params/ParamByName; every row must
  // bind the same kind to a given marker. Throws db::Error.
  void ExecSQLArray(int rows, const std::function<void(int row)>& bindRow);

  Field FieldByName(std::string_view name) const;  // throws when missing
  int FieldIndex(std::string_view name) const;     // -1 when missing
  Field Fields(int index) const;
  int FieldCount() const;
  const Column& column(int index) const;

  Param& ParamByName(std::string_view name);  // throws when missing
  Param& Params(int index);                   // in order of first appearance
  int ParamCount() const { return static_cast<int>(params_.size()); }

  Connection& connection() const { return connection_; }

 private:
  friend class Lines;
  void textChanged();
  void lineAdded();
  // One occurrence of a marker; a marker of `previous` (the values bound before
  // the text changed) keeps its value.
  void addMarker(std::string_view name, std::unordered_map<std::string, std::unique_ptr<Param>>* previous);
  std::string textWithValues() const;
  void checkOpen(const char* what) const;
  st_mysql_stmt* prepare();  // the statement of the current text, prepared once
  void dropPrepared();
  void openBinary();

  Connection& connection_;
  std::vector<std::unique_ptr<Param>> params_;
  std::unordered_map<std::string, int> paramIndex_;  // lower-case name -> params_ index
  ServerText serverText_;
  std::vector<int> placeholderParams_;  // param index of each placeholder
  std::uint64_t rowsAffected_ = 0;
  std::function<void()> fetchProgress_;
  bool binaryRows_ = false;

  std::unique_ptr<RowStore> result_;
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;
};

// The values of the first row of `sql`'s result as text, NULL as nothing;
// all nothing when there is no row. Throws db::Error.
std::vector<std::optional<std::string>> firstRow(Connection& c, const std::string& sql);

}  // namespace db
