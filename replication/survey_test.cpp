// The comparison's decisions against the full row's, and as the topology of
// the branch's hashing, its privileges, its locks and the kept hashes vary:
// the same decisions, and the run writes exactly them.

#include <cstring>
#include <filesystem>
#include <fstream>

#include "replication/differential_fixture.h"
#include "replication/hash_cache.h"
#include "testing/scratch_dir.h"

namespace replication {
namespace {

using Comparison = Differential;

// The checksums' decision against the full-row one, product by product: the
// survey may write what the full row would skip (a value whose stored form it
// cannot predict), never skip what the full row would write.
TEST_F(Comparison, ChecksumsNeverFindSameWhatTheFullRowFindsDifferent) {
  for (int seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing_support::recreateCadprod();
    SetUp();
    shapeBranch(seed);
    std::mt19937 rng(static_cast<unsigned>(100 + seed));
    seedCentralRandom(rng, 1400, 900);
    ASSERT_EQ(btnAtualizarClick(endpoints, window, Algorithm::PerProduct), Outcome::Done);
    perturbBranch(rng, 900);

    const Survey survey = surveyNow();
    std::string read;
    for (std::size_t i = 0; i < declared.size(); ++i)
      read += (i ? "," : "") + readExpression(declared[i], declared[i].name);

    // The full-row decision for every product the survey did not send alone.
    std::vector<Product> all;
    std::unordered_map<std::int64_t, std::size_t> byKey;
    for (qryProduto.SetRecNo(1); !qryProduto.Eof(); qryProduto.Next()) {
      if (survey.at(qryProduto.RecNo()) == Need::Alone) continue;
      std::optional<Product> p = reader.product(qryProduto);
      ASSERT_TRUE(p);
      byKey.emplace(p->key, all.size());
      all.push_back(std::move(*p));
    }
    std::vector<int> rowsOf(all.size());
    std::vector<bool> differs(all.size());
    db::Query branchRows(Juazeiro);
    branchRows.SQL.Add("select " + read + " from cadprod");
    for (branchRows.Open(); !branchRows.Eof(); branchRows.Next()) {
      const auto it = byKey.find(*wholeNumber(branchRows.Fields(kColumnCount).raw()));
      if (it == byKey.end()) continue;
      ++rowsOf[it->second];
      for (int c = 0; !differs[it->second] && c < kColumnCount; ++c)
        differs[it->second] = !branchHolds(declared[static_cast<std::size_t>(c)], branchRows.Fields(c),
                                           all[it->second].values[static_cast<std::size_t>(c)]);
    }
    std::vector<Need> want(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      want[i] = rowsOf[i] == 0 ? Need::Insert : differs[i] ? Need::Update : Need::Nothing;

    int same = 0, extra = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Product& p = all[i];
      const Need got = survey.at(p.recNo);
      if (got == want[i]) {
        ++same;
        continue;
      }
      EXPECT_TRUE(got == Need::Update && want[i] == Need::Nothing)
          << "codprod=" << p.key << ": checksums " << static_cast<int>(got) << ", full row "
          << static_cast<int>(want[i]);
      ++extra;
    }
    EXPECT_GT(survey.unchanged, 0);
    EXPECT_GT(survey.alone, 0);  // the repeated keys
    EXPECT_GT(same, 200);
    EXPECT_LE(survey.queries, 4);
  }
}

// Rows only the branch has (products the centre no longer lists, never
// deleted) in the gaps between central keys and past them: an up-to-date
// branch still takes a single query, and none of its products is written.
TEST_F(Comparison, BranchOnlyRowsKeepTheComparisonCheap) {
  seedCentral(1, 700);
  seedCentral(801, 1500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  exec("juazeiro",
       "insert into cadprod (codprod, descricao) values (750, 'só na filial'), "
       "(760, 'só na filial'), (5000, 'só na filial')");
  const Survey s = surveyNow();
  EXPECT_TRUE(s.hashedOnce);
  EXPECT_EQ(s.queries, 1);
  EXPECT_EQ(s.unchanged, 1400);
  EXPECT_EQ(s.inserts + s.updates + s.alone, 0);
}

// The survey's reads lock none of the branch's rows, also on a connection
// that writes in transactions as the run's does: the run's other connection
// and the shop's own must never wait on them.
TEST_F(Comparison, SurveyLocksNoBranchRows) {
  seedCentral(1, 1500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  exec("juazeiro", "update cadprod set pcompra = pcompra + 1 where codprod in (10, 900)");
  Juazeiro.setAutocommit(false);
  const Survey s = surveyNow();
  EXPECT_TRUE(s.hashedOnce);
  EXPECT_EQ(s.updates, 2);
  EXPECT_EQ(rows("juazeiro",
                 "select coalesce(sum(trx_rows_locked), 0) from information_schema.innodb_trx "
                 "where trx_mysql_thread_id = " +
                     std::to_string(Juazeiro.sessionId())),
            std::vector<std::string>{"0"});
  Juazeiro.rollback();
  Juazeiro.setAutocommit(true);
}

// A table of more than one chunk is hashed by two connections at once, each
// range and product then looked at where its hashes are: the decisions are
// those of one connection alone, and the run writes exactly them. Not spread
// (a server busy with other branches), the second is left out.
TEST_F(Comparison, TwoConnectionsShareTheBranchsHashing) {
  ASSERT_NO_FATAL_FAILURE(branchWithScatteredDifferences());
  const std::unique_ptr<db::Connection> again = endpoints.openBranchAgain();
  Lent second(again.get());
  const Survey two = surveyNow(&second);
  EXPECT_TRUE(two.hashedOnce);
  EXPECT_GT(two.secondChunks, 0);
  const Survey one = surveyNow();
  EXPECT_EQ(one.secondChunks, 0);
  EXPECT_EQ(two.need, one.need);
  const Survey kept = surveyNow(&second, nullptr, false);
  EXPECT_TRUE(kept.hashedOnce);
  EXPECT_EQ(kept.secondChunks, 0);
  EXPECT_EQ(kept.need, one.need);
  EXPECT_EQ(two.updates, 4);
  EXPECT_EQ(two.inserts, 2);
  EXPECT_EQ(two.unchanged, 19994);
  // Neither connection keeps a table or a lock.
  EXPECT_EQ(rows("juazeiro", "select count(*) from information_schema.innodb_trx where trx_mysql_thread_id in (" +
                                 std::to_string(Juazeiro.sessionId()) + "," + std::to_string(again->sessionId()) +
                                 ") and trx_rows_locked > 0"),
            std::vector<std::string>{"0"});

  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  const std::string sums = "select count(*), sum(pcompra), sum(codprod) from cadprod";
  EXPECT_EQ(rows("juazeiro", sums + " where codprod not in (16050, 20500)"), rows("central", sums));
}

// The branch's hashing begun on a second connection before the survey, in
// chunks by spans of keys: finished before the survey starts (every chunk
// the second's), or still going (the survey's connection takes what is left,
// and ranges are cut where the chunks change hands). The decisions are
// those of a survey alone, and the run writes exactly them. A table the
// survey would share is cut in two chunks at least; not spread, the second
// hashes every chunk, the survey's connection waiting for it. A table with a
// plain index on codprod, which every chunk would read whole, is hashed in
// one chunk up to the rows of a scan (uncounted, on the server's estimate,
// up to half of them); with its primary key on codprod, cut.
TEST_F(Comparison, HashingBegunEarlyGivesTheSameDecisions) {
  ASSERT_NO_FATAL_FAILURE(branchWithScatteredDifferences());
  struct Case {
    std::int64_t rowsPerChunk;
    bool spread, finished;
    int chunks;  // of 20,000 rows, the second's when finished or not spread
    std::int64_t rowsPerScan = 0;
  };
  const auto check = [this](const Case c, const Survey& alone) {
    SCOPED_TRACE(std::string(c.finished ? "finished before the survey" : "going on with the survey") + ", chunks of " +
                 std::to_string(c.rowsPerChunk) + (c.spread ? "" : ", not spread") + ", scans of " +
                 std::to_string(c.rowsPerScan));
    const std::unique_ptr<db::Connection> again = endpoints.openBranchAgain();
    EarlyHashes early(declared, digestFor(Juazeiro), c.rowsPerChunk, c.spread, c.rowsPerScan);
    std::shared_future<void> hashing = std::async(std::launch::async, [&] { early.hashOn(*again); }).share();
    if (c.finished) hashing.wait();
    // Still going, but begun: its chunks planned before the survey looks,
    // however slow the server, else the survey would hash on its own.
    while (!early.planned() && hashing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    ASSERT_TRUE(early.planned()) << "the early hashing did not plan its chunks";
    Lent second(again.get(), [&] { hashing.wait(); });
    const Survey s = surveyNow(&second, &early, c.spread);
    hashing.wait();
    EXPECT_TRUE(s.hashedOnce);
    if (c.finished || !c.spread) {
      EXPECT_EQ(s.secondChunks, c.chunks);
    }
    EXPECT_EQ(s.need, alone.need);
    EXPECT_EQ(s.updates, 4);
    EXPECT_EQ(s.inserts, 2);
    EXPECT_EQ(s.unchanged, 19994);
  };
  const Survey alone = surveyNow();
  for (const Case c : {Case{3000, true, true, 7}, Case{3000, true, false, 0}, Case{3000, true, false, 0},
                       Case{3000, true, false, 0}, Case{EarlyHashes::kRowsPerChunk, true, true, 2},
                       Case{EarlyHashes::kRowsPerChunk, false, true, 1}, Case{3000, false, false, 7},
                       Case{3000, true, true, 1, EarlyHashes::kRowsPerScan}, Case{3000, true, true, 7, 16000}})
    check(c, alone);
  exec("juazeiro", "alter table cadprod drop index codprod, add primary key (codprod)");
  const Survey keyed = surveyNow();
  EXPECT_EQ(keyed.need, alone.need);
  check(Case{3000, true, true, 7, EarlyHashes::kRowsPerScan}, keyed);
  check(Case{EarlyHashes::kRowsPerChunk, true, true, 2, EarlyHashes::kRowsPerScan}, keyed);

  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  const std::string sums = "select count(*), sum(pcompra), sum(codprod) from cadprod";
  EXPECT_EQ(rows("juazeiro", sums + " where codprod not in (16050, 20500)"), rows("central", sums));
}

// A branch user who may not make temporary tables: the survey has the
// branch hash its rows at each closer look instead, and the run ends alike.
TEST_F(Comparison, BranchUserWithoutTemporaryTablesIsSurveyedAlike) {
  const std::string user = "so_" + testing_support::database();
  exec("juazeiro", "drop user if exists '" + user + "'@'%'");
  exec("juazeiro", "create user '" + user + "'@'%' identified by 'umaSenha'");
  exec("juazeiro", "grant select, insert, update on " + testing_support::database() + ".cadprod to '" + user + "'@'%'");
  seedCentral(1, 2500);
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
  const std::string path = testing_support::settingsCopy(
      "so_cadprod.cnf", {{"juazeiro", "user", user}, {"juazeiro", "password", "umaSenha"}});
  endpoints.Juazeiro.setSettingsFile(path);
  Juazeiro.SetConnected(true);
  // Differences spread over the table, so that the survey looks closer.
  exec("juazeiro", "update cadprod set pcompra = pcompra + 1 where codprod in (10, 700, 1333, 2499)");
  exec("juazeiro", "delete from cadprod where codprod in (11, 1800)");
  const Survey s = surveyNow();
  EXPECT_FALSE(s.hashedOnce);
  EXPECT_EQ(s.updates, 4);
  EXPECT_EQ(s.inserts, 2);
  EXPECT_GT(s.queries, 2);
  expectSameAsReference();
  exec("juazeiro", "drop user '" + user + "'@'%'");
}

// The run's hashes kept from the last run are taken only for central rows of
// the same bytes under the same columns: after central changes of the kinds
// an exact comparison must see (a double's last bit, letter case, a trailing
// space, a second), after a branch column declared otherwise, and from
// a damaged file, the decisions are those of a survey that keeps nothing.
TEST_F(Comparison, HashesKeptFromTheLastRunGiveTheSameDecisions) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("replicador-kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  struct Reset {
    std::filesystem::path folder;
    ~Reset() {
      setHashCacheFolder("", "");
      std::filesystem::remove_all(folder);
    }
  } reset{folder};
  shapeBranch(3);  // binary floats, DATETIME(6)
  std::mt19937 rng(7);
  seedCentralRandom(rng, 1400, 1000000);  // hardly a key twice
  ASSERT_EQ(btnAtualizarClick(endpoints, window, Algorithm::PerProduct), Outcome::Done);

  // Each survey with hashes kept against one that keeps none, on the same tables.
  const auto expectSameDecisions = [&](const char* when) {
    SCOPED_TRACE(when);
    setHashCacheFolder("", "");
    const Survey none = surveyNow();
    setHashCacheFolder(folder.string(), "test");
    const Survey kept = surveyNow();
    EXPECT_EQ(kept.need, none.need);
    EXPECT_EQ(none.keptHashes, 0);
    EXPECT_GT(kept.updates, 0);
    EXPECT_GT(kept.unchanged, 0);
    return kept.keptHashes;
  };
  EXPECT_EQ(expectSameDecisions("nothing kept yet"), 0);
  const int all = expectSameDecisions("the same tables");
  EXPECT_GT(all, 100);  // of some 300, a hundred computed again (a kept hash is a hint)

  exec("central", "update cadprod set pcompra = pcompra * (1 + 1e-15) where codprod % 7 = 1");
  exec("central", "update cadprod set descricao = upper(descricao) where codprod % 11 = 2");
  exec("central", "update cadprod set CodGrupo = concat(CodGrupo, ' ') where codprod % 13 = 3");
  exec("central", "update cadprod set dtcadastro = dtcadastro + interval 1 second where codprod % 17 = 4");
  exec("central", "update cadprod set vlcredicms = -vlcredicms where codprod % 19 = 5");
  const int afterChanges = expectSameDecisions("central rows changed");
  EXPECT_GT(afterChanges, 0);
  EXPECT_LT(afterChanges, all);

  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    // Inside the last hash, before the file's own check: the entries stay in order.
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(entry.path()) - 12));
    f.put('\x5a');
  }
  EXPECT_EQ(expectSameDecisions("the kept file damaged"), 0);

  exec("juazeiro", "alter table cadprod modify CodGrupo VARCHAR(5)");  // was CHAR(5)
  EXPECT_EQ(expectSameDecisions("a branch column declared otherwise"), 0);
  EXPECT_GT(expectSameDecisions("then kept again"), 0);
}

// Kept hashes are a hint: a file whose own check holds but whose hashes
// do not (changed by hand, a bad disk, a bug of an older program) is caught
// by the share computed again, said on standard error, discarded, and the
// survey decides as one that keeps nothing; the next run keeps good ones.
TEST_F(Comparison, KeptHashesThatDoNotHoldAreDiscarded) {
  const testing_support::ScratchDir scratch("replicador-mantidos");
  const std::string folder = (scratch.path() / "dados").string();
  struct Reset {
    ~Reset() { setHashCacheFolder("", ""); }
  } reset;
  shapeBranch(3);
  std::mt19937 rng(11);
  seedCentralRandom(rng, 1400, 1000000);
  ASSERT_EQ(btnAtualizarClick(endpoints, window, Algorithm::PerProduct), Outcome::Done);
  exec("central", "update cadprod set pcompra = pcompra + 1 where codprod % 9 = 1");
  const Survey none = surveyNow();
  setHashCacheFolder(folder, "test");
  ASSERT_EQ(surveyNow().need, none.need);  // keeps them

  // The file as its header says it is laid out, every hash off by one bit,
  // saved again through its own writer: its check holds.
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) file = entry.path();
  const std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);  // closed before the file is replaced (Windows)
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  std::size_t at = bytes.find('\n') + 1;
  std::uint64_t size = 0, count = 0;
  std::memcpy(&size, bytes.data() + at, 8);
  const std::string key = bytes.substr(at + 8, size);
  at += 8 + size;
  std::memcpy(&count, bytes.data() + at, 8);
  at += 8;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries(count);
  std::memcpy(entries.data(), bytes.data() + at, count * 16);
  ASSERT_GT(count, 200u);
  for (auto& [fingerprint, hash] : entries) hash ^= 1;
  HashCache::save(folder, key, entries);
  ASSERT_EQ(HashCache::load(folder, key).size(), count);

  ::testing::internal::CaptureStderr();
  const Survey misled = surveyNow();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(misled.need, none.need);
  EXPECT_EQ(misled.keptHashes, 0);
  EXPECT_NE(said.find("o arquivo de hashes guardados em " + folder + " não confere com os produtos"), std::string::npos)
      << said;
  const Survey again = surveyNow();
  EXPECT_EQ(again.need, none.need);
  EXPECT_GT(again.keptHashes, 100) << "kept again, good ones";
}

}  // namespace
}  // namespace replication
