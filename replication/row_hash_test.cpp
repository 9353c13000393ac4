// The row hash the branch server computes and the one the run computes, on
// the same values: the bytes form of doubles, NULL marks, the CRC-32C.

#include "replication/row_hash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "db/printable.h"
#include "db/query.h"
#include "replication/stored_form.h"
#include "testing/test_servers.h"

namespace replication {
namespace {

// The bytes form over few and many floating columns, odd and even in number
// (the last point padded or not), FLOAT among them, and a NULL, which no
// value the run writes matches.
TEST(StoredDouble, HashesAsTheServersLineString) {
  auto branch = testing_support::connect("juazeiro");
  std::mt19937_64 rng(11);
  for (int count : {1, 3, 4, 5, 60}) {
    std::string create = "create table float_bytes (k int not null", values = "7";
    std::vector<Value> written;
    for (int i = 0; i < count; ++i) {
      const bool single = i % 3 == 2;
      create += ", f" + std::to_string(i) + (single ? " float" : " double not null");
      double d = std::bit_cast<double>(rng());
      if (!std::isfinite(d) || std::abs(d) > 1e30 || std::abs(d) < 1e-30)  // within a float's range
        d = static_cast<double>(rng() % 100000) / 100;
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      values += std::string(",") + buf;
      written.emplace_back(d);
    }
    testing_support::exec(*branch, "drop table if exists float_bytes");
    testing_support::exec(*branch, create + ")");
    testing_support::exec(*branch, "insert into float_bytes values (" + values + ")");
    db::Query q(*branch);
    q.SQL.Add("select * from float_bytes");
    q.Open();
    std::vector<db::Column> declared;
    std::vector<std::string> names;
    std::vector<double> doubles;
    for (int i = 0; i < q.FieldCount(); ++i) {
      declared.push_back(q.column(i));
      names.push_back(q.column(i).name);
      if (i == 0) continue;
      const std::optional<double> d = storedDouble(q.column(i), written[static_cast<std::size_t>(i - 1)]);
      ASSERT_TRUE(d) << count << " columns, column " << i;
      doubles.push_back(*d);
    }
    const Digest digest = digestFor(*branch);
    const std::string hash = "select " + rowHashHexSql(declared, names, FloatForm::Bytes, digest) + " from float_bytes";
    db::Query h(*branch);
    h.SQL.Add(hash);
    h.Open();
    EXPECT_EQ(parseHexHash(h.Fields(0).raw()), rowHash(digest, {"7"}, doubles)) << count << " columns";
    if (count < 3) continue;
    // A NULL is not the 0 that a run writes for a missing central value.
    testing_support::exec(*branch, "update float_bytes set f2 = null");
    doubles[2] = 0;
    db::Query n(*branch);
    n.SQL.Add(hash);
    n.Open();
    EXPECT_NE(parseHexHash(n.Fields(0).raw()), rowHash(digest, {"7"}, doubles)) << count << " columns, one NULL";
  }
}

// A NULL in a text column, with and without its own cast to binary: its mark
// hashes as no text the run writes (empty, "?" or the replacement character;
// the run never hashes the mark's own byte), and the text beside it as the
// run's.
TEST(StoredText, NullTextMatchesNoWrittenText) {
  auto branch = testing_support::connect("juazeiro");
  testing_support::exec(*branch, "drop table if exists null_text");
  testing_support::exec(*branch,
                        "create table null_text (t varchar(10), u varchar(10) not null, k int not null) "
                        "default charset=utf8mb4");
  testing_support::exec(*branch, "insert into null_text values (null, 'Açaí 🧴', 7)");
  db::Query q(*branch);
  q.SQL.Add("select * from null_text");
  q.Open();
  std::vector<db::Column> declared;
  const std::vector<std::string> names{"t", "u", "k"};
  for (int i = 0; i < q.FieldCount(); ++i) declared.push_back(q.column(i));
  const Digest digest = digestFor(*branch);
  for (bool utf8mb4 : {false, true}) {
    for (db::Column& c : declared) c.storedUtf8mb4 = utf8mb4 && c.isText();
    db::Query h(*branch);
    h.SQL.Add("select " + rowHashHexSql(declared, names, FloatForm::Bytes, digest) + " from null_text");
    h.Open();
    const std::optional<std::uint64_t> got = parseHexHash(h.Fields(0).raw());
    for (const char* written : {"", "?", "\xef\xbf\xbd"})
      EXPECT_NE(got, rowHash(digest, {written, "Açaí 🧴", "7"}, {})) << "utf8mb4 " << utf8mb4 << ", " << written;
    testing_support::exec(*branch, "update null_text set t = ''");
    db::Query e(*branch);
    e.SQL.Add(h.SQL.Text());
    e.Open();
    EXPECT_EQ(parseHexHash(e.Fields(0).raw()), rowHash(digest, {"", "Açaí 🧴", "7"}, {})) << "utf8mb4 " << utf8mb4;
    testing_support::exec(*branch, "update null_text set t = null");
  }
  // Text with the marks' own bytes (a binary central column's) is never
  // predicted: "\xfe" would hash as the NULL the branch holds.
  ASSERT_TRUE(keepsTextAsIs(declared[0]));
  RowHasher row;
  for (const std::string text : {"\xfe",
                                 "a\xff"
                                 "b"}) {
    EXPECT_FALSE(storedText(declared[0], text)) << db::printable(text);
    row.clear();
    EXPECT_FALSE(row.addStoredText(declared[0], text)) << db::printable(text);
    row.clear();
    EXPECT_FALSE(row.addStoredTextAsIs(text)) << db::printable(text);
  }
}

// The row hash's CRC-32C, by the processor's instruction and by the table
// (a processor without it), at every length and alignment the word loop has
// to finish by bytes: the check values, and the server's own.
TEST(RowHash, Crc32cIsTheServersOnAnyProcessor) {
  for (const auto& [bytes, expected] :
       {std::pair<std::string, std::uint32_t>{"", 0}, {"123456789", 0xe3069283}, {std::string(32, '\0'), 0x8a9136aa}}) {
    EXPECT_EQ(crc32c(bytes), expected) << bytes.size() << " bytes";
    EXPECT_EQ(crc32c(bytes, false), expected) << bytes.size() << " bytes";
  }
  std::mt19937 rng(5);
  std::string data(80, '\0');
  for (char& ch : data) ch = static_cast<char>(rng());
  auto branch = testing_support::connect("juazeiro");
  for (std::size_t from = 0; from < 8; ++from)
    for (std::size_t length = 0; from + length <= data.size(); length += 7) {
      const std::string_view bytes = std::string_view(data).substr(from, length);
      ASSERT_EQ(crc32c(bytes), crc32c(bytes, false)) << from << ", " << length;
      if (from % 4) continue;
      std::string hex;
      for (unsigned char b : bytes) hex += "0123456789ABCDEF"[b >> 4], hex += "0123456789ABCDEF"[b & 15];
      db::Query q(*branch);
      q.SQL.Add("select crc32c(unhex('" + hex + "'))");
      q.Open();
      EXPECT_EQ(q.Fields(0).AsString(), std::to_string(crc32c(bytes))) << from << ", " << length;
    }
}

}  // namespace
}  // namespace replication
