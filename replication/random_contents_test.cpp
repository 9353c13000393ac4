// The batched run against the per-product reference on random contents: a
// test per seed, in an executable of its own so that CTest starts these, the
// longest, first.

#include "replication/differential_fixture.h"

namespace replication {
namespace {

// Random central rows on a branch of every shape, from two starting points;
// each seed a test of its own.
class RandomContents : public Differential, public ::testing::WithParamInterface<int> {};

TEST_P(RandomContents, EndTheSameAsThePerProductRun) {
  const int seed = GetParam();
  shapeBranch(seed);
  std::mt19937 rng(static_cast<unsigned>(seed));
  const int keyRange = 900;
  seedCentralRandom(rng, 1400, keyRange);  // more than two batches, keys repeat

  // From a branch holding some of the products...
  exec("juazeiro",
       "insert into cadprod (codprod, pcompra, descricao) values (5, 1, 'velho'), "
       "(5, 2, 'velho'), (2000, 3, 'só na filial')");
  expectSameAsReference();

  // ...and from one nearly up to date, with the small differences that matter.
  restoreBranch();
  ASSERT_EQ(btnAtualizarClick(endpoints, window, Algorithm::PerProduct), Outcome::Done);
  perturbBranch(rng, keyRange);
  const std::vector<Result> r = expectSameAsReference();
  // Some products are found up to date and skipped: the comparison went
  // through all their columns, binary floats included. (A DATE column loses
  // the central times of day, so there every product differs.)
  if (std::string(kDateTypes[seed % 4]) != "DATE") {
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LT(r[i].rewritten, r[0].rewritten);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomContents, ::testing::Range(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace replication
