// Reading values of a result as numbers, text and date-times, on the test server.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/error.h"
#include "db/query.h"
#include "testing/test_servers.h"

namespace {

using testing_support::connect;
using testing_support::exec;
using testing_support::rows;

constexpr double kSecondInDays = 1.0 / 86400;

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything that can fail: TearDown runs even after a failed SetUp, and would
    // otherwise set the default '.' instead of the separator that was in force.
    separator_ = db::decimalSeparator();
    c_ = connect("central");
    // TearDown leaves the table behind, so an earlier run's copy has to go before CREATE.
    exec(*c_, "DROP TABLE IF EXISTS t_field");
    exec(*c_,
         "CREATE TABLE t_field (dec3 DECIMAL(10,3) NULL, dec0 DECIMAL(10,0) NULL, "
         "dbl DOUBLE NULL, i INT NULL, bi BIGINT NULL, txt VARCHAR(40) NULL, "
         "dt DATETIME NULL, d DATE NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  }
  void TearDown() override { db::setDecimalSeparator(separator_); }

  // An open query standing on the one row whose `column` holds `literal`.
  std::unique_ptr<db::Query> read(const std::string& column, const std::string& literal) {
    // With the table emptied first, the query below has exactly one row and needs no WHERE or
    // ORDER BY.
    exec(*c_, "DELETE FROM t_field");
    // The literal goes into the statement as SQL, so it may be an expression such as CAST(2 AS
    // DOUBLE) / 3, and text or dates must bring their own quotes. The columns not named stay NULL.
    exec(*c_, "INSERT INTO t_field (" + column + ") VALUES (" + literal + ")");
    auto q = std::make_unique<db::Query>(*c_);
    q->SQL.Add("select " + column + " from t_field");
    q->Open();
    // A Field is only a view of the query's current row, so callers keep this query alive and open
    // while they read from it.
    return q;
  }

  char separator_ = '.';
  std::unique_ptr<db::Connection> c_;
};

TEST_F(FieldTest, NullReadsAsZeroOrEmpty) {
  // An insert without columns gives each one its default, which is NULL for this table.
  exec(*c_, "INSERT INTO t_field () VALUES ()");
  db::Query q(*c_);
  q.SQL.Add("select * from t_field");
  q.Open();
  for (const char* name : {"dec3", "dec0", "dbl", "i", "bi", "txt", "dt", "d"}) {
    const db::Field f = q.FieldByName(name);
    EXPECT_TRUE(f.IsNull()) << name;
    EXPECT_EQ(f.AsFloat(), 0) << name;
    EXPECT_EQ(f.AsString(), "") << name;
    EXPECT_EQ(f.AsDateTime(), 0) << name;
  }
}

TEST_F(FieldTest, AsStringGivesDigitsOrGeneralNumberForm) {
  struct Case {
    const char* column;
    const char* literal;
    char separator;
    const char* want;
  };
  // The cases pin the edges of the number form. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so whole numbers must keep their digits without passing through one.
  // 123456789012345 has 15 digits and stays plain, while 1e15 needs 16 and turns to 1E15; at the
  // small end 0.0001 stays plain and 0.00001 becomes 1E-5. Text comes back untouched: '2.750'
  // keeps its point and its trailing zero under a ',' separator.
  constexpr Case kCases[] = {
      {"dec3", "2.750", ',', "2,75"},
      {"dec3", "2.750", '.', "2.75"},
      {"dec3", "3.000", ',', "3"},
      {"dec3", "-2.750", ',', "-2,75"},
      {"dec3", "0.000", ',', "0"},
      {"dec3", "0.001", ',', "0,001"},
      {"dec0", "12345", ',', "12345"},
      {"i", "42", ',', "42"},
      {"i", "-7", ',', "-7"},
      {"bi", "9007199254740993", ',', "9007199254740993"},
      {"dbl", "0.1", ',', "0,1"},
      {"dbl", "CAST(0.1 AS DOUBLE) + CAST(0.2 AS DOUBLE)", ',', "0,3"},
      {"dbl", "CAST(2 AS DOUBLE) / 3", ',', "0,666666666666667"},
      {"dbl", "123456789.123456789", ',', "123456789,123457"},
      {"dbl", "123456789012345", ',', "123456789012345"},
      {"dbl", "1e15", ',', "1E15"},
      {"dbl", "1e20", ',', "1E20"},
      {"dbl", "-1.5e20", '.', "-1.5E20"},
      {"dbl", "1234567890123456.123", ',', "1,23456789012346E15"},
      {"dbl", "1.23456789012345678e17", ',', "1,23456789012346E17"},
      {"dbl", "0.0001", ',', "0,0001"},
      {"dbl", "0.000442615029219009", ',', "0,000442615029219009"},
      {"dbl", "0.0000442615029219009", ',', "4,42615029219009E-5"},
      {"dbl", "0.00001", ',', "1E-5"},
      {"dbl", "1e-7", ',', "1E-7"},
      {"dbl", "2.5e-7", ',', "2,5E-7"},
      {"txt", "'2.750'", ',', "2.750"},
      {"txt", "''", ',', ""},
  };
  for (const auto& c : kCases) {
    // Set per case because the table mixes both separators; the SQL literal is written with '.'
    // either way.
    db::setDecimalSeparator(c.separator);
    const auto q = read(c.column, c.literal);
    EXPECT_EQ(q->FieldByName(c.column).AsString(), c.want)
        << c.column << " " << c.literal << " '" << c.separator << "'";
  }
}

TEST_F(FieldTest, AsFloatReadsNumbersTextAndDates) {
  struct Case {
    const char* column;
    const char* literal;
    double want;
  };
  // 9007199254740992 is 2^53, which a double holds exactly, unlike the odd neighbour used in the
  // string cases.
  constexpr Case kCases[] = {
      {"dec3", "2.750", 2.75},
      {"dec0", "12345", 12345},
      {"i", "-7", -7},
      {"bi", "9007199254740992", 9007199254740992.0},
      {"dbl", "1e20", 1e20},
      {"dbl", "1e-7", 1e-7},
      {"txt", "'12.5'", 12.5},
      {"txt", "'-3'", -3},
      {"dt", "'2024-03-15 12:00:00'", 45366.5},
  };
  // A ',' separator must not affect reading: the text '12.5' still gives 12.5.
  db::setDecimalSeparator(',');
  for (const auto& c : kCases) {
    const auto q = read(c.column, c.literal);
    EXPECT_DOUBLE_EQ(q->FieldByName(c.column).AsFloat(), c.want) << c.column << " " << c.literal;
  }
}

TEST_F(FieldTest, AsFloatOfTextThatIsNoNumberThrowsNamingTheColumn) {
  // '12abc' starts with a number, so a parser that stops at the first bad character and keeps the
  // 12 would fail here.
  for (const char* literal : {"'abc'", "'12abc'"}) {
    const auto q = read("txt", literal);
    try {
      q->FieldByName("txt").AsFloat();
      // Reached only when AsFloat returned instead of throwing.
      ADD_FAILURE() << literal << ": no error";
    } catch (const db::Error& e) {
      EXPECT_NE(std::string(e.what()).find("txt"), std::string::npos) << e.what();
    }
  }
}

TEST_F(FieldTest, AsDateTimeCountsDaysSince1899) {
  struct Case {
    const char* column;
    const char* literal;
    double want;
  };
  constexpr Case kCases[] = {
      {"dt", "'2024-03-15 12:00:00'", 45366.5},
      {"dt", "'1899-12-30 00:00:00'", 0},
      {"dt", "'1900-01-01 06:00:00'", 2.25},
      {"dt", "'2024-02-29 23:59:59'", 45351 + 86399 * kSecondInDays},
      {"d", "'2024-03-15'", 45366},
  };
  for (const auto& c : kCases) {
    const auto q = read(c.column, c.literal);
    EXPECT_NEAR(q->FieldByName(c.column).AsDateTime(), c.want, 1e-9) << c.literal;
  }
}

TEST_F(FieldTest, ZeroDateReadsAsZero) {
  // Zero dates are written only where the session's sql_mode allows them.
  exec(*c_, "SET SESSION sql_mode = ''");
  const std::pair<const char*, const char*> cases[] = {{"dt", "'0000-00-00 00:00:00'"}, {"d", "'0000-00-00'"}};
  for (const auto& [column, literal] : cases) {
    const auto q = read(column, literal);
    EXPECT_EQ(q->FieldByName(column).AsDateTime(), 0) << literal;
  }
}

TEST_F(FieldTest, BoundDateTimeWritesTheMatchingDatetime) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {45366.5, "2024-03-15 12:00:00"},
      {0, "1899-12-30 00:00:00"},
      {2.25, "1900-01-01 06:00:00"},
      {45366 + (13 * 3600 + 14 * 60 + 15) * kSecondInDays, "2024-03-15 13:14:15"},
      {45351 + 86399 * kSecondInDays, "2024-02-29 23:59:59"},
  };
  db::Query ins(*c_);
  ins.SQL.Add("insert into t_field set dt = :dt");
  for (const auto& c : cases) {
    exec(*c_, "DELETE FROM t_field");
    ins.ParamByName("dt").AsDateTime(c.value);
    ins.ExecSQL();
    EXPECT_EQ(rows(*c_, "select dt from t_field"), std::vector<std::string>{c.want}) << c.value;
    const auto q = read("dt", std::string("'") + c.want + "'");
    EXPECT_NEAR(q->FieldByName("dt").AsDateTime(), c.value, 1e-9) << c.want;
  }
}

}  // namespace

// A row's values are found column by column as they are asked for: any order,
// any cursor, values long enough for a tag of several bytes, NULL and empty
// told apart. No server: the rows are appended as the protocol gives them.
TEST(RowStoreTest, ValuesReadInAnyOrderFromAnyCursor) {
  std::vector<db::Column> columns(4);
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].name = "c" + std::to_string(i);
  // A row stores each value behind a varint of its length + 1; 301 does not fit in one byte, so
  // the tag takes two.
  const std::string longText(300, 'x');
  const std::vector<std::vector<const char*>> table = {
      {"1", nullptr, longText.c_str(), ""},
      {"22", "b", nullptr, longText.c_str()},
      {nullptr, "", "c", "d"},
  };
  db::RowStore store(columns);
  for (const auto& row : table) {
    std::vector<unsigned long> lengths;
    // NULL and "" both get length 0, so only the null pointer tells them apart.
    for (const char* v : row) lengths.push_back(v ? std::strlen(v) : 0);
    store.append(row.data(), lengths.data());
  }
  const auto expectCell = [&](const db::RowStore& s, int row, int column) {
    bool isNull = false;
    const std::string_view got = s.value(column, &isNull);
    const char* want = table[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    EXPECT_EQ(isNull, want == nullptr) << row << "," << column;
    // A string_view must not be built from a null pointer, so an expected NULL is compared as an
    // empty view.
    EXPECT_EQ(got, want ? std::string_view(want) : std::string_view()) << row << "," << column;
  };
  // Made only after the last append, since rows may not be added once they are shared.
  const std::unique_ptr<db::RowStore> other = db::RowStore::sharing(store);
  // Starting at column 3 forces the earlier values to be passed over first, and going back to 0
  // needs them still at hand; 1, 1 reads the same value twice.
  for (const std::vector<int>& order : {std::vector<int>{0, 1, 2, 3}, {3, 0, 2, 1}, {1, 1, 3, 0}, {2, 3, 0, 1}}) {
    for (int row : {2, 0, 1}) {
      store.moveTo(row);
      // The cursors stand on opposite rows, 2 against 0, and meet on row 1. Their reads alternate
      // below, so decoding state kept in common would show up as wrong values.
      other->moveTo(2 - row);
      for (int column : order) {
        expectCell(store, row, column);
        expectCell(*other, 2 - row, column);
      }
    }
  }
}
