// Placeholder form of statement text: which question marks are markers.
#include "db/markers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The server text with each recorded placeholder shown as "<?>".
std::string marked(const db::ServerText& t) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at : t.placeholders()) {
    out.append(t.text(), done, at - done);
    out += "<?>";
    done = at + 1;
  }
  out.append(t.text(), done, std::string::npos);
  return out;
}

// A '?' of the text itself, in quotes or a comment, is no placeholder; the
// text grown line by line reads the same as the whole text at once.
TEST(ServerTextTest, RecordsThePlaceholdersOfMarkersOnly) {
  struct Case {
    std::vector<std::string_view> lines;
    std::string_view want;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {{"select i from t where s <> '?' and i = :i"}, "select i from t where s <> '?' and i = <?>", {"i"}},
      {{"select :a, '?', \"?\", `?`", "-- what? :no", "/* ? :no */ , :b", "# ?", "where x = :A"},
       "select <?>, '?', \"?\", `?`\r\n-- what? :no\r\n/* ? :no */ , <?>\r\n# ?\r\nwhere x = <?>",
       {"a", "b", "A"}},
      {{"insert into t set s = 'a?b', i = :i, j = :i, k = @v:=1, l = a::int"},
       "insert into t set s = 'a?b', i = <?>, j = <?>, k = @v:=1, l = a::int",
       {"i", "i"}},
      {{"select 1", "from t"}, "select 1\r\nfrom t", {}},
  };
  for (const auto& c : cases) {
    std::string whole;
    db::ServerText grown;
    for (std::string_view line : c.lines) {
      const std::string piece = whole.empty() ? std::string(line) : "\r\n" + std::string(line);
      ASSERT_FALSE(grown.open()) << whole;
      whole += piece;
      grown.append(piece);
    }
    db::ServerText atOnce;
    EXPECT_EQ(atOnce.assign(whole), c.names) << whole;
    EXPECT_EQ(marked(atOnce), c.want) << whole;
    EXPECT_EQ(marked(grown), c.want) << whole;
  }
}

TEST(ServerTextTest, AssignStartsOver) {
  db::ServerText t;
  t.assign("select ':x");
  EXPECT_TRUE(t.open());
  t.assign("select :y");
  EXPECT_FALSE(t.open());
  EXPECT_EQ(marked(t), "select <?>");
}

}  // namespace
