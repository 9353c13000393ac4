// Reading the central products a batch at a time: whatever the survey says,
// every product to write is taken once and in order, those needing nothing
// are passed over, one that must go alone is never batched, and a batch
// stays within its size, its span and the branch's packet limit.

#include "replication/batches.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "replication/branch_table.h"
#include "replication/run_fixture.h"

namespace replication {
namespace {

class Batches : public RunFixture {};

TEST_F(Batches, TakeEveryProductToWriteOnceAndInOrder) {
  constexpr int kRows = kSpan + 1500;
  seedCentral(1, kRows);
  Origem.SetConnected(true);
  Juazeiro.SetConnected(true);
  qryProduto.Open();
  ASSERT_EQ(qryProduto.RecordCount(), kRows);
  const BranchTable table = readBranchTable(Juazeiro);

  struct Case {
    const char* name;
    std::function<Need(int recNo)> need;
    std::uint64_t maxPacket = 0;
    bool fullBatches = false;  // kBatch products each, but the last
  };
  const Case cases[] = {
      {"all to write", [](int) { return Need::Update; }, 0, true},
      {"nothing to write", [](int) { return Need::Nothing; }},
      {"one in fifty", [](int r) { return r % 50 == 0 ? Need::Insert : Need::Nothing; }},
      {"every seventh alone", [](int r) { return r % 7 == 0 ? Need::Alone
                                                 : r % 3    ? Need::Update
                                                            : Need::Nothing; }},
      {"alone first and last", [](int r) { return r == 1 || r == kRows ? Need::Alone : Need::Insert; }},
      {"a small packet limit", [](int) { return Need::Update; }, 64 * 1024},
      {"a packet too small for one product", [](int) { return Need::Insert; }, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchTable t = table;
    t.maxPacket = c.maxPacket;
    CentralReader reader;
    ASSERT_TRUE(reader.prepare(qryProduto, t));
    Survey survey;
    for (int r = 1; r <= kRows; ++r) {
      survey.need.push_back(c.need(r));
      survey.rows.push_back(static_cast<std::uint32_t>(r % 3));
    }

    std::vector<int> want, taken;
    for (int r = 1; r <= kRows; ++r)
      if (survey.at(r) != Need::Nothing) want.push_back(r);
    std::size_t largest = 0;
    qryProduto.SetRecNo(1);
    for (int guard = 0; !qryProduto.Eof(); ++guard) {
      ASSERT_LT(guard, 2 * kRows) << "no progress";
      const Batch b = readBatch(qryProduto, reader, survey, [] {});
      if (b.alone) {
        ASSERT_EQ(qryProduto.RecNo(), b.start);
        taken.push_back(b.start);  // written alone, as the run does
        qryProduto.Next();
        continue;
      }
      ASSERT_LE(static_cast<int>(b.products.size()), kBatch);
      ASSERT_LE(b.end - b.start, kSpan);
      ASSERT_TRUE(qryProduto.Eof() || qryProduto.RecNo() == b.end);
      if (b.products.empty()) {
        EXPECT_TRUE(b.end - b.start == kSpan || qryProduto.Eof()) << b.start;
      }
      largest = std::max(largest, b.products.size());
      int r = b.start;
      for (const Product& p : b.products) {
        for (; r < p.recNo; ++r) ASSERT_EQ(survey.at(r), Need::Nothing) << "row " << r << " passed over";
        ASSERT_NE(p.need, Need::Alone) << p.key;
        EXPECT_EQ(p.need, survey.at(p.recNo)) << p.key;
        EXPECT_EQ(p.rows, survey.rowsAt(p.recNo)) << p.key;
        EXPECT_EQ(p.key, p.recNo) << "the row's own key";
        taken.push_back(p.recNo);
        r = p.recNo + 1;
      }
      for (; r < b.end; ++r) ASSERT_EQ(survey.at(r), Need::Nothing) << "row " << r << " passed over";
    }
    EXPECT_EQ(taken, want);
    if (c.maxPacket) {
      EXPECT_LT(largest, 64u) << "the packet limit bounds a batch";
    }
    if (c.fullBatches) {
      EXPECT_EQ(largest, static_cast<std::size_t>(kBatch));
    }
  }
}

}  // namespace
}  // namespace replication
