// Query: statement text and markers, opening a result into memory, walking it,
// and executing a statement with bound values.
#include "db/query.h"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "db/check.h"
#include "db/messages.h"
#include "db/names.h"

namespace db {

using detail::check;
using detail::lowerName;

namespace {

struct FreeResult {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
}  // namespace

// Named, not anonymous: Prepared's field has its type.
namespace detail {
struct CloseStmt {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
}  // namespace detail

struct Query::Prepared {
  std::unique_ptr<MYSQL_STMT, detail::CloseStmt> stmt;
  unsigned generation = 0;
};

// ---- Lines ----

void Lines::Clear() {
  lines_.clear();
  owner_->textChanged();
}

void Lines::Add(std::string_view line) {
  lines_.emplace_back(line);
  owner_->lineAdded();
}

void Lines::setText(std::string_view text) {
  lines_.assign(1, std::string(text));
  owner_->textChanged();
}

std::string Lines::Text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += "\r\n";
    out += lines_[i];
  }
  return out;
}

// ---- Param ----

void Param::AsFloat(double value) {
  kind_ = Kind::Float;
  float_ = value;
}
void Param::AsString(std::string value) {
  kind_ = Kind::String;
  string_ = std::move(value);
}
void Param::AsDateTime(double value) {
  kind_ = Kind::DateTime;
  float_ = value;
}
void Param::AsLargeInt(std::int64_t value) {
  kind_ = Kind::Integer;
  int_ = value;
}
void Param::Clear() { kind_ = Kind::Null; }

// ---- Query ----

Query::Query(Connection& connection) : SQL(this), connection_(connection) {}
Query::~Query() = default;

void Query::addMarker(std::string_view name, std::unordered_map<std::string, std::unique_ptr<Param>>* previous) {
  auto [it, added] = paramIndex_.emplace(lowerName(name), ParamCount());
  if (added) {
    std::unique_ptr<Param> param;
    if (previous) {
      const auto old = previous->find(it->first);
      if (old != previous->end()) param = std::move(old->second);
    }
    if (!param) param.reset(new Param(std::string(name)));
    params_.push_back(std::move(param));
  }
  placeholderParams_.push_back(it->second);
}

void Query::textChanged() {
  Close();
  prepared_.reset();
  // Keep the value bound to a marker that survives the change.
  std::unordered_map<std::string, std::unique_ptr<Param>> previous;
  for (auto& p : params_) previous.emplace(lowerName(p->name_), std::move(p));
  params_.clear();
  paramIndex_.clear();
  placeholderParams_.clear();
  const std::string text = SQL.Text();
  for (std::string_view name : serverText_.assign(text)) addMarker(name, &previous);
}

void Query::lineAdded() {
  // Appending a line after text that ends outside quotes and comments keeps
  // every earlier marker: scan the new line only.
  if (serverText_.open() || SQL.lines_.size() < 2) {
    textChanged();
    return;
  }
  Close();
  prepared_.reset();
  const std::string line = "\r\n" + SQL.lines_.back();
  for (std::string_view name : serverText_.append(line)) addMarker(name, nullptr);
}

void Query::checkOpen(const char* what) const {
  if (!result_) throw Error(std::string(what) + ": " + std::string(msg::kQueryNotOpen));
}

Param& Query::ParamByName(std::string_view name) {
  const auto it = paramIndex_.find(lowerName(name));
  if (it != paramIndex_.end()) return *params_[static_cast<std::size_t>(it->second)];
  throw Error(msg::paramNotFound(name));
}

Param& Query::Params(int index) {
  if (index < 0 || index >= ParamCount()) throw Error(std::string(msg::kParamIndexOutOfRange));
  return *params_[static_cast<std::size_t>(index)];
}

// A select with values: the library's own escaping, no hand-made quoting.
std::string Query::textWithValues() const {
  MYSQL* m = connection_.handle();
  const std::string& server = serverText_.text();
  const std::vector<std::size_t>& at = serverText_.placeholders();
  std::string text;
  std::size_t done = 0;
  for (std::size_t k = 0; k < at.size(); ++k) {
    text.append(server, done, at[k] - done);
    done = at[k] + 1;
    const Param& v = *params_[static_cast<std::size_t>(placeholderParams_[k])];
    switch (v.kind()) {
      case Param::Kind::Null: text += "NULL"; break;
      case Param::Kind::Integer: text += std::to_string(v.intValue()); break;
      case Param::Kind::Float: {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.floatValue());
        std::string lit(buf, r.ptr);
        if (lit.find_first_of("en") == std::string::npos) lit += "e0";
        text += lit;
        break;
      }
      case Param::Kind::String:
      case Param::Kind::DateTime: {
        const std::string s =
            v.kind() == Param::Kind::String ? v.stringValue() : formatDateTime(decodeDateTime(v.floatValue()));
        std::string esc(s.size() * 2 + 1, '\0');
        const unsigned long n = mysql_real_escape_string(m, esc.data(), s.data(), s.size());
        check(n == static_cast<unsigned long>(-1), m, connection_.label());
        esc.resize(n);
        text += '\'' + esc + '\'';
        break;
      }
    }
  }
  text.append(server, done, std::string::npos);
  return text;
}

namespace {

std::vector<Column> columnsOf(const MYSQL_FIELD* fields, unsigned n) {
  std::vector<Column> columns(n);
  for (unsigned i = 0; i < n; ++i) {
    Column& c = columns[i];
    c.name.assign(fields[i].name, fields[i].name_length);
    c.type = fields[i].type;
    c.decimals = fields[i].decimals;
    c.length = static_cast<unsigned>(fields[i].length);
    c.charsetnr = fields[i].charsetnr;
    c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    c.notNull = (fields[i].flags & NOT_NULL_FLAG) != 0;
  }
  return columns;
}

}  // namespace

void Query::Open() {
  Close();
  if (binaryRows_ && placeholderParams_.empty()) {
    openBinary();
    return;
  }
  MYSQL* m = connection_.handle();
  const std::string& label = connection_.label();
  const std::string text = placeholderParams_.empty() ? SQL.Text() : textWithValues();

  check(mysql_real_query(m, text.data(), text.size()) != 0, m, label);
  std::unique_ptr<MYSQL_RES, FreeResult> res(mysql_use_result(m));
  if (!res) {
    if (mysql_field_count(m) == 0) throw Error(label + ": " + std::string(msg::kNoResult));
    throw detail::lastError(m, label);
  }
  auto r = std::make_unique<RowStore>(columnsOf(mysql_fetch_fields(res.get()), mysql_num_fields(res.get())));
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    r->append(row, mysql_fetch_lengths(res.get()));
    if (fetchProgress_ && r->size() % 256 == 0) fetchProgress_();
  }
  // A null row is also how the fetch reports a connection lost midway.
  check(mysql_errno(m) != 0, m, label);
  r->rewind();
  result_ = std::move(r);
}

namespace {

// How openBinary takes a column of the binary protocol's row. A double's 8
// bytes and a string's bytes are taken where the library holds the row, and
// an integer is written here; the library converts the rest to text, as it
// would for the text protocol (dates, times, FLOAT, BIT, YEAR, ZEROFILL).
enum class Wire : std::uint8_t { Double, Bytes, Integer, Library };

struct BinaryRow {
  std::vector<Wire> wire;
  std::vector<std::uint8_t> width;  // of a fixed-size value on the wire; 0: length-prefixed
  std::vector<bool> isUnsigned;
  std::vector<const char*> values;  // this row's, for RowStore::append
  std::vector<unsigned long> lengths;
  std::vector<unsigned char*> at;  // where the value starts on the wire; null for NULL
};

Wire wireOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_DOUBLE: return Wire::Double;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: return f.flags & ZEROFILL_FLAG ? Wire::Library : Wire::Integer;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON: return Wire::Bytes;
    default: return Wire::Library;
  }
}

std::uint8_t widthOf(int type) {
  switch (type) {
    case MYSQL_TYPE_TINY: return 1;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR: return 2;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_FLOAT: return 4;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_DOUBLE: return 8;
    default: return 0;
  }
}

// A length-prefixed value's length, the prefix stepped over.
std::uint64_t lengthPrefix(unsigned char*& p) {
  const unsigned first = *p++;
  int bytes = first < 251 ? 0 : first == 252 ? 2 : first == 253 ? 3 : 8;
  if (bytes == 0) return first;
  std::uint64_t n = 0;
  for (int i = 0; i < bytes; ++i) n |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  p += bytes;
  return n;
}

// Called by the library for each column of a fetched row, `row` null for a
// NULL; steps `row` over the value.
void onColumn(void* data, unsigned column, unsigned char** row) {
  BinaryRow& r = *static_cast<BinaryRow*>(data);
  if (!row) {
    r.values[column] = nullptr;
    r.lengths[column] = 0;
    r.at[column] = nullptr;
    return;
  }
  unsigned char* p = *row;
  r.at[column] = p;
  if (const unsigned w = r.width[column]) {
    r.values[column] = reinterpret_cast<const char*>(p);
    r.lengths[column] = w;
    *row = p + w;
    return;
  }
  const std::uint64_t n = lengthPrefix(p);
  r.values[column] = reinterpret_cast<const char*>(p);
  r.lengths[column] = static_cast<unsigned long>(n);
  *row = p + n;
}

// An integer on the wire (little endian, `width` bytes) as the text protocol
// writes it, into `out`; its length.
unsigned long integerText(const unsigned char* p, unsigned width, bool isUnsigned, char* out) {
  std::uint64_t u = 0;
  for (unsigned i = 0; i < width; ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  std::to_chars_result r;
  if (isUnsigned || width == 8) {
    r = isUnsigned ? std::to_chars(out, out + 24, u) : std::to_chars(out, out + 24, static_cast<std::int64_t>(u));
  } else {
    const unsigned shift = 64 - 8 * width;  // sign-extended
    r = std::to_chars(out, out + 24, static_cast<std::int64_t>(u << shift) >> shift);
  }
  return static_cast<unsigned long>(r.ptr - out);
}

}  // namespace

// The binary protocol: the server sends a DOUBLE's 8 bytes, kept as they
// are; every other column is kept as the text protocol would give it. The
// values are read where the library holds the row: binding every column to
// a buffer of its own cost a copy and a conversion more per value.
void Query::openBinary() {
  MYSQL* m = connection_.handle();
  const std::string& label = connection_.label();
  std::unique_ptr<MYSQL_STMT, detail::CloseStmt> stmt(mysql_stmt_init(m));
  check(!stmt, m, label);
  MYSQL_STMT* s = stmt.get();
  const std::string& text = serverText_.text();
  check(mysql_stmt_prepare(s, text.data(), text.size()) != 0, s, label);
  BinaryRow row;
  check(mysql_stmt_attr_set(s, STMT_ATTR_CB_USER_DATA, &row) != 0, s, label);
  check(mysql_stmt_attr_set(s, STMT_ATTR_CB_RESULT, reinterpret_cast<const void*>(&onColumn)) != 0, s, label);
  check(mysql_stmt_execute(s) != 0, s, label);
  std::unique_ptr<MYSQL_RES, FreeResult> meta(mysql_stmt_result_metadata(s));
  if (!meta) {
    if (mysql_stmt_field_count(s) == 0) throw Error(label + ": " + std::string(msg::kNoResult));
    throw detail::lastError(s, label);
  }
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<Column> columns = columnsOf(fields, n);
  row.wire.resize(n);
  row.width.resize(n);
  row.isUnsigned.resize(n);
  row.values.resize(n);
  row.lengths.resize(n);
  row.at.resize(n);
  // Text of the columns converted here or by the library, row by row.
  std::vector<std::vector<char>> buffers(n);
  for (unsigned i = 0; i < n; ++i) {
    row.wire[i] = wireOf(fields[i]);
    row.width[i] = widthOf(fields[i].type);
    row.isUnsigned[i] = columns[i].isUnsigned;
    columns[i].binary = row.wire[i] == Wire::Double;
    if (row.wire[i] == Wire::Integer) buffers[i].resize(24);
    if (row.wire[i] == Wire::Library) buffers[i].resize(64);
  }
  auto r = std::make_unique<RowStore>(std::move(columns));
  for (;;) {
    const int got = mysql_stmt_fetch(s);
    if (got == MYSQL_NO_DATA) break;
    // A link lost midway is reported on the connection, not the statement.
    if (got == 1) throw mysql_stmt_errno(s) ? detail::lastError(s, label) : detail::lastError(m, label);
    for (unsigned i = 0; i < n; ++i) {
      if (!row.values[i] || row.wire[i] == Wire::Double || row.wire[i] == Wire::Bytes) continue;
      char* out = buffers[i].data();
      if (row.wire[i] == Wire::Integer) {
        row.lengths[i] = integerText(row.at[i], row.width[i], row.isUnsigned[i], out);
        row.values[i] = out;
        continue;
      }
      for (;;) {
        // A bind of its own each time: the library keeps pointers into it.
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = buffers[i].data();
        b.buffer_length = buffers[i].size();
        check(mysql_stmt_fetch_column(s, &b, i, 0) != 0, s, label);
        const unsigned long length = *b.length;
        if (length < buffers[i].size()) {
          row.values[i] = buffers[i].data();
          row.lengths[i] = length;
          break;
        }
        buffers[i].resize(length + 1);
      }
    }
    r->append(row.values.data(), row.lengths.data());
    if (fetchProgress_ && r->size() % 256 == 0) fetchProgress_();
  }
  r->rewind();
  result_ = std::move(r);
}

void Query::OpenSharing(const Query& source) {
  source.checkOpen("OpenSharing");
  result_ = RowStore::sharing(*source.result_);
}

void Query::Close() { result_.reset(); }
bool Query::Active() const { return result_ != nullptr; }

void Query::Next() {
  checkOpen("Next");
  result_->next();
}

bool Query::Eof() const { return !result_ || result_->eof(); }

int Query::RecNo() const {
  if (!result_ || result_->size() == 0) return 0;
  return result_->current() + 1;
}

void Query::SetRecNo(int recNo) {
  checkOpen("RecNo");
  if (recNo < 1 || recNo > RecordCount()) throw Error(msg::recordOutOfRange(recNo));
  result_->moveTo(recNo - 1);
}

int Query::RecordCount() const { return result_ ? result_->size() : 0; }

std::string_view Query::rowBytes() const {
  checkOpen("rowBytes");
  return result_->raw();
}

void Query::rowValues(std::vector<std::string_view>& out) const {
  checkOpen("rowValues");
  if (result_->size() == 0) throw Error(std::string(msg::kNoCurrentRow));
  result_->values(out);
}

const std::vector<Column>& Query::columns() const {
  checkOpen("columns");
  return result_->columns();
}

int Query::FieldCount() const { return result_ ? static_cast<int>(result_->columns().size()) : 0; }

int Query::FieldIndex(std::string_view name) const {
  checkOpen("FieldByName");
  return result_->columnIndex(name);
}

Field Query::FieldByName(std::string_view name) const {
  const int i = FieldIndex(name);
  if (i < 0) throw Error(msg::fieldNotFound(name));
  if (result_->size() == 0) throw Error("campo '" + std::string(name) + "': " + std::string(msg::kNoCurrentRow));
  return Field(result_.get(), i);
}

Field Query::Fields(int index) const {
  checkOpen("Fields");
  if (index < 0 || index >= FieldCount()) throw Error(std::string(msg::kFieldIndexOutOfRange));
  if (result_->size() == 0) throw Error(std::string(msg::kNoCurrentRow));
  return Field(result_.get(), index);
}

const Column& Query::column(int index) const {
  checkOpen("column");
  return result_->columns().at(static_cast<std::size_t>(index));
}

MYSQL_STMT* Query::prepare() {
  Close();
  MYSQL* m = connection_.handle();
  const std::string& label = connection_.label();
  if (!prepared_ || prepared_->generation != connection_.generation()) {
    auto p = std::make_unique<Prepared>();
    p->stmt.reset(mysql_stmt_init(m));
    check(!p->stmt, m, label);
    const std::string& text = serverText_.text();
    check(mysql_stmt_prepare(p->stmt.get(), text.data(), text.size()) != 0, p->stmt.get(), label);
    p->generation = connection_.generation();
    prepared_ = std::move(p);
  }
  return prepared_->stmt.get();
}

void Query::dropPrepared() { prepared_.reset(); }

void Query::ExecSQL() {
  const std::string& label = connection_.label();
  MYSQL_STMT* stmt = prepare();
  const std::size_t n = placeholderParams_.size();
  std::vector<MYSQL_BIND> binds(n);
  std::vector<MYSQL_TIME> times(n);
  std::vector<unsigned long> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    Param& v = *params_[static_cast<std::size_t>(placeholderParams_[i])];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (v.kind_) {
      case Param::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Param::Kind::Float:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &v.float_;
        break;
      case Param::Kind::Integer:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &v.int_;
        break;
      case Param::Kind::String:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.string_.data();
        lengths[i] = v.string_.size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
      case Param::Kind::DateTime:
        toMysqlTime(v.float_, &times[i]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  try {
    check(n && mysql_stmt_bind_param(stmt, binds.data()), stmt, label);
    check(mysql_stmt_execute(stmt) != 0, stmt, label);
    rowsAffected_ = mysql_stmt_affected_rows(stmt);
    if (mysql_stmt_field_count(stmt) > 0) {
      // Rows nobody reads would block the next statement on the connection.
      check(mysql_stmt_store_result(stmt) != 0, stmt, label);
      check(mysql_stmt_free_result(stmt), stmt, label);
    }
  } catch (const Error& e) {
    // A statement prepared on a lost connection is gone with it.
    if (e.connectionLost()) dropPrepared();
    throw;
  }
}

std::vector<std::optional<std::string>> firstRow(Connection& c, const std::string& sql) {
  Query q(c);
  q.SQL.setText(sql);
  q.Open();
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < q.FieldCount(); ++i) {
    if (q.Eof() || q.Fields(i).IsNull())
      out.emplace_back();
    else
      out.emplace_back(std::string(q.Fields(i).raw()));
  }
  return out;
}

}  // namespace db
