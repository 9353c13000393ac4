// Query::ExecSQLArray: one statement for many rows of values in one round trip
// (MariaDB's array binding).
#include <mysql.h>

#include <cstring>

#include "db/check.h"
#include "db/messages.h"
#include "db/query.h"

namespace db {

using detail::check;

namespace {

// One marker's values, one element per row, as the library takes them.
class ColumnValues {
 public:
  explicit ColumnValues(std::size_t rows) : rows_(rows), indicators_(rows, STMT_INDICATOR_NONE) {}

  // Row `r`'s value; every row not NULL must bind the same kind.
  void set(std::size_t r, const Param& v, const std::string& label) {
    if (v.kind() == Param::Kind::Null) {
      indicators_[r] = STMT_INDICATOR_NULL;
      return;
    }
    if (kind_ == Param::Kind::Null)
      start(v.kind());
    else if (kind_ != v.kind())
      throw Error(label + ": " + msg::markerChangesKind(v.Name()));
    switch (kind_) {
      case Param::Kind::Float: floats_[r] = v.floatValue(); break;
      case Param::Kind::Integer: ints_[r] = static_cast<long long>(v.intValue()); break;
      case Param::Kind::DateTime: toMysqlTime(v.floatValue(), &times_[r]); break;
      case Param::Kind::String:
        strings_[r] = v.stringValue();
        lengths_[r] = v.stringValue().size();
        break;
      case Param::Kind::Null: break;
    }
  }

  // The binding of them all; valid while this lives.
  MYSQL_BIND bind() {
    MYSQL_BIND b;
    std::memset(&b, 0, sizeof b);
    b.u.indicator = indicators_.data();
    switch (kind_) {
      case Param::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Param::Kind::Float:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = floats_.data();
        break;
      case Param::Kind::Integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = ints_.data();
        break;
      case Param::Kind::DateTime:
        // Variable-size types travel as arrays of pointers.
        pointers_.resize(rows_);
        for (std::size_t r = 0; r < rows_; ++r) pointers_[r] = reinterpret_cast<const char*>(&times_[r]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = pointers_.data();
        break;
      case Param::Kind::String:
        pointers_.resize(rows_);
        for (std::size_t r = 0; r < rows_; ++r) pointers_[r] = strings_[r].data();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = pointers_.data();
        b.length = lengths_.data();
        break;
    }
    return b;
  }

 private:
  void start(Param::Kind kind) {
    kind_ = kind;
    switch (kind) {
      case Param::Kind::Float: floats_.resize(rows_); break;
      case Param::Kind::Integer: ints_.resize(rows_); break;
      case Param::Kind::DateTime: times_.resize(rows_); break;
      case Param::Kind::String:
        strings_.resize(rows_);
        lengths_.resize(rows_);
        break;
      case Param::Kind::Null: break;
    }
  }

  std::size_t rows_;
  Param::Kind kind_ = Param::Kind::Null;
  std::vector<double> floats_;
  std::vector<long long> ints_;
  std::vector<MYSQL_TIME> times_;
  std::vector<std::string> strings_;
  std::vector<const char*> pointers_;
  std::vector<unsigned long> lengths_;
  std::vector<char> indicators_;
};

}  // namespace

void Query::ExecSQLArray(int rows, const std::function<void(int)>& bindRow) {
  if (rows <= 0) return;
  MYSQL_STMT* stmt = prepare();
  const std::string& label = connection_.label();
  const std::size_t n = placeholderParams_.size();
  const auto count = static_cast<std::size_t>(rows);

  std::vector<ColumnValues> cols(n, ColumnValues(count));
  for (std::size_t r = 0; r < count; ++r) {
    bindRow(static_cast<int>(r));
    for (std::size_t i = 0; i < n; ++i)
      cols[i].set(r, *params_[static_cast<std::size_t>(placeholderParams_[i])], label);
  }
  std::vector<MYSQL_BIND> binds;
  binds.reserve(n);
  for (ColumnValues& c : cols) binds.push_back(c.bind());
  try {
    unsigned int size = static_cast<unsigned int>(rows);
    check(mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size), stmt, label);
    check(n && mysql_stmt_bind_param(stmt, binds.data()), stmt, label);
    check(mysql_stmt_execute(stmt) != 0, stmt, label);
    rowsAffected_ = mysql_stmt_affected_rows(stmt);
    // The statement is reused for single rows too.
    size = 0;
    check(mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size), stmt, label);
  } catch (const Error&) {
    // Leaves no array size behind on a reused statement.
    dropPrepared();
    throw;
  }
}

}  // namespace db
