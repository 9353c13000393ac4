#include "replication/pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "replication/batches.h"
#include "replication/lane.h"
#include "replication/product_step.h"
#include "replication/texts.h"

namespace replication {

namespace {

// A batch and the lane writing it. While a step runs on a worker thread, the
// job is that thread's: the future hands it back, failure included.
struct Job {
  std::unique_ptr<Lane> lane;
  Batch batch;
  std::exception_ptr failure;
  bool committing = false;  // the failure, if any, is the commit's
};

template <typename Step>
std::future<Job> onWorker(Job job, Step step) {
  return std::async(std::launch::async, [job = std::move(job), step]() mutable {
    try {
      step(job);
    } catch (...) {
      job.failure = std::current_exception();
    }
    return std::move(job);
  });
}

// A batch sent and not yet committed.
struct InFlight {
  std::future<Job> job;
  explicit operator bool() const { return job.valid(); }
};

class Pipeline {
 public:
  Pipeline(db::Endpoints& e, BranchConnections& connections, Progress& p, int total, const Survey& survey,
           const CentralReader& reader, const BranchTable& table, const db::WriterLock& lock, bool arrays,
           Landed& landed)
      : e_(e),
        connections_(connections),
        p_(p),
        total_(total),
        survey_(survey),
        reader_(reader),
        table_(table),
        lock_(lock),
        arrays_(arrays),
        landed_(landed) {}

  // Lets go of the lanes off the window's thread: giving autocommit back or
  // rolling back is a round trip each. Closing: no round trip more on a link
  // that may be silent; what was not committed is rolled back by the server
  // with the connection.
  ~Pipeline() {
    try {
      const bool closing = p_.closing();
      if (closing) connections_.cut();
      offThread(p_, [this] {
        for (auto* ready : {&secondReady_, &thirdReady_})
          if (ready->valid())
            if (auto extra = ready->get()) idle_.push_back(std::move(extra));
        idle_.clear();
      });
    } catch (...) {
      // Lanes never throw on closing; nothing else runs here.
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // False when the main lane cannot write here (its key not batchable).
  bool prepare() {
    auto main = std::make_unique<Lane>(e_.Juazeiro, true);
    if (!main->prepare(arrays_, table_.declared, writesReadCommitted(table_))) return false;
    idle_.push_back(std::move(main));
    // A second connection lets the server write one batch while the next is
    // checked and sent: both of its cores work; a branch that allows one
    // connection per user is served by one lane.
    secondReady_ = openingLane(1);
    return true;
  }

  Outcome walk() {
    db::Query& P = e_.qryProduto;
    if (survey_.inserts + survey_.updates > 2 * kBatch) openThird();
    // Oldest first; committed in that order.
    std::deque<InFlight> inFlight;
    p_.processEvents();
    for (;;) {
      while (!P.Eof()) {
        if (p_.closing()) {
          settleOldest(inFlight, 0);
          return Outcome::Interrupted;
        }
        p_.setStatus(productStatus(P.RecNo(), total_));
        Batch next = readBatch(P, reader_, survey_, [this] { p_.processEvents(); });
        if (next.alone) {
          // A key or a value that cannot be batched: what is in flight goes
          // first, then this product alone.
          const Settled s = settleOldest(inFlight, 0);
          if (s == Settled::Interrupted) return Outcome::Interrupted;
          if (s == Settled::Replayed) continue;  // read again from where it ended
          P.SetRecNo(next.start);
          if (walkProducts(e_, p_, total_, &writing_, 1, true) == Outcome::Interrupted) return Outcome::Interrupted;
          continue;
        }
        if (next.products.empty()) {
          // The branch holds them all already: settled once what is in
          // flight is committed.
          if (inFlight.empty())
            moved(next.end - 1);
          else
            clearTo_ = next.end;
          continue;
        }
        if (!inFlight.empty())
          for (auto* ready : {&secondReady_, &thirdReady_})
            if (ready->valid())
              if (auto extra = wait(*ready)) idle_.push_back(std::move(extra));
        if (idle_.empty()) {
          // Every lane holds a batch: the oldest must be done first.
          const Settled s = settleOldest(inFlight, inFlight.size() - 1);
          if (s == Settled::Interrupted) return Outcome::Interrupted;
          if (s == Settled::Replayed) continue;
        }
        inFlight.push_back(send(std::move(next)));
        // One lane commits while the others write: on a link whose queue
        // holds a commit behind the other lanes' bytes, a third lane keeps
        // the link busy meanwhile. One lane keeps its batch while the next
        // is read.
        const Settled s = settleOldest(inFlight, std::max<std::size_t>(1, lanes() - 1));
        if (s == Settled::Interrupted) return Outcome::Interrupted;
      }
      const Settled s = settleOldest(inFlight, 0);
      if (s == Settled::Interrupted) return Outcome::Interrupted;
      if (s == Settled::Committed) return Outcome::Done;
    }
  }

 private:
  // Over a link, a third lane for a run of several batches: a lane's commit
  // waits in the link's queue behind the other lanes' batches, and with two
  // lanes the link would idle a round trip after each batch meanwhile.
  void openThird() {
    if (!e_.Juazeiro.compressed()) return;
    thirdReady_ = openingLane(2);
  }

  // A further lane, its connection (part `part` of the further ones) opened
  // and the lane prepared on a thread of its own; it holds that part of the
  // table's lock as it writes. Null when it does not open or prepare: the
  // run goes on with the lanes it has.
  std::future<std::unique_ptr<Lane>> openingLane(int part) {
    return std::async(std::launch::async, [this, part]() -> std::unique_ptr<Lane> {
      try {
        db::Connection* c = connections_.writer(part);
        if (!c) return nullptr;
        auto lane = std::make_unique<Lane>(*c, false);
        if (!lane->prepare(arrays_, table_.declared, writesReadCommitted(table_))) return nullptr;
        if (!lock_.name.empty()) lane->holdPart(db::writerPart(lock_.name, part));
        return lane;
      } catch (const db::Error&) {
      }
      return nullptr;
    });
  }

  // Status and gauge at product `last`, all before it being on the branch.
  void moved(int last) {
    landed_.settled = last + 1;
    p_.setStatus(productStatus(last, total_));
    p_.setPosition(last < total_ ? last + 1 : total_);
    p_.processEvents();
  }

  // Reads ahead: the batch goes to an idle lane, which writes it on a worker
  // thread.
  InFlight send(Batch batch) {
    clearTo_ = 0;  // what needed nothing before it is behind it now
    InFlight f;
    Job job{std::move(idle_.back()), std::move(batch), nullptr};
    idle_.pop_back();
    busy_.push_back(&job.lane->connection());
    f.job = onWorker(std::move(job), [](Job& j) { j.lane->write(j.batch); });
    return f;
  }

  // Waits as waitPumping does; once the window closes, the batches in flight
  // are abandoned: their sockets are cut, so a silent link or a lock held
  // elsewhere does not keep the operator waiting, and what they wrote is
  // never committed (the server rolls it back with the connection). A third
  // lane still opening is cut too.
  template <typename T>
  T wait(std::future<T>& f) {
    return waitPumping(p_, f, [this] {
      for (db::Connection* c : busy_) c->cancel();
      connections_.cut();
    });
  }

  // Commits a written batch, off the window's thread too (on a slow link a
  // commit is a round trip). False when it failed: it is rolled back.
  bool commit(Job& job) {
    if (!job.failure) {
      std::future<Job> committed = onWorker(std::move(job), [](Job& j) {
        j.committing = true;
        j.lane->commit(j.batch);
      });
      job = wait(committed);
    }
    forget(job);
    if (job.failure) {
      rollback(job);
      return false;
    }
    for (const Product& p : job.batch.products) ++(p.need == Need::Insert ? landed_.inserted : landed_.updated);
    idle_.push_back(std::move(job.lane));
    moved(job.batch.end - 1);
    return true;
  }

  void forget(const Job& job) { std::erase(busy_, &job.lane->connection()); }

  void rollback(Job& job) {
    forget(job);
    job.lane->rollback();
    idle_.push_back(std::move(job.lane));
  }

  // The batch's products one by one: ends at the product that is refused
  // (throwing), or writes them all; those it passed over needed nothing and
  // are not written (nor counted as written). False when the window closed
  // first.
  bool replay(const Job& job) {
    db::Query& P = e_.qryProduto;
    for (const Product& p : job.batch.products) {
      // Those before it are on the branch: written, or needing nothing.
      landed_.settled = std::max(landed_.settled, p.recNo);
      P.SetRecNo(p.recNo);
      if (walkProducts(e_, p_, total_, &writing_, 1, true) == Outcome::Interrupted) return false;
    }
    if (job.batch.end <= P.RecordCount()) P.SetRecNo(job.batch.end);
    moved(job.batch.end - 1);
    return true;
  }

  enum class Settled { Committed, Replayed, Interrupted };

  // Commits the oldest batches in flight until `keep` are left. One that
  // fails is replayed product by product after the later ones are undone
  // (they may hold locks the replay needs); reading then goes on from where
  // the replay ended. A commit whose answer was lost with its connection
  // may have landed or not: replayed at once, the batch could land twice;
  // the connection is lost for the run instead, which ends that session
  // before comparing again from the batch's first product.
  Settled settleOldest(std::deque<InFlight>& inFlight, std::size_t keep) {
    while (inFlight.size() > keep) {
      Job job = wait(inFlight.front().job);
      inFlight.pop_front();
      if (commit(job)) {
        // The newest committed: what needed nothing after it is settled too.
        if (inFlight.empty() && clearTo_ > job.batch.end) moved(clearTo_ - 1);
        continue;
      }
      while (!inFlight.empty()) {
        Job later = wait(inFlight.front().job);
        inFlight.pop_front();
        rollback(later);
      }
      clearTo_ = 0;  // read again from where the replay ends
      if (job.committing) unanswered(job);
      failOnLocked(job);
      return replay(job) ? Settled::Replayed : Settled::Interrupted;
    }
    return Settled::Committed;
  }

  // A batch that waited out the lock limit on rows another session holds:
  // replayed product by product, each locked product would wait the limit
  // once more. The rows still locked are asked for at once instead (SKIP
  // LOCKED), the products before the first of them written as a batch of
  // their own, and the run fails on it as the per-product step names it.
  // Returns when that cannot be told (a server without SKIP LOCKED, a gap
  // lock on a product to insert, a failure of the products before): the
  // batch is then replayed as any other.
  void failOnLocked(Job& job) {
    try {
      std::rethrow_exception(job.failure);
    } catch (const db::Error& ex) {
      if (!ex.lockTimeout() || job.committing) return;
    } catch (...) {
      return;
    }
    std::string keys;
    for (const Product& p : job.batch.products)
      if (p.need == Need::Update) keys.append(keys.empty() ? "" : ",").append(std::to_string(p.key));
    if (keys.empty()) return;
    Lane& lane = *idle_.back();  // every batch in flight was rolled back: all lanes are idle
    std::vector<Product>& products = job.batch.products;
    std::size_t locked = products.size();
    Batch before;
    const bool written = offThread(p_, [&] {
      db::Connection& c = lane.connection();
      try {
        db::Query q(c);
        q.SQL.setText("select codprod from cadprod where codprod in (" + keys + ") for update skip locked");
        q.Open();
        std::vector<std::int64_t> free;
        for (; !q.Eof(); q.Next())
          if (const auto k = wholeNumber(q.Fields(0).raw())) free.push_back(*k);
        q.Close();
        for (std::size_t i = 0; i < products.size() && locked == products.size(); ++i)
          if (products[i].need == Need::Update && std::find(free.begin(), free.end(), products[i].key) == free.end())
            locked = i;
        if (locked == products.size()) {
          lane.rollback();
          return false;
        }
        before.start = job.batch.start;
        before.end = products[locked].recNo;
        before.products.assign(products.begin(), products.begin() + static_cast<std::ptrdiff_t>(locked));
        if (!before.products.empty()) lane.write(before);
        lane.commit(before);
        return true;
      } catch (const db::Error&) {
        lane.rollback();
        return false;
      }
    });
    if (!written) return;
    for (const Product& p : before.products) ++(p.need == Need::Insert ? landed_.inserted : landed_.updated);
    moved(products[locked].recNo - 1);
    e_.qryProduto.SetRecNo(products[locked].recNo);
    try {
      std::rethrow_exception(job.failure);
    } catch (const db::Error& ex) {
      throw productFailure(e_.qryProduto, total_, e_.Juazeiro.lockWaitTimeout(), ex);
    }
  }

  // Throws a lost connection at the batch's first product when its commit
  // failed so; its products are then neither counted nor known.
  void unanswered(const Job& job) {
    try {
      std::rethrow_exception(job.failure);
    } catch (const db::Error& ex) {
      if (!ex.connectionLost()) return;
      landed_.uncertain = std::pair{job.batch.start, job.batch.end - 1};
      throw ProductError(productStatus(job.batch.start, total_) + ": " + ex.what(), job.batch.start, true);
    } catch (...) {
    }
  }

  std::size_t lanes() const { return idle_.size() + busy_.size(); }

  db::Endpoints& e_;
  BranchConnections& connections_;
  Progress& p_;
  int total_;
  const Survey& survey_;
  const CentralReader& reader_;
  const BranchTable& table_;
  const db::WriterLock& lock_;
  bool arrays_;
  Landed& landed_;
  ProductWriting writing_{table_, landed_};
  // The end of the products after the newest batch in flight that need
  // nothing; 0 when none.
  int clearTo_ = 0;
  std::vector<std::unique_ptr<Lane>> idle_;
  std::vector<db::Connection*> busy_;  // connections of the batches in flight, to cut on closing
  std::future<std::unique_ptr<Lane>> secondReady_;
  std::future<std::unique_ptr<Lane>> thirdReady_;  // see openThird
};

}  // namespace

Outcome writeBatches(db::Endpoints& e, BranchConnections& connections, Progress& progress, int total,
                     const Survey& survey, const CentralReader& reader, const BranchTable& table,
                     const db::WriterLock& lock, bool arrays, Landed& landed) {
  Pipeline pipeline(e, connections, progress, total, survey, reader, table, lock, arrays, landed);
  if (!pipeline.prepare()) {
    const ProductWriting writing{table, landed};
    return walkProducts(e, progress, total, &writing, -1);
  }
  return pipeline.walk();
}

}  // namespace replication
