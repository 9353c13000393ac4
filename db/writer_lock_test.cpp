#include "db/writer_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "db/connection.h"
#include "testing/test_servers.h"

namespace {

namespace ts = testing_support;

class WriterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::exec("juazeiro", "create database " + ts::database("outra"));
    // The branch server reached through its socket, as a second group of
    // the file: another address for the same database.
    bySocket_ = ts::settingsCopy("socket.cnf", {{"filial-socket", "host", "localhost"},
                                                {"filial-socket", "socket", ts::servers().dir + "/branch/mysqld.sock"},
                                                {"filial-socket", "database", ts::database()},
                                                {"filial-socket", "user", "root"}});
  }

  std::unique_ptr<db::Connection> viaSocket() const {
    auto c = std::make_unique<db::Connection>(bySocket_, "filial-socket", "Filial Socket");
    c->SetConnected(true);
    return c;
  }

  std::string bySocket_;
};

// One table, reached by TCP and by the socket: the second run is refused and
// told who holds it and since when; once let go, it is taken.
TEST_F(WriterLockTest, OneHolderPerTableWhateverTheAddress) {
  auto first = ts::connect("juazeiro");
  auto second = viaSocket();
  const std::int64_t before = std::time(nullptr);
  const db::WriterLock got = db::takeWriterLock(*first, "cadprod");
  ASSERT_TRUE(got.taken);
  EXPECT_NE(got.where.find(", banco " + ts::database()), std::string::npos) << got.where;

  const db::WriterLock refused = db::takeWriterLock(*second, "cadprod");
  EXPECT_FALSE(refused.taken);
  EXPECT_EQ(refused.name, got.name);
  ASSERT_TRUE(refused.holder);
  EXPECT_EQ(refused.holder->session, first->sessionId());
  EXPECT_EQ(refused.holder->user, "root");
  EXPECT_EQ(refused.holder->host.rfind("127.0.0.1:", 0), 0u) << refused.holder->host;
  ASSERT_TRUE(refused.holder->since);
  EXPECT_GE(*refused.holder->since, before - 1);
  EXPECT_LE(*refused.holder->since, std::time(nullptr) + 1);

  // Another table of the same database, and the same table in another one,
  // are other locks.
  EXPECT_TRUE(db::takeWriterLock(*second, "cadprod_outra").taken);
  auto other = ts::connect("juazeiro");
  other->execute("use " + ts::database("outra"));
  EXPECT_TRUE(db::takeWriterLock(*other, "cadprod").taken);

  db::releaseLocks(*first);
  EXPECT_TRUE(db::takeWriterLock(*second, "cadprod").taken);
}

// A further connection that writes keeps the table taken after its run's
// main connection is gone; one the caller is ending is waited for.
TEST_F(WriterLockTest, FurtherWritersHoldTheTableAndEndedOnesAreWaitedFor) {
  auto main = ts::connect("juazeiro");
  auto lane = ts::connect("juazeiro");
  const db::WriterLock got = db::takeWriterLock(*main, "cadprod");
  ASSERT_TRUE(got.taken);
  lane->execute("do get_lock('" + db::writerPart(got.name, 1) + "', 0)");
  main->SetConnected(false);

  auto next = viaSocket();
  const db::WriterLock refused = db::takeWriterLock(*next, "cadprod");
  EXPECT_FALSE(refused.taken);
  ASSERT_TRUE(refused.holder);
  EXPECT_EQ(refused.holder->session, lane->sessionId());
  EXPECT_FALSE(refused.holder->since) << "a further connection does not say when";

  // Ours, being ended: waited for.
  const unsigned long ended = lane->sessionId();
  auto closing = std::async(std::launch::async, [&lane] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lane->SetConnected(false);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(db::takeWriterLock(*next, "cadprod", 10, {ended}).taken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  closing.get();
}

}  // namespace
