// The descent over range sums, against a branch held in memory: each
// product's need must be what looking at its own rows would say, and a few
// differences must cost a few questions, not one a product.

#include "replication/range_descent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace replication {
namespace {

// A row's hash: its key and its contents, as the real one covers the key.
std::uint64_t hashOf(std::int64_t key, int contents) {
  std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(contents);
  h ^= h >> 29;
  return h * 0xBF58476D1CE4E5B9ull;
}

struct Central {
  std::int64_t key;
  int contents;
  bool predictable = true;
};

__extension__ using Sum = unsigned __int128;

class MemoryBranch : public BranchSums {
 public:
  std::multimap<std::int64_t, int> rows;  // key -> contents
  std::int64_t apartEvery = 0;            // keys k and k+1 apart when k % apartEvery == 0
  int rangeQuestions = 0;
  std::size_t keysLooked = 0;
  bool straddled = false;  // a range held two keys kept apart

  bool apart(std::int64_t a, std::int64_t b) const override {
    (void)b;
    return apartEvery && a % apartEvery == 0;
  }

  std::vector<std::optional<RangeSum>> rangeSums(const KeyHashes& from, const std::vector<Slice>& ranges) override {
    ++rangeQuestions;
    std::vector<std::optional<RangeSum>> out;
    for (const Slice& s : ranges) {
      // Only rows of the range's own keys count, as on the server.
      Sum sum = 0;
      std::int64_t n = 0;
      for (std::size_t i = s.from; i < s.to; ++i) {
        if (i > s.from && apart(from[i - 1].key, from[i].key)) straddled = true;
        const auto [b, e] = rows.equal_range(from[i].key);
        for (auto r = b; r != e; ++r, ++n) sum += hashOf(r->first, r->second);
      }
      if (n == 0) {
        out.emplace_back();
        continue;
      }
      std::string text;
      do {
        text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
        sum /= 10;
      } while (sum);
      out.push_back(RangeSum{n, text});
    }
    return out;
  }

  std::vector<KeyRows> keyRows(const std::vector<const KeyHash*>& keys) override {
    keysLooked += keys.size();
    std::vector<KeyRows> out;
    for (const KeyHash* k : keys) {
      KeyRows r;
      const auto [b, e] = rows.equal_range(k->key);
      for (auto i = b; i != e; ++i, ++r.rows)
        if (!k->predictable || hashOf(i->first, i->second) != k->hash) r.differs = true;
      out.push_back(r);
    }
    return out;
  }

  std::size_t keysPerLook() const override { return 100; }
};

struct Descended {
  Survey survey;
  bool hashesNeeded = false;
};

Descended descendOver(const std::vector<Central>& central, MemoryBranch& branch) {
  Descended d;
  d.survey.need.assign(central.size(), Need::Update);
  d.survey.rows.assign(central.size(), 0);
  KeyHashes entries;
  for (std::size_t i = 0; i < central.size(); ++i)
    entries.push_back(KeyHash{central[i].key, 0, static_cast<int>(i + 1), false});
  descend(entries, branch, d.survey, [&](bool needed) {
    d.hashesNeeded = needed;
    for (KeyHash& e : entries) {
      const Central& c = central[static_cast<std::size_t>(e.recNo - 1)];
      e.predictable = c.predictable;
      e.hash = c.predictable ? hashOf(c.key, c.contents) : 0;
    }
  });
  return d;
}

// What each product needs, from its own rows alone.
void expectEachAsItsRows(const std::vector<Central>& central, const MemoryBranch& branch, const Survey& got,
                         const std::string& label) {
  std::map<std::int64_t, int> times;
  for (const Central& c : central) ++times[c.key];
  for (std::size_t i = 0; i < central.size(); ++i) {
    const Central& c = central[i];
    Need want = Need::Nothing;
    std::uint32_t rows = 0;
    const auto [b, e] = branch.rows.equal_range(c.key);
    const auto n = static_cast<std::uint32_t>(std::distance(b, e));
    if (times[c.key] > 1) {
      want = Need::Alone;
    } else if (n == 0) {
      want = Need::Insert;
    } else {
      for (auto r = b; r != e; ++r)
        if (!c.predictable || r->second != c.contents) want = Need::Update;
      if (want == Need::Update) rows = n;
    }
    const int recNo = static_cast<int>(i + 1);
    EXPECT_EQ(static_cast<int>(got.at(recNo)), static_cast<int>(want)) << label << ": codprod=" << c.key;
    if (want == Need::Update) {
      EXPECT_EQ(got.rowsAt(recNo), rows) << label << ": codprod=" << c.key;
    }
  }
}

std::vector<Central> catalogue(int n, std::int64_t step = 1) {
  std::vector<Central> c;
  for (int i = 0; i < n; ++i) c.push_back({1000 + i * step, i});
  return c;
}

void copyTo(MemoryBranch& b, const std::vector<Central>& central) {
  for (const Central& c : central) b.rows.emplace(c.key, c.contents);
}

TEST(RangeDescent, EachProductNeedsWhatItsOwnRowsSay) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Central>&, MemoryBranch&)> make;
  };
  const std::vector<Case> cases = {
      {"an empty branch", [](auto& c, auto&) { c = catalogue(3000); }},
      {"a branch that holds it all",
       [](auto& c, auto& b) {
         c = catalogue(3000);
         copyTo(b, c);
       }},
      {"changed, missing and the branch's own rows in between and beyond",
       [](auto& c, auto& b) {
         c = catalogue(3000, 2);
         copyTo(b, c);
         b.rows.find(1000 + 2 * 17)->second = -1;
         b.rows.find(1000 + 2 * 2500)->second = -1;
         b.rows.erase(1000 + 2 * 300);
         b.rows.erase(1000 + 2 * 2999);
         b.rows.emplace(1001, 5);  // between two central keys
         b.rows.emplace(999, 5);
         b.rows.emplace(100000, 5);
       }},
      {"the branch repeats keys, equal and not",
       [](auto& c, auto& b) {
         c = catalogue(600);
         copyTo(b, c);
         b.rows.emplace(1010, 10);
         b.rows.emplace(1020, 99);
       }},
      {"the centre repeats keys",
       [](auto& c, auto& b) {
         c = catalogue(600);
         copyTo(b, c);
         c.push_back({1005, 5});
         c.insert(c.begin(), Central{1500, 7});
       }},
      {"products whose stored form cannot be told",
       [](auto& c, auto& b) {
         c = catalogue(1000);
         copyTo(b, c);
         c[3].predictable = c[700].predictable = c[999].predictable = false;
         b.rows.erase(c[700].key);
       }},
      {"keys kept apart, out of order, negative",
       [](auto& c, auto& b) {
         std::mt19937 gen(7);
         for (int i = 0; i < 2000; ++i) c.push_back({static_cast<std::int64_t>(gen() % 100000) - 50000, i});
         std::set<std::int64_t> seen;
         std::vector<Central> distinct;
         for (const Central& x : c)
           if (seen.insert(x.key).second) distinct.push_back(x);
         c = distinct;
         copyTo(b, c);
         b.apartEvery = 97;
         for (std::size_t i = 0; i < c.size(); i += 37) b.rows.find(c[i].key)->second = -1;
         for (std::size_t i = 5; i < c.size(); i += 101) b.rows.erase(c[i].key);
       }},
  };
  for (const Case& c : cases) {
    std::vector<Central> central;
    MemoryBranch branch;
    c.make(central, branch);
    const Descended d = descendOver(central, branch);
    expectEachAsItsRows(central, branch, d.survey, c.name);
    EXPECT_FALSE(branch.straddled) << c.name;
    EXPECT_EQ(d.hashesNeeded, !branch.rows.empty()) << c.name;
  }
}

// One changed product in many: the sums narrow it down level by level, and
// only its own range's products are looked at one by one.
TEST(RangeDescent, FewDifferencesCostFewQuestions) {
  const std::vector<Central> central = catalogue(20000);
  MemoryBranch same;
  copyTo(same, central);
  descendOver(central, same);
  EXPECT_EQ(same.rangeQuestions, 1) << "all equal at the first level";
  EXPECT_EQ(same.keysLooked, 0u);

  MemoryBranch one;
  copyTo(one, central);
  one.rows.find(12345)->second = -1;
  const Descended d = descendOver(central, one);
  EXPECT_EQ(d.survey.at(12345 - 1000 + 1), Need::Update);
  EXPECT_EQ(one.rangeQuestions, static_cast<int>(std::size(kLevels)));
  EXPECT_LE(one.keysLooked, kLevels[std::size(kLevels) - 1]);
}

}  // namespace
}  // namespace replication
