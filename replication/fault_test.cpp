// A shop's link failing in the middle of a run: the branch (and, once, the
// central server) reached through the benchmark's proxy, which goes silent,
// resets or cuts a packet in half on command. Limits are shortened through
// the settings so that each case takes seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/proxy.h"
#include "db/writer_lock.h"
#include "replication/branch_connections.h"
#include "replication/branch_table.h"
#include "replication/run_fixture.h"
#include "replication/statement.h"
#include "sample/cadprod_schema.h"

namespace replication {
namespace {

using Clock = std::chrono::steady_clock;
namespace ts = testing_support;

constexpr int kProducts = 6000;  // six batches

// A window that notes when the run first said it was reconnecting.
struct TimedWindow : FakeWindow {
  std::optional<Clock::time_point> reconnecting;
  void setStatus(const std::string& text) override {
    if (!reconnecting && text.rfind("RECONECTANDO", 0) == 0) reconnecting = Clock::now();
    FakeWindow::setStatus(text);
  }
};

// A window the test can close from another thread.
struct ClosableWindow : FakeWindow {
  std::atomic<bool> closed{false};
  bool closing() override { return closed; }
};

int branchCount() { return std::stoi(ts::rows("juazeiro", "select count(*) from cadprod").at(0)); }

// Calls `fault` once the branch holds `atLeast` products (batches committed,
// the next in flight), from a thread of its own.
class Trigger {
 public:
  Trigger(int atLeast, std::function<void()> fault)
      : thread_([this, atLeast, fault = std::move(fault)] {
          while (!stop_ && branchCount() < atLeast) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (stop_) return;
          at_ = Clock::now();
          fault();
          fired_ = true;
        }) {}
  ~Trigger() {
    stop_ = true;
    thread_.join();
  }
  bool fired() const { return fired_; }
  Clock::time_point at() const { return at_; }

 private:
  std::atomic<bool> stop_{false}, fired_{false};
  Clock::time_point at_{};
  std::thread thread_;
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Faults : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    for (int from = 1; from <= kProducts; from += 1000) seedCentral(from, from + 999);
    // What an uninterrupted run leaves, product by product.
    ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);
    for (std::string& row : branch()) expected_.emplace(row.substr(0, row.find('|')), std::move(row));
    ts::exec("juazeiro", "truncate table cadprod");
  }

  // Endpoints whose branch is behind `proxy`: a slow line, so that a run
  // takes a few seconds and a fault lands in the middle of it.
  std::unique_ptr<db::Endpoints> behind(const bench::DelayProxy& proxy, std::vector<ts::Setting> more = {}) {
    std::vector<ts::Setting> s = {{"juazeiro", "port", std::to_string(proxy.port())},
                                  {"juazeiro", "read-timeout", "2"},
                                  {"juazeiro", "write-timeout", "2"},
                                  {"juazeiro", "lock-wait-timeout", "1"},
                                  {"juazeiro", "reconnect-waits", "1,1,1"}};
    s.insert(s.end(), more.begin(), more.end());
    return std::make_unique<db::Endpoints>(ts::settingsCopy("falhas.cnf", s));
  }

  // Every product on the branch is whole: as an uninterrupted run writes it.
  void expectWholeProducts(const char* name) const {
    for (const std::string& row : branch()) {
      const auto want = expected_.find(row.substr(0, row.find('|')));
      ASSERT_NE(want, expected_.end()) << name << ": a product the centre does not have: " << row;
      EXPECT_EQ(row, want->second) << name << ": half written";
    }
  }

  // Every product there, as an uninterrupted run writes it.
  void expectComplete(const char* name) const {
    EXPECT_EQ(branch().size(), expected_.size()) << name;
    expectWholeProducts(name);
  }

  std::map<std::string, std::string> expected_;  // by codprod

  static bool anyStartsWith(const std::vector<std::string>& statuses, const std::string& prefix) {
    for (const std::string& s : statuses)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// The link fails with batches committed and the next in flight; the run
// reconnects and goes on, and ends as an uninterrupted run does.
TEST_F(Faults, LostLinkMidBatchIsResumed) {
  struct Case {
    const char* name;
    std::function<void(bench::DelayProxy&)> fault;
    bool compressed = false;  // three lanes then, two batches in flight
  };
  const auto silent = [](bench::DelayProxy& p) {
    p.goSilent();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    p.comeBack();
  };
  const auto reset = [](bench::DelayProxy& p) { p.resetAll(); };
  const Case cases[] = {
      {"silent, back after 1.5 s", silent},
      {"reset", reset},
      {"cut halfway through a packet", [](bench::DelayProxy& p) { p.cutMidPacket(); }},
      {"silent, back after 1.5 s, compressed", silent, true},
      {"reset, compressed", reset, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::exec("juazeiro", "truncate table cadprod");
    // Compressed batches are a sixth of the bytes: a slower line keeps the
    // run long enough for the fault to land in its middle.
    bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), c.compressed ? 400 : 2000);
    auto e = c.compressed ? behind(proxy, {{"juazeiro", "compress", "on"}}) : behind(proxy);
    TimedWindow w;
    Outcome outcome;
    Clock::time_point faultAt;
    {
      Trigger trigger(2000, [&] { c.fault(proxy); });
      try {
        outcome = btnAtualizarClick(*e, w);
      } catch (const std::exception& ex) {
        std::string seen;
        for (const std::string& s : w.statuses) seen += "\n  " + s;
        for (const std::string& r : w.reasons) seen += "\n  reason: " + r;
        FAIL() << ex.what() << seen;
      }
      ASSERT_TRUE(trigger.fired()) << "the run ended before the fault";
      faultAt = trigger.at();
    }
    EXPECT_EQ(outcome, Outcome::Done);
    EXPECT_EQ(w.status(), "CONCLUÍDO COM SUCESSO...");
    EXPECT_TRUE(anyStartsWith(w.statuses, "RECONECTANDO À FILIAL JUAZEIRO (1 de 3)... RETOMA EM ")) << w.status();
    // Said in the summary too, and counted from the lost link on: bytes
    // of both sessions.
    ASSERT_EQ(w.summaries.size(), 1u);
    EXPECT_GE(w.summaries[0].reconnections, 1) << c.name;
    EXPECT_NE(summaryLine(w.summaries[0]).find("; reconectou "), std::string::npos) << summaryLine(w.summaries[0]);
    EXPECT_GT(w.summaries[0].bytes, 0) << c.name;
    expectComplete(c.name);
    ASSERT_TRUE(w.reconnecting.has_value());
    std::printf("[ fault    ] %s: noticed after %.1f s, run ended %.1f s after the fault\n", c.name,
                std::chrono::duration<double>(*w.reconnecting - faultAt).count(), secondsSince(faultAt));
  }
}

// The branch server restarted under the run (its sessions cut, its port
// closed for a few seconds): the run waits, reconnects and ends as an
// uninterrupted run does. The restarted server hands the ids of the run's
// old sessions to other clients: those are left alone.
TEST_F(Faults, BranchServerRestartedMidRunIsResumed) {
  const ts::ServerWide alone;  // every other test would lose the branch too
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  auto e = behind(proxy, {{"juazeiro", "reconnect-waits", "1,2,4,8,16"}, {"juazeiro", "connect-timeout", "2"}});
  TimedWindow w;
  Outcome outcome;
  Clock::time_point restartedAt;
  double restart = 0;
  std::vector<std::unique_ptr<db::Connection>> clients;
  {
    Trigger trigger(2000, [&] {
      unsigned long old = 0;
      for (const std::string& id :
           ts::rows("juazeiro", "select id from information_schema.processlist where db = '" + ts::database() + "'"))
        old = std::max(old, std::stoul(id));
      // The run comes back only once the clients are there.
      proxy.goSilent();
      const std::string cmd =
          std::string("bash ") + SERVERS_SCRIPT + " restart-lone '" + ts::servers().dir + "' >/dev/null 2>&1";
      const auto start = Clock::now();
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      restart = secondsSince(start);
      // Ordinary clients of the restarted server, up to past the run's old
      // ids: a run that ended its old sessions by number would end theirs.
      while (clients.empty() || clients.back()->sessionId() <= old) clients.push_back(ts::connect("juazeiro"));
      proxy.comeBack();
    });
    outcome = btnAtualizarClick(*e, w);
    restartedAt = trigger.at();
  }
  EXPECT_EQ(outcome, Outcome::Done) << w.status();
  EXPECT_TRUE(anyStartsWith(w.statuses, "RECONECTANDO À FILIAL JUAZEIRO (1 de 5)... RETOMA EM "));
  expectComplete("after the restart");
  int ended = 0;
  for (auto& c : clients) {
    try {
      c->execute("select 1");
    } catch (const db::Error&) {
      ++ended;
    }
  }
  EXPECT_EQ(ended, 0) << "of " << clients.size() << " other clients of the restarted server";
  ASSERT_TRUE(w.reconnecting.has_value());
  std::printf(
      "[ fault    ] branch restarted in %.1f s: noticed after %.1f s, run ended %.1f s after the "
      "restart began\n",
      restart, std::chrono::duration<double>(*w.reconnecting - restartedAt).count(), secondsSince(restartedAt));
}

// The branch's address reaches another server once the link comes back (a
// failover, a route changed): the run stops there naming both, and writes
// nothing on the server that now answers.
TEST_F(Faults, AnotherServerAnsweringAfterAReconnectStopsTheRun) {
  const int otherPort = ts::servers().branchPort;  // the ordinary branch server
  const ts::ServerWide alone;                      // the run's branch: the lone server
  const std::string otherSettings = ts::settingsCopy("outro.cnf", {{"juazeiro", "port", std::to_string(otherPort)}});
  db::Connection other(otherSettings, "juazeiro", "Outro");
  other.SetConnected(true);
  other.execute("drop table if exists cadprod");
  other.execute(sample::cadprodCreateTable());
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  auto e = behind(proxy);
  TimedWindow w;
  std::string failure;
  {
    Trigger trigger(2000, [&] {
      proxy.retarget(otherPort);
      proxy.resetAll();
    });
    try {
      btnAtualizarClick(*e, w);
      ADD_FAILURE() << "the run ended as done: " << w.status();
    } catch (const db::Error& ex) {
      failure = ex.what();
    }
    ASSERT_TRUE(trigger.fired());
  }
  EXPECT_EQ(failure.rfind("Ao refazer a conexão, a Filial Juazeiro respondeu de outro servidor (servidor ", 0), 0u)
      << failure;
  EXPECT_NE(failure.find(", porta " + std::to_string(otherPort) + ", pasta "), std::string::npos) << failure;
  EXPECT_NE(failure.find("; antes: servidor "), std::string::npos) << failure;
  EXPECT_NE(failure.find("): a cópia parou em PRODUTOS "), std::string::npos) << failure;
  EXPECT_EQ(ts::rows(other, "select count(*) from cadprod"), std::vector<std::string>{"0"});
  expectWholeProducts("on the server of before");
}

// A clerk registers on the branch, mid-run, a product the comparison found
// missing there: it ends as one row, updated to the centre's values.
TEST_F(Faults, ProductRegisteredOnTheBranchMidRunEndsAsOneRow) {
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  auto e = behind(proxy);
  TimedWindow w;
  Outcome outcome;
  {
    // The last product, in the last batch: its batch is sent seconds later.
    Trigger trigger(1000, [&] {
      ts::exec("juazeiro", "insert into cadprod (codprod, descricao) values (" + std::to_string(kProducts) +
                               ", 'cadastrado no balcão')");
    });
    outcome = btnAtualizarClick(*e, w);
    ASSERT_TRUE(trigger.fired());
  }
  EXPECT_EQ(outcome, Outcome::Done) << w.status();
  expectComplete("with the product registered mid-run");
  ASSERT_EQ(w.summaries.size(), 1u);
  EXPECT_EQ(w.summaries[0].inserted, kProducts - 1);
  EXPECT_EQ(w.summaries[0].updated, 1);
}

// With several branches the status says what the slowest one waits for,
// and for how long: a branch whose link is silent while it connects is
// "CONECTANDO À FILIAL PETROLINA... (2 s)", not a product status standing
// still; once its connect limit has passed, it is left out and the other
// is done.
TEST_F(Faults, TheStatusSaysWhatTheSlowestBranchWaitsFor) {
  const std::string petrolina = ts::database("petrolina");
  ts::exec("juazeiro", "create database " + petrolina);
  ts::exec("juazeiro", "create table " + petrolina + ".cadprod like " + ts::database() + ".cadprod");
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  const std::string settings =
      ts::settingsCopy("lenta.cnf", {{"filial-petrolina", "host", "127.0.0.1"},
                                     {"filial-petrolina", "port", std::to_string(proxy.port())},
                                     {"filial-petrolina", "database", petrolina},
                                     {"filial-petrolina", "user", "root"},
                                     {"filial-petrolina", "password", ts::password()},
                                     {"filial-petrolina", "connect-timeout", "4"}});
  db::Endpoints e(settings);
  db::Endpoints other(settings, db::Branch{"filial-petrolina", "Petrolina"});
  TimedWindow w;
  w.others = {&other};
  proxy.goSilent();
  EXPECT_EQ(btnAtualizarClick(e, w), Outcome::LeftOut) << w.status();
  for (const char* waited : {"CONECTANDO À FILIAL PETROLINA...", "CONECTANDO À FILIAL PETROLINA... (2 s)",
                             "CONECTANDO À FILIAL PETROLINA... (3 s)"})
    EXPECT_TRUE(std::find(w.statuses.begin(), w.statuses.end(), waited) != w.statuses.end()) << waited;
  EXPECT_EQ(w.status(), "CONCLUÍDO EM 1 DE 2 FILIAIS");
  expectComplete("on Juazeiro");
}

// A link that never comes back: after every attempt the run fails on the
// product it lost, as before; what was committed stays, and a rerun over a
// working link completes.
TEST_F(Faults, LinkGoneForLongerThanEveryAttemptFailsOnTheProduct) {
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  auto e = behind(proxy, {{"juazeiro", "connect-timeout", "2"}});
  TimedWindow w;
  Clock::time_point faultAt;
  try {
    Trigger trigger(2000, [&] { proxy.goSilent(); });
    try {
      btnAtualizarClick(*e, w);
    } catch (...) {
      faultAt = trigger.at();
      throw;
    }
    ADD_FAILURE() << "the run ended without the branch";
  } catch (const ProductError& ex) {
    // Lost while a product was sent, or while a batch's commit waited for
    // its answer (the batch named then).
    const std::string what = ex.what();
    EXPECT_TRUE(what.rfind("Produto codprod=", 0) == 0 ||
                what.find("foi enviado para confirmação e a resposta da filial não chegou") != std::string::npos)
        << what;
    EXPECT_TRUE(ex.connectionLost()) << what;
    EXPECT_GT(ex.recNo(), 1);
    EXPECT_EQ(w.reasons.size(), 3u) << "each new attempt's failure to open is reported";
    EXPECT_TRUE(anyStartsWith(w.statuses, "RECONECTANDO À FILIAL JUAZEIRO (3 de 3)"));
  }
  std::printf("[ fault    ] link gone for good: noticed after %.1f s, failed %.1f s after the fault\n",
              std::chrono::duration<double>(w.reconnecting.value_or(faultAt) - faultAt).count(), secondsSince(faultAt));
  EXPECT_FALSE(w.enabled) << "the controls stay disabled after a failure";
  const int kept = branchCount();
  EXPECT_GE(kept, 2000);
  expectWholeProducts("after the failure");

  // The server still keeps the failed run's sessions, which never heard of
  // the end of their link, and with them the branch table: a rerun is
  // refused, naming them, until each is ended (as an administrator would,
  // or the server after the idle limit).
  proxy.comeBack();
  auto fresh = behind(proxy);
  int refused = 0;
  for (;; ++refused) {
    FakeWindow again;
    const Outcome outcome = btnAtualizarClick(*fresh, again);
    if (outcome == Outcome::Done) break;
    ASSERT_EQ(again.warnings.size(), 1u);
    const std::string said = "já está sendo atualizada por outra execução (sessão ";
    const auto at = again.warnings[0].find(said);
    ASSERT_NE(at, std::string::npos) << again.warnings[0];
    ASSERT_LT(refused, 3) << again.warnings[0];
    ts::exec("juazeiro", "kill connection " + std::to_string(std::atol(again.warnings[0].c_str() + at + said.size())));
  }
  EXPECT_GE(refused, 1);
  expectComplete("after the rerun");
}

// Another run takes the branch while this one reconnects (the link reset:
// the server let go of this run's sessions, and so of the table's lock):
// this run stops there, naming the other, every product written whole and
// once.
TEST_F(Faults, BranchTakenByAnotherRunWhileReconnectingStopsThere) {
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  auto e = behind(proxy, {{"juazeiro", "reconnect-waits", "2"}});
  TimedWindow w;
  std::unique_ptr<db::Connection> other;
  std::string failure;
  {
    Trigger trigger(2000, [&] {
      proxy.resetAll();
      other = ts::connect("juazeiro");
      for (int i = 0; i < 150 && !db::takeWriterLock(*other, kBranchTable).taken; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    try {
      btnAtualizarClick(*e, w);
      ADD_FAILURE() << "the run ended as done";
    } catch (const db::Error& ex) {
      failure = ex.what();
    }
    ASSERT_TRUE(trigger.fired());
  }
  EXPECT_EQ(failure.rfind("A Filial Juazeiro passou a ser atualizada por outra execução (sessão " +
                              std::to_string(other->sessionId()) + " de root em 127.0.0.1:",
                          0),
            0u)
      << failure;
  EXPECT_NE(failure.find(" enquanto a conexão era refeita: a cópia parou em PRODUTOS "), std::string::npos) << failure;
  expectWholeProducts("after the stop");
  EXPECT_EQ(ts::rows("juazeiro", "select count(*) = count(distinct codprod) from cadprod"),
            std::vector<std::string>{"1"});
}

// The run's own branch connection ended on the server while its further
// connection writes a batch: the table stays taken (that connection holds its
// part of the lock), so no other run starts meanwhile; the run reconnects,
// ends its old sessions, takes the table again and ends with every product once.
TEST_F(Faults, TableStaysTakenWhileAFurtherConnectionWrites) {
  // The insert of product 1500 (the second batch, the further connection's)
  // waits until the test lets go of a lock.
  const std::string holding = "teste-segura-" + ts::database();
  auto hold = ts::connect("juazeiro");
  ts::exec(*hold, "do get_lock('" + holding + "', 0)");
  ts::exec("juazeiro",
           "create trigger t_segura before insert on cadprod for each row begin if new.codprod = 1500 "
           "then set @w = get_lock('" +
               holding + "', 60); set @r = release_lock('" + holding + "'); end if; end");
  db::Endpoints e(ts::settingsCopy("parte.cnf", {{"juazeiro", "reconnect-waits", "1"}}));
  FakeWindow w;
  auto run = std::async(std::launch::async, [&] { return btnAtualizarClick(e, w); });
  std::string held;
  for (int i = 0; i < 3000 && held.empty(); ++i) {
    const auto r = ts::rows("juazeiro",
                            "select id from information_schema.processlist where state = 'User lock' "
                            "and db = '" +
                                ts::database() + "'");
    if (!r.empty())
      held = r[0];
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(held.empty()) << "the insert was never held";
  const unsigned long main = e.Juazeiro.sessionId();
  std::optional<db::WriterLock> meanwhile;
  if (std::to_string(main) != held) {  // the batch held is a further connection's
    ts::exec("juazeiro", "kill connection " + std::to_string(main));
    for (int i = 0; i < 100; ++i) {
      meanwhile = db::takeWriterLock(*ts::connect("juazeiro"), kBranchTable);
      if (!meanwhile->taken && meanwhile->holder && meanwhile->holder->session != main) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ts::exec(*hold, "do release_lock('" + holding + "')");
  EXPECT_EQ(run.get(), Outcome::Done) << w.status();
  ASSERT_TRUE(meanwhile) << "the batch held was on the run's own connection";
  EXPECT_FALSE(meanwhile->taken);
  ASSERT_TRUE(meanwhile->holder);
  EXPECT_EQ(std::to_string(meanwhile->holder->session), held);
  expectComplete("after the reconnection");
}

// The answer to a batch's commit lost with the link, for good (the commit
// reached the server): the run fails saying that this batch may or may not
// have landed, and counts only what it knows landed.
TEST_F(Faults, CommitWhoseAnswerIsLostIsNamedAsUncertain) {
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  // In plain text, so that the proxy sees the commit go by.
  auto e = behind(
      proxy, {{"juazeiro", "ssl", "0"}, {"juazeiro", "connect-timeout", "2"}, {"juazeiro", "reconnect-waits", "1"}});
  TimedWindow w;
  std::string failure;
  int first = 0, last = 0;
  {
    Trigger trigger(2000, [&] { proxy.goSilentAfter("COMMIT"); });
    try {
      btnAtualizarClick(*e, w);
      ADD_FAILURE() << "the run ended as done";
    } catch (const ProductError& ex) {
      failure = ex.what();
      EXPECT_TRUE(ex.connectionLost());
      first = ex.recNo();
    }
    ASSERT_TRUE(trigger.fired());
  }
  const std::string said = "; o lote de PRODUTOS " + std::to_string(first) + " a ";
  const auto at = failure.find(said);
  ASSERT_NE(at, std::string::npos) << failure;
  last = std::atoi(failure.c_str() + at + said.size());
  EXPECT_NE(failure.find(" de 6000 foi enviado para confirmação e a resposta da filial não chegou: esses "
                         "produtos podem ou não ter sido gravados (os anteriores estão gravados)"),
            std::string::npos)
      << failure;
  ASSERT_EQ(w.summaries.size(), 1u);
  EXPECT_EQ(w.summaries[0].inserted + (last - first + 1), branchCount()) << failure;
  std::printf("[ fault    ] commit unanswered: %s\n", failure.c_str());
  expectWholeProducts("after the lost answer");
}

// Closing the window while the link is silent ends the run at once, not at
// the read limit; the batch in flight is never committed.
TEST_F(Faults, ClosingWhileTheLinkIsSilentStopsAtOnce) {
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2), 2000);
  auto e = behind(proxy, {{"juazeiro", "read-timeout", "60"}, {"juazeiro", "write-timeout", "60"}});
  ClosableWindow w;
  Clock::time_point closedAt;
  Outcome outcome;
  {
    Trigger trigger(2000, [&] {
      proxy.goSilent();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      closedAt = Clock::now();
      w.closed = true;
    });
    outcome = btnAtualizarClick(*e, w);
  }
  const double stopping = secondsSince(closedAt);
  EXPECT_EQ(outcome, Outcome::Interrupted);
  EXPECT_LT(stopping, 30.0) << "waited for the read limit";
  std::printf("[ fault    ] closed on a silent link: stopped in %.2f s\n", stopping);
  expectWholeProducts("after closing");
  EXPECT_EQ(branchCount() % 1000, 0) << "only whole batches were committed";
}

// Closing while the branch hashes its rows for the comparison on the second
// connection as the central table arrives (slowly), the branch's link gone
// silent with the hashing statement running (its answer then never comes):
// the run ends at once, not at the read limit, and nothing is written.
TEST_F(Faults, ClosingWhileTheBranchHashesOverASilentLinkStopsAtOnce) {
  ASSERT_EQ(run(Algorithm::Batched), Outcome::Done);  // up to date: only the comparison is left
  const auto before = branch();
  // Hashing a few thousand rows takes the server milliseconds: waiting for
  // the first row's lock (the copy into a table reads with shared locks,
  // the table's layout without), the statement stays in sight.
  auto holder = ts::connect("juazeiro");
  ts::exec(*holder, "begin");
  ts::exec(*holder, "select codprod from cadprod order by codprod limit 1 for update");
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2));
  bench::DelayProxy centralLine(ts::servers().centralPort, std::chrono::milliseconds(2), 1000);
  auto e = behind(proxy, {{"juazeiro", "read-timeout", "60"},
                          {"juazeiro", "write-timeout", "60"},
                          {"central", "port", std::to_string(centralLine.port())}});
  ClosableWindow w;
  std::atomic<bool> ended{false}, silenced{false};
  Clock::time_point closedAt{};
  std::thread watcher([&] {
    while (!ended) {
      const auto hashing = ts::rows("juazeiro",
                                    "select count(*) from information_schema.processlist "
                                    "where info like 'set statement max_heap_table_size%' and db = '" +
                                        ts::database() + "'");
      if (hashing.at(0) != "0") {
        proxy.goSilent();
        silenced = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        closedAt = Clock::now();
        w.closed = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Outcome outcome = btnAtualizarClick(*e, w);
  ended = true;
  watcher.join();
  ts::exec(*holder, "rollback");
  ASSERT_TRUE(silenced) << "the hashing was never seen running";
  const double stopping = secondsSince(closedAt);
  EXPECT_EQ(outcome, Outcome::Interrupted);
  EXPECT_LT(stopping, 5.0) << "waited for a limit";
  std::printf("[ fault    ] closed while the branch hashed on a silent link: stopped in %.2f s\n", stopping);
  EXPECT_EQ(branch(), before);
}

// Closing while a server is being opened over a silent link ends the run at
// once, not at the connect limit: a link that accepts and never answers, and
// one gone silent mid-way through the handshake (the greeting in, the
// client's answer out: the library then waits for the rest without our poll).
TEST_F(Faults, ClosingWhileOpeningOverASilentLinkStopsAtOnce) {
  struct Case {
    const char* group;
    int delayMs;        // each way
    int silentAfterMs;  // from the start of the run; 0: silent from the start
    int closedAfterMs;
  };
  for (const Case c : {Case{"central", 2, 0, 500}, Case{"juazeiro", 2, 0, 500}, Case{"juazeiro", 100, 250, 550}}) {
    const std::string name = std::string(c.group) + (c.silentAfterMs ? ", mid-handshake" : "");
    SCOPED_TRACE(name);
    const std::string group = c.group;
    const int port = group == "central" ? ts::servers().centralPort : ts::servers().branchPort;
    bench::DelayProxy proxy(port, std::chrono::milliseconds(c.delayMs));
    if (!c.silentAfterMs) proxy.goSilent();
    db::Endpoints e(ts::settingsCopy("abrindo.cnf", {{group, "port", std::to_string(proxy.port())},
                                                     {group, "connect-timeout", "60"},
                                                     {group, "read-timeout", "60"}}));
    ClosableWindow w;
    Clock::time_point closedAt;
    std::thread closer([&] {
      if (c.silentAfterMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.silentAfterMs));
        proxy.goSilent();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.closedAfterMs - c.silentAfterMs));
      closedAt = Clock::now();
      w.closed = true;
    });
    const Outcome outcome = btnAtualizarClick(e, w);
    closer.join();
    EXPECT_EQ(outcome, Outcome::Interrupted);
    EXPECT_TRUE(w.warnings.empty()) << w.warnings.front();
    const double stopping = secondsSince(closedAt);
    EXPECT_LT(stopping, 5.0) << "waited for a limit";
    std::printf("[ fault    ] closed while opening the %s: stopped in %.2f s\n", name.c_str(), stopping);
  }
  EXPECT_EQ(branchCount(), 0);
}

// The central connection lost while its rows are read: the run fails naming
// the central server, and nothing reaches the branch.
TEST_F(Faults, CentralLostWhileItsRowsAreRead) {
  bench::DelayProxy proxy(ts::servers().centralPort, std::chrono::milliseconds(2), 100);
  auto e = std::make_unique<db::Endpoints>(ts::settingsCopy(
      "central_falha.cnf", {{"central", "port", std::to_string(proxy.port())}, {"central", "read-timeout", "2"}}));
  FakeWindow w;
  std::thread silence([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proxy.goSilent();
  });
  const auto start = Clock::now();
  try {
    btnAtualizarClick(*e, w);
    ADD_FAILURE() << "the run read a silent central server";
  } catch (const db::Error& ex) {
    EXPECT_TRUE(ex.connectionLost()) << ex.what();
    EXPECT_NE(std::string(ex.what()).find("Central"), std::string::npos) << ex.what();
  }
  silence.join();
  std::printf("[ fault    ] central silent while read: noticed after %.1f s\n", secondsSince(start));
  EXPECT_EQ(branchCount(), 0);
}

// A branch's further connections, one owner for them: the second, opened
// ahead, is the one the comparison borrows and then the first further lane
// writes on; a third is another; after a lost link they are opened anew; an
// opening that a silent link holds is cut when the owner goes, not waited
// out.
TEST(BranchConnections, LendTheSecondOpenedAheadAndCutASilentOpening) {
  {
    db::Endpoints e(ts::servers().settingsFile);
    e.Juazeiro.SetConnected(true);
    BranchConnections connections(e);
    connections.openSecond();
    const std::atomic<bool> never{false};
    db::Connection* second = connections.lend(never);
    ASSERT_TRUE(second && second->Connected());
    EXPECT_EQ(connections.writer(1), second);
    db::Connection* third = connections.writer(2);
    ASSERT_TRUE(third && third->Connected());
    EXPECT_NE(ts::rows(*second, "select connection_id()"), ts::rows(*third, "select connection_id()"));
    EXPECT_EQ(connections.sessions().size(), 3u);
    connections.restart();
    db::Connection* again = connections.writer(1);
    ASSERT_TRUE(again && again->Connected());
    EXPECT_EQ(connections.sessions().size(), 2u);
  }
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(2));
  db::Endpoints e(ts::settingsCopy(
      "reserva.cnf", {{"juazeiro", "port", std::to_string(proxy.port())}, {"juazeiro", "connect-timeout", "60"}}));
  e.Juazeiro.SetConnected(true);
  proxy.goSilent();
  Clock::time_point ended;
  {
    BranchConnections connections(e);
    connections.openSecond();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ended = Clock::now();
  }
  EXPECT_LT(secondsSince(ended), 5.0);
}

// A further branch whose server never answers holds only itself: Juazeiro is
// written and done while the other still waits for its greeting, and the run
// says nothing until it ends, in one box.
TEST_F(RunFixture, SilentBranchHoldsOnlyItself) {
  seedCentral(1, 300);
  bench::DelayProxy proxy(ts::servers().branchPort, std::chrono::milliseconds(1));
  proxy.goSilent();
  const std::string settings = ts::settingsCopy("calada.cnf", {{"filial-sobral", "host", "127.0.0.1"},
                                                               {"filial-sobral", "port", std::to_string(proxy.port())},
                                                               {"filial-sobral", "user", "root"},
                                                               {"filial-sobral", "password", ts::password()},
                                                               {"filial-sobral", "connect-timeout", "3"}});
  db::Endpoints sobral(settings, db::Branch{"filial-sobral", "Sobral"});
  window.others = {&sobral};
  ASSERT_EQ(run(Algorithm::Batched), Outcome::LeftOut);
  ASSERT_EQ(window.warnings.size(), 1u);
  EXPECT_NE(window.warnings[0].find("Não foi possível conectar na Filial Sobral"), std::string::npos)
      << window.warnings[0];
  EXPECT_EQ(branch().size(), 300u);
  ASSERT_EQ(window.summaries.size(), 2u);
  const BranchSummary& juazeiro = window.summaries[0];
  const BranchSummary& silent = window.summaries[1];
  EXPECT_EQ(juazeiro.result, BranchSummary::Result::Done);
  EXPECT_EQ(silent.result, BranchSummary::Result::NotConnected);
  EXPECT_LT(juazeiro.end, silent.end - std::chrono::seconds(1)) << "Juazeiro waited for the silent branch";
  EXPECT_GE(silent.end - silent.start, std::chrono::milliseconds(2500));
  EXPECT_EQ(window.status(), "CONCLUÍDO EM 1 DE 2 FILIAIS");
  EXPECT_TRUE(window.enabled);
}

}  // namespace
}  // namespace replication
