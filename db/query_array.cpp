// Query::ExecSQLArray: one statement for many rows of values in one round trip
// (MariaDB's array binding).
#include <mysql.h>

#include <cstring>

#include "db/check.h"
#include "db/messages.h"
#include "db/query.h"

namespace db {

using detail::check;

void Query::ExecSQLArray(int rows, const std::function<void(int)>& bindRow) {
  if (rows <= 0) return;
  MYSQL_STMT* stmt = prepare();
  const std::string& label = connection_.label();
  const std::size_t n = placeholderParams_.size();
  const auto count = static_cast<std::size_t>(rows);

  // Column-wise arrays: one per marker, one element per row.
  struct ColumnValues {
    Param::Kind kind = Param::Kind::Null;
    std::vector<double> floats;
    std::vector<long long> ints;
    std::vector<MYSQL_TIME> times;
    std::vector<std::string> strings;
    std::vector<const char*> pointers;
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
  };
  std::vector<ColumnValues> cols(n);
  for (ColumnValues& c : cols) c.indicators.assign(count, STMT_INDICATOR_NONE);
  for (std::size_t r = 0; r < count; ++r) {
    bindRow(static_cast<int>(r));
    for (std::size_t i = 0; i < n; ++i) {
      const Param& v = *params_[static_cast<std::size_t>(placeholderParams_[i])];
      ColumnValues& c = cols[i];
      if (v.kind_ == Param::Kind::Null) {
        c.indicators[r] = STMT_INDICATOR_NULL;
        continue;
      }
      if (c.kind == Param::Kind::Null) {
        c.kind = v.kind_;
        switch (c.kind) {
          case Param::Kind::Float: c.floats.resize(count); break;
          case Param::Kind::Integer: c.ints.resize(count); break;
          case Param::Kind::DateTime: c.times.resize(count); break;
          case Param::Kind::String:
            c.strings.resize(count);
            c.lengths.resize(count);
            break;
          case Param::Kind::Null: break;
        }
      } else if (c.kind != v.kind_) {
        throw Error(label + ": " + msg::markerChangesKind(v.name_));
      }
      switch (c.kind) {
        case Param::Kind::Float: c.floats[r] = v.float_; break;
        case Param::Kind::Integer: c.ints[r] = v.int_; break;
        case Param::Kind::DateTime: toMysqlTime(v.float_, &c.times[r]); break;
        case Param::Kind::String:
          c.strings[r] = v.string_;
          c.lengths[r] = v.string_.size();
          break;
        case Param::Kind::Null: break;
      }
    }
  }

  std::vector<MYSQL_BIND> binds(n);
  for (std::size_t i = 0; i < n; ++i) {
    ColumnValues& c = cols[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.u.indicator = c.indicators.data();
    switch (c.kind) {
      case Param::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Param::Kind::Float:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = c.floats.data();
        break;
      case Param::Kind::Integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = c.ints.data();
        break;
      case Param::Kind::DateTime:
        // Variable-size types travel as arrays of pointers.
        c.pointers.resize(count);
        for (std::size_t r = 0; r < count; ++r) c.pointers[r] = reinterpret_cast<const char*>(&c.times[r]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = c.pointers.data();
        break;
      case Param::Kind::String:
        c.pointers.resize(count);
        for (std::size_t r = 0; r < count; ++r) c.pointers[r] = c.strings[r].data();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.pointers.data();
        b.length = c.lengths.data();
        break;
    }
  }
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
