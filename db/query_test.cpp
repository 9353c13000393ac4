// Statement text, markers, opening and executing, on the test server.
#include "db/query.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "testing/test_servers.h"

namespace {

using testing_support::connect;
using testing_support::exec;
using testing_support::rows;

// Exercises db::Query at two levels. The text tests build queries on a connection that is never
// opened and look at lines and markers; the fixture tests connect and start from an empty t_query.
// Writes go through Query and are read back with the rows helper, which gives one string per row
// with columns joined by '|' and NULL spelled out. Reads seed their table first or select from
// generated rows, then walk the result. The last test runs one select by both protocols and
// compares every field.
std::vector<std::string> markerNames(db::Query& q) {
  std::vector<std::string> names;
  for (int i = 0; i < q.ParamCount(); ++i) names.push_back(q.Params(i).Name());
  return names;
}

// Upper-case, two digits per byte, the form the server's hex() returns, so the two can be compared
// as strings.
std::string hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  // Unsigned on purpose: where char is signed, 0xC3 would widen to FFFFFFC3 and the three-byte
  // buffer would keep just "FF".
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// Statement text and markers need no server.
TEST(QueryTextTest, LinesAreJoinedWithCrLf) {
  // The path need not exist, since building text and scanning markers does not open the
  // connection.
  db::Connection unopened("/nonexistent.cnf", "central", "Central");
  db::Query q(unopened);
  EXPECT_EQ(q.SQL.Text(), "");
  q.SQL.Add("select codprod");
  q.SQL.Add("from produto");
  q.SQL.Add("");
  EXPECT_EQ(q.SQL.Count(), 3);
  EXPECT_EQ(q.SQL[1], "from produto");
  // The empty third line still counts: three lines make two separators, so the text ends in CR LF.
  EXPECT_EQ(q.SQL.Text(), "select codprod\r\nfrom produto\r\n");
  q.SQL.Clear();
  EXPECT_EQ(q.SQL.Count(), 0);
  EXPECT_EQ(q.SQL.Text(), "");
}

TEST(QueryTextTest, MarkersAreFoundOutsideQuotesAndComments) {
  struct Case {
    std::vector<std::string> lines;
    // In order of first appearance and in the spelling found there: ":p", ":P", ":p" give the
    // single name "p".
    std::vector<std::string> names;
  };
  // Covers what hides a colon: the three quote styles, a doubled or backslashed quote that does
  // not end its literal, and the three comment styles. A line comment ends with its line, so
  // ":kept" on the next one counts. Neither ":=", "::" nor a lone colon makes a marker, yet
  // "@w:=:val" still yields "val".
  const Case cases[] = {
      {{"update t set a=:pcompra, b = :Perc_2 where c=:codprod"}, {"pcompra", "Perc_2", "codprod"}},
      {{":first", "(:a,:b)"}, {"first", "a", "b"}},
      {{"where a = :p or b = :P or c = :p"}, {"p"}},
      {{"select ':x', \":y\", `:z` from t where a = :real"}, {"real"}},
      {{"select 'it''s :no', 'back\\' :no2', :yes"}, {"yes"}},
      {{"select '12:00:00'"}, {}},
      {{"select 1 -- :gone", ", :kept"}, {"kept"}},
      {{"select 1 # :gone", ", :kept"}, {"kept"}},
      {{"select /* :gone", ":gone2 */ :kept"}, {"kept"}},
      {{"set @v := 1, @w:=:val"}, {"val"}},
      {{"select a::int, b"}, {}},
      {{"select 1 :"}, {}},
  };
  db::Connection unopened("/nonexistent.cnf", "central", "Central");
  for (const auto& c : cases) {
    db::Query q(unopened);
    // Added one by one, so a block comment opened on one line has to stay open across the next.
    for (const auto& line : c.lines) q.SQL.Add(line);
    EXPECT_EQ(markerNames(q), c.names) << q.SQL.Text();
  }
}

TEST(QueryTextTest, ParamByNameIgnoresCaseAndRefusesUnknownNames) {
  db::Connection unopened("/nonexistent.cnf", "central", "Central");
  db::Query q(unopened);
  q.SQL.Add("insert into t set pcompra = :pcompra, CodProd = :CodProd");
  // Compares addresses: both spellings must reach the same Param, or a value bound by one would be
  // missed by the other.
  EXPECT_EQ(&q.ParamByName("PCOMPRA"), &q.ParamByName("pcompra"));
  EXPECT_EQ(q.ParamByName("codprod").Name(), "CodProd");
  EXPECT_THROW(q.ParamByName("punit"), db::Error);
  // A prefix of an existing marker, which shows that the whole name must match.
  EXPECT_THROW(q.ParamByName("pcompr"), db::Error);
}

class QueryTest : public ::testing::Test {
 protected:
  // Runs before each test. Nothing drops the table afterwards, so the drop comes first and clears
  // what the previous test left.
  void SetUp() override {
    c_ = connect("central");
    exec(*c_, "DROP TABLE IF EXISTS t_query");
    exec(*c_,
         "CREATE TABLE t_query (id INT AUTO_INCREMENT PRIMARY KEY, i INT NULL, "
         "f DOUBLE NULL, d DECIMAL(15,4) NULL, s VARCHAR(200) NULL, dt DATETIME NULL) "
         "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  }

  // A Query keeps a reference to its connection. Queries local to a test body are gone before the
  // fixture releases this.
  std::unique_ptr<db::Connection> c_;
};

TEST_F(QueryTest, WalksRowsToEof) {
  exec(*c_, "INSERT INTO t_query (i) VALUES (10), (20), (30)");
  db::Query q(*c_);
  q.SQL.Add("select i from t_query order by i");
  q.Open();
  EXPECT_TRUE(q.Active());
  EXPECT_EQ(q.RecordCount(), 3);
  std::vector<std::string> seen;
  for (; !q.Eof(); q.Next()) seen.push_back(std::to_string(q.RecNo()) + ":" + q.FieldByName("i").AsString());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:10", "2:20", "3:30"}));
  EXPECT_EQ(q.RecNo(), 3);
  q.Next();
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.RecNo(), 3);
  EXPECT_EQ(q.FieldByName("i").AsString(), "30");
}

// Several threads walk one result through queries sharing its rows, each
// with its own current row, and the rows outlive the query that read them.
TEST_F(QueryTest, SharedResultsWalkApartFromEachOther) {
  db::Query source(*c_);
  // seq_1_to_5000 is a table MariaDB's sequence engine generates, so no rows need inserting.
  source.SQL.Add("select seq, concat('produto ', seq) as s from seq_1_to_5000");
  source.Open();
  // Away from the first row, so that a view starting on row 1 cannot have taken over the source's
  // position.
  source.SetRecNo(4000);
  std::vector<std::unique_ptr<db::Query>> views;
  for (int i = 0; i < 4; ++i) {
    views.push_back(std::make_unique<db::Query>(*c_));
    views.back()->OpenSharing(source);
    EXPECT_EQ(views.back()->RecNo(), 1) << "a view starts on the first row";
  }
  EXPECT_EQ(source.RecNo(), 4000) << "the source keeps its row";
  // Closed before any thread starts, which leaves the views alone to keep the rows alive.
  source.Close();
  // Declared after views: if the test leaves early, these futures are destroyed first and wait for
  // their threads, which still use the queries.
  std::vector<std::future<long>> sums;
  for (auto& v : views)
    sums.push_back(std::async(std::launch::async, [&q = *v] {
      long sum = 0;
      for (; !q.Eof(); q.Next()) {
        // The real sum is positive, so -1 marks a row whose two columns disagree.
        if (q.FieldByName("s").AsString() != "produto " + q.Fields(0).AsString()) return -1L;
        sum += std::stol(q.Fields(0).AsString());
      }
      return sum;
    }));
  // The sum of 1 to 5000, 12502500, comes out only if each view visits every row once.
  for (auto& f : sums) EXPECT_EQ(f.get(), 5000L * 5001 / 2);

  db::Query closed(*c_);
  EXPECT_THROW(views[0]->OpenSharing(closed), db::Error);
}

TEST_F(QueryTest, EmptyResultIsEofAtOnce) {
  db::Query q(*c_);
  q.SQL.Add("select i from t_query");
  q.Open();
  // An open empty result is told from a closed query by Active, as Eof is true from the start.
  EXPECT_TRUE(q.Active());
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.RecordCount(), 0);
  EXPECT_EQ(q.RecNo(), 0);
}

TEST_F(QueryTest, RecordCountIsTheWholeResult) {
  db::Query q(*c_);
  q.SQL.Add("select seq from seq_1_to_2500");
  q.Open();
  // Known straight after Open, without walking to the end.
  EXPECT_EQ(q.RecordCount(), 2500);
  EXPECT_EQ(q.RecNo(), 1);
}

TEST_F(QueryTest, CloseWhenClosedDoesNothing) {
  db::Query q(*c_);
  EXPECT_FALSE(q.Active());
  EXPECT_NO_THROW(q.Close());
  q.SQL.Add("select 1");
  q.Open();
  q.Close();
  EXPECT_FALSE(q.Active());
  EXPECT_NO_THROW(q.Close());
}

TEST_F(QueryTest, ReopeningSeesTheTableAsItIsNow) {
  exec(*c_, "INSERT INTO t_query (i) VALUES (1), (2)");
  db::Query q(*c_);
  q.SQL.Add("select i from t_query order by i");
  q.Open();
  // Leaves the first row, so RecNo 1 after reopening shows that the position starts over.
  q.Next();
  // Inserted while q still holds its two rows; the third shows up only if the second Open runs the
  // statement again.
  exec("central", "INSERT INTO t_query (i) VALUES (3)");
  q.Close();
  q.Open();
  EXPECT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(q.RecNo(), 1);
  EXPECT_FALSE(q.Eof());
}

TEST_F(QueryTest, ChangingTheTextClosesTheQuery) {
  db::Query q(*c_);
  q.SQL.Add("select 1");
  q.Open();
  // The open result belongs to the old text, so adding a line drops it. The next Open runs both
  // lines as one statement.
  q.SQL.Add("union select 2");
  EXPECT_FALSE(q.Active());
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);
}

TEST_F(QueryTest, FieldByNameIgnoresCaseAndRefusesUnknownNames) {
  db::Query q(*c_);
  q.SQL.Add("select 5 as CodProd, 'x' as descricao");
  q.Open();
  EXPECT_EQ(q.FieldCount(), 2);
  for (const char* name : {"CodProd", "codprod", "CODPROD"}) EXPECT_EQ(q.FieldByName(name).AsString(), "5") << name;
  EXPECT_EQ(q.FieldByName("DESCRICAO").FieldName(), "descricao");
  try {
    q.FieldByName("pcompra");
    ADD_FAILURE() << "found a column the result lacks";
  } catch (const db::Error& e) {
    EXPECT_NE(std::string(e.what()).find("pcompra"), std::string::npos) << e.what();
  }
}

TEST_F(QueryTest, ExecSqlWritesBoundValues) {
  db::Query q(*c_);
  q.SQL.Add("insert into t_query set i = :i, f = :f, d = :d, s = :s, dt = :dt");
  struct Case {
    int i;
    double f, d;
    std::string s;
    double dt;
    std::string want;
  };
  const Case cases[] = {
      {1, 2.5, 1234.5678, "", 45366.5, "1|2.5|1234.5678||0|2024-03-15 12:00:00"},
      {2, -0.125, 0, "texto", 0, "2|-0.125|0.0000|texto|0|1899-12-30 00:00:00"},
      {3, 1e20, -3, "O'Brien \\ \"q\" ;--", 36526.75, "3|1e20|-3.0000|O'Brien \\ \"q\" ;--|0|2000-01-01 18:00:00"},
  };
  for (const auto& c : cases) {
    q.ParamByName("i").AsFloat(c.i);
    q.ParamByName("f").AsFloat(c.f);
    q.ParamByName("d").AsFloat(c.d);
    q.ParamByName("s").AsString(c.s);
    q.ParamByName("dt").AsDateTime(c.dt);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 1u);
    const auto got = rows(*c_, "select i, f, d, s, s is null, dt from t_query where i = " + std::to_string(c.i));
    EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.i;
  }
}

TEST_F(QueryTest, ClearedParamWritesNull) {
  db::Query q(*c_);
  q.SQL.Add("insert into t_query set i = 1, s = :s, f = :f");
  q.ParamByName("s").AsString("x");
  // Clear must win over the value bound just before. The marker :f is never bound at all and
  // starts out as NULL too.
  q.ParamByName("s").Clear();
  q.ExecSQL();
  EXPECT_EQ(rows(*c_, "select s, f from t_query"), std::vector<std::string>{"NULL|NULL"});
}

TEST_F(QueryTest, BoundValuesSurviveALineWithoutMarkers) {
  db::Query q(*c_);
  q.SQL.Add("insert into t_query set ");
  q.SQL.Add("f = :f");
  q.SQL.Add(", s = :s");
  q.ParamByName("f").AsFloat(1.5);
  q.ParamByName("s").AsString("kept");
  // Added after binding, so the rescan of the markers has to carry both values over to the new
  // text.
  q.SQL.Add(", i = 1");
  q.ExecSQL();
  EXPECT_EQ(rows(*c_, "select i, f, s from t_query"), std::vector<std::string>{"1|1.5|kept"});
}

// Clear leaves no marker, so nothing bound for one statement leaks into the next.
TEST_F(QueryTest, ClearingTheTextForgetsBoundValues) {
  db::Query q(*c_);
  q.SQL.Add("insert into t_query set i = 1, f = :f, s = :s");
  q.ParamByName("f").AsFloat(1.5);
  q.ParamByName("s").AsString("stale");
  q.SQL.Clear();
  // Other letter case on purpose: names match without regard to it, so a leftover value would
  // still be found under :F or :S.
  q.SQL.Add("insert into t_query set i = 2, f = :F, s = :S");
  EXPECT_EQ(q.ParamByName("f").kind(), db::Param::Kind::Null);
  q.ExecSQL();
  EXPECT_EQ(rows(*c_, "select i, f, s from t_query"), std::vector<std::string>{"2|NULL|NULL"});
}

TEST_F(QueryTest, SameTextRunsAgainWithNewValues) {
  db::Query q(*c_);
  q.SQL.Add("insert into t_query set i = :i, s = :s");
  for (int i = 1; i <= 3; ++i) {
    q.ParamByName("i").AsFloat(i);
    q.ParamByName("s").AsString(std::string(i, 'x'));
    q.ExecSQL();
  }
  q.SQL.Clear();
  q.SQL.Add("update t_query set s = 'y' where i >= :i");
  q.ParamByName("i").AsFloat(2);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 2u);
  EXPECT_EQ(rows(*c_, "select i, s from t_query order by i"), (std::vector<std::string>{"1|x", "2|y", "3|y"}));
}

TEST_F(QueryTest, OpenUsesBoundValues) {
  exec(*c_, "INSERT INTO t_query (i, s) VALUES (1, 'um'), (2, 'dois')");
  db::Query q(*c_);
  q.SQL.Add("select s from t_query where i = :i");
  q.ParamByName("i").AsFloat(2);
  q.Open();
  // Stops here on a wrong count, since the field below needs a current row.
  ASSERT_EQ(q.RecordCount(), 1);
  EXPECT_EQ(q.FieldByName("s").AsString(), "dois");
}

// A '?' of the text itself, in quotes or a comment, is no place for a value.
TEST_F(QueryTest, OpenPutsValuesAtTheMarkersOnly) {
  exec(*c_, "INSERT INTO t_query (i, s) VALUES (1, '?'), (2, 'dois'), (3, 'tres')");
  // With i = 2 and s = "dois", each statement must find row 2 alone. A value placed at a quoted or
  // commented '?' would shift the ones after it. In the third, :i occurs twice and must be filled
  // both times: the second use makes "2 = 0", which keeps the '?' row out.
  const std::vector<std::vector<std::string>> cases = {
      {"select i from t_query where s <> '?' and i = :i"},
      {"select i from t_query", "-- which one? the marker says", "where i = :i"},
      {"select i from t_query where /* ? */ i = :i and s = :s or s = '?' and :i = 0"},
      {"select i from t_query where s in ('?', \"?\", :s)", "/* ? */ and i = :i"},
  };
  for (const auto& lines : cases) {
    db::Query q(*c_);
    for (const auto& line : lines) q.SQL.Add(line);
    q.ParamByName("i").AsFloat(2);
    // The first two statements have no :s, and ParamByName would throw for it.
    if (q.ParamCount() > 1) q.ParamByName("s").AsString("dois");
    // Caught per case, so a refused statement is reported with its text and the remaining ones
    // still run.
    try {
      q.Open();
      ASSERT_EQ(q.RecordCount(), 1) << q.SQL.Text();
      EXPECT_EQ(q.FieldByName("i").AsString(), "2") << q.SQL.Text();
    } catch (const db::Error& e) {
      ADD_FAILURE() << q.SQL.Text() << ": " << e.what();
    }
  }
}

TEST_F(QueryTest, RefusedStatementsCarryTheServersMessageAndCode) {
  exec(*c_, "INSERT INTO t_query (id) VALUES (1)");
  struct Case {
    std::string sql;
    bool open;
    unsigned code;
    std::string fragment;
  };
  const Case cases[] = {
      {"insert into no_such_table set a = :a", false, 1146, "no_such_table"},
      {"insert into t_query set", false, 1064, "syntax"},
      {"insert into t_query set id = :id", false, 1062, "Duplicate entry '1'"},
      {"insert into t_query set i = 1 or 1=1, nope = 2", false, 1054, "nope"},
      {"select nope from t_query", true, 1054, "nope"},
  };
  for (const auto& c : cases) {
    db::Query q(*c_);
    q.SQL.Add(c.sql);
    if (q.ParamCount() > 0) q.Params(0).AsFloat(1);
    try {
      c.open ? q.Open() : q.ExecSQL();
      ADD_FAILURE() << c.sql << ": no error";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.sql << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.sql << ": " << e.what();
    }
  }
  EXPECT_EQ(rows(*c_, "select count(*) from t_query"), std::vector<std::string>{"1"});
}

TEST_F(QueryTest, UnicodeTravelsByteForByte) {
  // Mixes characters of two, three and four UTF-8 bytes; the four-byte ones need the table's
  // utf8mb4.
  const std::string texts[] = {
      "AÇÃO ação é ü ñ",
      "PERFUME 😀🎉 100ml",
      "中文字符 日本語 한국어",
      "𝄞 ∑ € ‰ — “aspas”",
  };
  db::Query ins(*c_);
  ins.SQL.Add("insert into t_query set i = :i, s = :s");
  for (int i = 0; i < 4; ++i) {
    ins.ParamByName("i").AsFloat(i);
    ins.ParamByName("s").AsString(texts[i]);
    ins.ExecSQL();
  }
  db::Query q(*c_);
  // The server computes hex(s) from what it stored, so a fault in writing shows even if reading
  // were to undo it.
  q.SQL.Add("select s, hex(s) as h from t_query order by i");
  q.Open();
  for (const auto& text : texts) {
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("s").AsString(), text);
    EXPECT_EQ(q.FieldByName("h").AsString(), hex(text)) << text;
    q.Next();
  }
  // The same texts again as part of the statement itself rather than as bound values. None holds a
  // straight single quote, so they can be put between quotes unescaped.
  for (const auto& text : texts) {
    db::Query literal(*c_);
    literal.SQL.Add("select '" + text + "' as s, hex('" + text + "') as h");
    literal.Open();
    EXPECT_EQ(literal.FieldByName("s").AsString(), text);
    EXPECT_EQ(literal.FieldByName("h").AsString(), hex(text)) << text;
  }
}

// Every kind of column reads alike by either protocol, tricky values
// included: raw text, number, text and date-time (or the same refusal).
TEST_F(QueryTest, BinaryRowsReadAsTextRows) {
  exec(*c_, "DROP TABLE IF EXISTS t_binary");
  exec(*c_,
       "CREATE TABLE t_binary (n INT PRIMARY KEY, dbl DOUBLE NULL, dbl2 DOUBLE(10,2) NULL, flt FLOAT NULL, "
       "flt3 FLOAT(7,3) NULL, dec4 DECIMAL(15,4) NULL, decu DECIMAL(10,0) UNSIGNED NULL, ti TINYINT NULL, "
       "i INT NULL, bi BIGINT NULL, bu BIGINT UNSIGNED NULL, y YEAR NULL, d DATE NULL, dt DATETIME NULL, "
       "dt3 DATETIME(3) NULL, dt6 DATETIME(6) NULL, ts TIMESTAMP(2) NULL, tm TIME NULL, tm3 TIME(3) NULL, "
       "ch CHAR(5) NULL, vc VARCHAR(300) NULL, vl VARCHAR(20) CHARACTER SET latin1 NULL, "
       "vb VARBINARY(20) NULL, bl BLOB NULL, tx TEXT NULL, bt BIT(5) NULL, en ENUM('a','b') NULL, "
       "sm SMALLINT NULL, mi MEDIUMINT NULL, tu TINYINT UNSIGNED NULL, iu INT UNSIGNED NULL, "
       "zf INT(6) ZEROFILL NULL, st SET('x','y') NULL) "
       "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  exec(*c_, "SET SESSION sql_mode='', time_zone='+00:00'");
  exec(*c_,
       "INSERT INTO t_binary VALUES (1, 0.1, 1.005, 0.1, 1.2345, -12.34, 0, -128, -2147483648, "
       "-9223372036854775808, 18446744073709551615, 2024, '2024-02-29', '1999-12-31 23:59:59', "
       "'2024-01-01 00:00:00.123', '2024-01-01 00:00:00.000001', '2024-01-01 10:00:00.5', '-838:59:59', "
       "'12:34:56.789', 'ab', 'ação 😀', 'çã', 0x00FF, repeat(0xFE00, 900), repeat('x', 3000), b'10101', 'b', "
       "-32768, -8388608, 255, 4294967295, 42, 'x,y')");
  exec(*c_,
       "INSERT INTO t_binary (n, d, dt, dt3, tm, ch, vc, vb) VALUES (2, '0000-00-00', '0000-00-00 00:00:00', "
       "'2024-06-01 12:00:00', '00:00:00', '', '', '')");
  exec(*c_,
       "INSERT INTO t_binary (n, ti, sm, mi, i, bi, tu, iu, zf) VALUES (4, 127, 32767, 8388607, 2147483647, "
       "9223372036854775807, 0, 0, 1234567)");
  exec(*c_, "INSERT INTO t_binary (n) VALUES (3)");
  const char* doubles[] = {"5e-324",
                           "2.2250738585072014e-308",
                           "1.7976931348623157e308",
                           "-1.7976931348623157e308",
                           "-0e0",
                           "0",
                           "1e20",
                           "1.5e-7",
                           "123456789012345680000",
                           "0.30000000000000004",
                           "1e15",
                           "1e16",
                           "123456.789",
                           "-2.5",
                           "1e-5",
                           "0.0001",
                           "16777217",
                           "3.4028234e38",
                           "99999999.995",
                           "-0.005",
                           "45000.75"};
  int n = 10;
  for (const char* v : doubles)
    exec(*c_, "INSERT INTO t_binary (n, dbl, dbl2, flt, flt3, dec4) VALUES (" + std::to_string(n++) + "," + v + "," +
                  v + "," + v + "," + v + "," + v + ")");

  const auto read = [this](bool binary) {
    db::Query q(*c_);
    q.SQL.Add("select * from t_binary order by n");
    q.setBinaryRows(binary);
    q.Open();
    std::vector<std::string> out;
    const auto attempt = [](const auto& read) {
      try {
        double d = read();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%a", d);
        return std::string(buf);
      } catch (const db::Error& e) {
        return std::string("erro: ") + e.what();
      }
    };
    std::vector<std::string_view> held;
    for (; !q.Eof(); q.Next()) {
      // The whole row as held says what each field does.
      q.rowValues(held);
      EXPECT_EQ(held.size(), static_cast<std::size_t>(q.FieldCount()));
      for (int i = 0; i < q.FieldCount(); ++i) {
        const db::Field f = q.Fields(i);
        const std::string_view h = held[static_cast<std::size_t>(i)];
        EXPECT_EQ(h.data() == nullptr, f.IsNull()) << f.FieldName();
        if (f.column().binary) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(db::heldDouble(h)), std::bit_cast<std::uint64_t>(f.AsFloat()))
              << f.FieldName();
        } else {
          EXPECT_EQ(h, f.raw()) << f.FieldName();
        }
        out.push_back(q.FieldByName("n").AsString() + "." + f.FieldName() + ": " + (f.IsNull() ? "NULL " : "") +
                      hex(f.raw()) + " | " + f.AsString() + " | " + attempt([&f] { return f.AsFloat(); }) + " | " +
                      attempt([&f] { return f.AsDateTime(); }));
      }
    }
    EXPECT_EQ(q.column(1).binary, binary);
    return out;
  };
  const std::vector<std::string> text = read(false), binary = read(true);
  ASSERT_EQ(text.size(), binary.size());
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(binary[i], text[i]);
}

}  // namespace
