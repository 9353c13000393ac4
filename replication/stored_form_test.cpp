// "Already the same?" on the branch's own column types: a wrong yes leaves a
// branch silently stale, so every yes here is one the server would confirm.
// The cases serve the run's rule (stored_form.h) and the oracle it is tested
// against (testing/branch_holds.h).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "db/printable.h"
#include "db/query.h"
#include "replication/branch_table.h"
#include "replication/row_hash.h"
#include "replication/statement.h"
#include "replication/stored_form.h"
#include "testing/branch_holds.h"
#include "testing/test_servers.h"

namespace replication {
namespace {

using testing_support::branchHolds;

double at(int h, int m, int s, int ms = 0, int year = 2024, int month = 3, int day = 15) {
  return db::encodeDateTime({year, month, day, h, m, s, ms});
}

struct Case {
  const char* type;    // the branch column
  const char* stored;  // SQL literal it holds
  Value value;         // what the run would write
  bool holds;
};

const std::vector<Case> kCases = {
    // Decimals: the stored decimal must be exactly the double's.
    {"DECIMAL(15,2)", "1.25", 1.25, true},
    {"DECIMAL(15,2)", "1.25", 1.2500000001, false},
    {"DECIMAL(15,2)", "1.25", 1.26, false},
    {"DECIMAL(15,2)", "-1.25", -1.25, true},
    {"DECIMAL(15,2)", "-0.50", -0.5, true},
    {"DECIMAL(15,2)", "0", 0.0, true},
    {"DECIMAL(15,2)", "-1.25", 1.25, false},
    {"DECIMAL(20,8)", "0.00000001", 1e-8, true},
    {"DECIMAL(30,10)", "12345678901234.5678901234", 12345678901234.5678901234, false},
    // Integers: only integral doubles, within a double's exact range.
    {"INT", "3", 3.0, true},
    {"INT", "3", 2.5, false},
    {"INT", "-7", -7.0, true},
    {"BIGINT", "9007199254740993", 9007199254740992.0, false},
    // DOUBLE holds a double bit for bit; FLOAT the nearest float.
    {"DOUBLE", "2.75", 2.75, true},
    {"DOUBLE", "0.1e0", 0.1, true},
    {"DOUBLE", "0.30000000000000004e0", 0.3, false},
    {"DOUBLE", "0.30000000000000004e0", 0.30000000000000004, true},
    {"DOUBLE", "4.9e-324", 4.9e-324, true},
    {"DOUBLE", "-2.5e0", -2.5, true},
    {"DOUBLE", "0e0", -0.0, false},
    {"DOUBLE", "1e300", 1e300, true},
    {"FLOAT", "1.5", 1.5, true},
    {"FLOAT", "0.1e0", 0.1, true},
    {"FLOAT", "0.1e0", 0.10000001, false},
    {"FLOAT", "16777216e0", 16777217.0, true},
    {"FLOAT", "1.4e-45", 1.4e-45, true},
    {"FLOAT", "3.4e38", 1e39, false},
    {"FLOAT", "3.4028234663852886e38", 3.4028235e38, false},  // past FLT_MAX: refused, not rounded down
    // Declared decimals: the fraction rounded half to even at them, in
    // doubles, as the server does (1.14 keeps as 1.1400000000000001).
    {"DOUBLE(12,2)", "1.14", 1.14, true},
    {"DOUBLE(12,2)", "1.23", 1.23456, true},
    {"DOUBLE(12,2)", "1.23", 1.235, false},
    {"DOUBLE(12,2)", "1.24", 1.235, true},
    {"DOUBLE(12,2)", "0.12", 0.125, true},
    {"DOUBLE(12,2)", "-1.23", -1.23456, true},
    {"DOUBLE(12,2)", "0", -0.001, true},
    {"DOUBLE(12,4)", "1234.5679", 1234.56789, true},
    {"DOUBLE(12,0)", "2", 2.5, true},
    {"DOUBLE(5,2)", "999.99", 999.994, true},
    {"DOUBLE(5,2)", "999.99", 999.996, false},  // 1000 is out of its range
    {"DOUBLE(12,2)", "275", std::string("275"), true},
    {"FLOAT(8,2)", "1.23", 1.23456, true},
    {"FLOAT(8,2)", "1.23", 1.23, true},
    {"DOUBLE UNSIGNED", "0", -1.0, false},
    // Text byte for byte, whatever the collation or padding says.
    {"VARCHAR(20)", "'abc'", std::string("abc"), true},
    {"VARCHAR(20)", "'abc'", std::string("ABC"), false},
    {"VARCHAR(20)", "''", std::string(), true},
    {"VARCHAR(20)", "'abc'", std::string("abc "), false},
    {"CHAR(5)", "'ab'", std::string("ab"), true},
    {"CHAR(5)", "'ab'", std::string("ab "), false},
    {"VARCHAR(20) CHARACTER SET latin1", "'Açaí'", std::string("Açaí"), true},
    {"VARCHAR(20) CHARACTER SET latin1", "'Açaí'", std::string("Acai"), false},
    {"VARCHAR(20) CHARACTER SET latin1", "'?'", std::string("🧴"), false},
    {"VARCHAR(20) COLLATE utf8mb4_bin", "'Coração'", std::string("Coração"), true},
    {"VARBINARY(10)", "'x1'", std::string("x1"), true},
    {"ENUM('UN','CX')", "'UN'", std::string("un"), false},
    {"ENUM('UN','CX')", "'UN'", std::string("UN"), true},
    // Digits into numeric columns compare as numbers.
    {"INT", "5102", std::string("5102"), true},
    {"INT", "5102", std::string("05102"), true},
    {"INT", "7", std::string("00"), false},
    {"INT", "0", std::string("00"), true},
    {"DECIMAL(12,3)", "275.000", std::string("275"), true},
    {"DECIMAL(12,3)", "275.500", std::string("275"), false},
    {"DOUBLE", "275", std::string("275"), true},
    {"FLOAT", "16777216e0", std::string("16777217"), true},
    {"FLOAT", "0.5e0", std::string("05"), false},
    {"BIGINT", "1234567890123456", std::string("1234567890123456"), false},
    // A number is never assumed to have become text.
    {"VARCHAR(20)", "'1.5'", 1.5, false},
    // Dates: whole seconds only, in the column's own precision.
    {"DATETIME", "'2024-03-15 12:00:00'", DateTime{at(12, 0, 0)}, true},
    {"DATETIME", "'2024-03-15 12:00:01'", DateTime{at(12, 0, 0)}, false},
    {"DATETIME", "'2024-03-15 12:00:00'", DateTime{at(12, 0, 0, 500)}, false},
    {"DATETIME(3)", "'2024-03-15 12:00:00.000'", DateTime{at(12, 0, 0)}, true},
    {"DATETIME(3)", "'2024-03-15 12:00:00.250'", DateTime{at(12, 0, 0, 250)}, false},
    {"DATETIME(6)", "'2024-03-15 12:00:00'", DateTime{at(12, 0, 0)}, true},
    {"DATE", "'2024-03-15'", DateTime{at(0, 0, 0)}, true},
    {"DATE", "'2024-03-15'", DateTime{at(12, 0, 0)}, false},
    {"DATE", "'2024-03-16'", DateTime{at(0, 0, 0)}, false},
    {"DATETIME", "'1899-12-30 00:00:00'", DateTime{0}, true},
    {"TIMESTAMP NULL", "'2024-03-15 12:00:00'", DateTime{at(12, 0, 0)}, false},
    {"VARCHAR(30)", "'2024-03-15 12:00:00'", DateTime{at(12, 0, 0)}, false},
    // NULL never holds a value, not even zero or empty text.
    {"DECIMAL(15,2)", "NULL", 0.0, false},
    {"VARCHAR(20)", "NULL", std::string(), false},
    {"DATETIME", "NULL", DateTime{0}, false},
};

std::string describe(const Case& c) {
  std::string v;
  if (const double* d = std::get_if<double>(&c.value))
    v = std::to_string(*d);
  else if (const std::string* s = std::get_if<std::string>(&c.value))
    v = "'" + *s + "'";
  else
    v = "date " + std::to_string(std::get<DateTime>(c.value).value);
  return std::string(c.type) + " holding " + c.stored + ", writing " + v;
}

// One branch table, a column a case, read back as the run reads branch rows.
struct CasesOnBranch {
  CasesOnBranch() {
    std::string create = "create table compare_cases (", values;
    for (std::size_t i = 0; i < kCases.size(); ++i) {
      create += (i ? ", c" : "c") + std::to_string(i) + " " + kCases[i].type;
      values += (i ? "," : "") + std::string(kCases[i].stored);
    }
    testing_support::exec(*branch, "drop table if exists compare_cases");
    testing_support::exec(*branch, create + ") default charset=utf8mb4");
    testing_support::exec(*branch, "insert into compare_cases values (" + values + ")");
    declared.SQL.Add("select * from compare_cases where 1=0");
    declared.Open();
    std::string select;
    for (int i = 0; i < declared.FieldCount(); ++i)
      select += (i ? "," : "") + readExpression(declared.column(i), declared.column(i).name);
    read.SQL.Add("select " + select + " from compare_cases");
    read.Open();
  }
  const db::Column& column(std::size_t i) const { return declared.column(static_cast<int>(i)); }
  db::Field field(std::size_t i) const { return read.Fields(static_cast<int>(i)); }

  std::unique_ptr<db::Connection> branch = testing_support::connect("juazeiro");
  db::Query declared{*branch}, read{*branch};
};

// The oracle, and the run's own rule, on every case: both decide as the
// table says.
TEST(BranchHolds, DecidesInTheColumnsOwnTerms) {
  const CasesOnBranch cases;
  ASSERT_EQ(cases.read.RecordCount(), 1);
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    EXPECT_EQ(branchHolds(cases.column(i), cases.field(i), kCases[i].value), kCases[i].holds) << describe(kCases[i]);
    const db::Field f = cases.field(i);
    const std::optional<std::string> held = f.IsNull() ? std::nullopt : std::optional<std::string>(f.raw());
    EXPECT_EQ(holdsAlready(cases.column(i), held, kCases[i].value), kCases[i].holds) << describe(kCases[i]);
  }
}

// Which branch keys the batched run takes: integers whose text is the
// number the run writes; YEAR, decimals and text go product by product.
TEST(BatchableKey, OnlyPlainIntegers) {
  auto branch = testing_support::connect("juazeiro");
  testing_support::exec(*branch,
                        "create table chaves (a int, b bigint unsigned, c tinyint, d year, e decimal(6,1), "
                        "f varchar(10), g double)");
  db::Query q(*branch);
  q.SQL.Add("select * from chaves");
  q.Open();
  const std::string want = "abc";
  for (int i = 0; i < q.FieldCount(); ++i)
    EXPECT_EQ(batchableKey(q.column(i)), want.find(q.column(i).name) != std::string::npos) << q.column(i).name;
}

// The checksum's form of each value: where the full-row comparison says the
// branch holds the value, the predicted text is the very text the branch
// gives back; where it says no, no prediction may match. And the branch
// server hashes those texts as the run does.
TEST(StoredText, IsWhatTheBranchGivesBackAndHashesAlike) {
  const CasesOnBranch cases;
  ASSERT_EQ(cases.read.RecordCount(), 1);
  std::vector<db::Column> held;
  std::vector<std::string> names, texts;
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const std::optional<std::string> t = storedText(cases.column(i), kCases[i].value);
    std::string read(cases.field(i).raw());
    if (cases.column(i).charsetnr == 63 && cases.column(i).isText()) {  // hashed as hex
      std::string hex;
      for (unsigned char b : read) hex += "0123456789ABCDEF"[b >> 4], hex += "0123456789ABCDEF"[b & 15];
      read = hex;
    }
    if (kCases[i].holds) {
      EXPECT_EQ(t.value_or("(none)"), read) << describe(kCases[i]);
      held.push_back(cases.column(i));
      names.push_back(cases.column(i).name);
      texts.push_back(t.value_or(""));
    } else if (t && !cases.field(i).IsNull()) {
      EXPECT_NE(*t, read) << describe(kCases[i]);
    }
  }
  // In bytes, the floating columns leave the texts for their doubles.
  std::vector<std::string> nonFloating;
  std::vector<double> doubles;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i].isFloating()) {
      nonFloating.push_back(texts[i]);
      continue;
    }
    const std::size_t c = static_cast<std::size_t>(std::stoul(names[i].substr(1)));
    const std::optional<double> d = storedDouble(held[i], kCases[c].value);
    ASSERT_TRUE(d) << describe(kCases[c]);
    doubles.push_back(*d);
  }
  ASSERT_GT(doubles.size(), 4u);  // the offsets take two bytes
  // Text columns the table keeps in utf8mb4 are hashed without converting
  // them: the same bytes. Latin1 and binary ones are not taken for such.
  db::Query list(*cases.branch);
  list.SQL.Add("select " + utf8mb4ColumnsSql("compare_cases"));
  list.Open();
  std::vector<db::Column> marked = held;
  markUtf8mb4(marked, list.Fields(0).raw());
  int utf8mb4 = 0;
  for (const db::Column& c : marked) {
    const std::string_view type = kCases[std::stoul(c.name.substr(1))].type;
    const bool plain = c.isText() && c.charsetnr != 63 && type.find("latin1") == std::string_view::npos;
    EXPECT_EQ(c.storedUtf8mb4, plain) << type;
    utf8mb4 += c.storedUtf8mb4;
  }
  EXPECT_GT(utf8mb4, 3);
  for (const auto* columns : {&held, &marked})
    for (Digest digest : {Digest::Md5, Digest::Crc})
      for (const auto& [form, expected] : {std::pair{FloatForm::Text, rowHash(digest, texts)},
                                           std::pair{FloatForm::Bytes, rowHash(digest, nonFloating, doubles)}}) {
        db::Query h(*cases.branch);
        h.SQL.Add("select " + rowHashHexSql(*columns, names, form, digest) + " from compare_cases");
        h.Open();
        EXPECT_EQ(parseHexHash(h.Fields(0).raw()), expected)
            << (form == FloatForm::Text ? "text" : "bytes") << (digest == Digest::Crc ? ", crc" : ", md5")
            << (columns == &marked ? ", utf8mb4 as it is" : "");
      }
}

// Doubles of every size, around where the server's text turns to exponents:
// the predicted text is the server's own, for DOUBLE and for FLOAT.
TEST(StoredText, FollowsTheServersTextOfBinaryFloats) {
  std::mt19937_64 rng(7);
  // clang-format off
  std::vector<double> values = {0.5, -0.5, 1, 123456789, 1e-5, 1e-15, 1e15, 1e16, 1e17, 1e-14,
                                1.5e-15, 999999999999999, 1234567890123456.7, 0.1, 1.0 / 3,
                                4.9e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e21};
  // clang-format on
  for (int e = -20; e <= 20; ++e)
    for (double m : {1.0, 1.2345678901234567, 9.99, 5.0}) values.push_back(m * std::pow(10.0, e));
  while (values.size() < 600) {
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  auto branch = testing_support::connect("juazeiro");
  testing_support::exec(*branch, "drop table if exists float_texts");
  testing_support::exec(*branch, "create table float_texts (i int, d double, f float)");
  std::string sql = "insert into float_texts values ";
  char buf[40];
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.17g", values[i]);
    const bool fits = std::abs(values[i]) < 3.4e38;
    sql += (i ? ",(" : "(") + std::to_string(i) + "," + buf + "," + (fits ? buf : "NULL") + ")";
  }
  testing_support::exec(*branch, sql);
  db::Query q(*branch);
  q.SQL.Add("select i, d, cast(f as double) from float_texts order by i");
  q.Open();
  const db::Column dcol = q.column(1);
  db::Column fcol = q.column(1);
  fcol.type = 4;  // MYSQL_TYPE_FLOAT: the column's own type, read through a cast
  for (; !q.Eof(); q.Next()) {
    const double v = values[static_cast<std::size_t>(q.Fields(0).AsFloat())];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    EXPECT_EQ(storedText(dcol, v).value_or("(none)"), q.Fields(1).raw()) << buf;
    if (!q.Fields(2).IsNull() && static_cast<float>(v) != 0) {
      EXPECT_EQ(storedText(fcol, v).value_or("(none)"), q.Fields(2).raw()) << buf << " as FLOAT";
    }
  }
}

}  // namespace
}  // namespace replication
