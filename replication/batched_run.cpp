#include "replication/batched_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "db/writer_lock.h"
#include "replication/batches.h"
#include "replication/lane.h"
#include "replication/product_step.h"
#include "replication/spare_branch.h"
#include "replication/survey.h"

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
  Pipeline(db::Endpoints& e, RunWindow& w, int total, BranchSide& branch)
      : e_(e), w_(w), total_(total), branch_(branch) {}

  // Lets go of the lanes off the window's thread: the second may still be
  // connecting (a run with nothing to write never waited for it), and giving
  // autocommit back or rolling back is a round trip each.
  ~Pipeline() {
    try {
      const bool closing = w_.closing();
      offThread(w_, [this, closing] {
        if (extraReady_.valid()) {
          if (auto extra = extraReady_.get()) adopt(std::move(extra));
        }
        if (thirdReady_.valid()) {
          if (closing) thirdConnection_->cancel();
          if (auto extra = thirdReady_.get()) adopt(std::move(extra));
        }
        // Closing: no round trip more on a link that may be silent; what was
        // not committed is rolled back by the server with the connection.
        if (closing)
          for (auto& lane : idle_) lane->connection().cancel();
        else
          for (auto& lane : idle_)
            if (&lane->connection() != &e_.Juazeiro)
              branch_.bytes += std::max<std::int64_t>(0, sessionBytes(lane->connection()));
        idle_.clear();
      });
    } catch (...) {
      // Lanes never throw on closing; nothing else runs here.
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // False when the tables do not suit batching.
  bool prepare(bool arrays) {
    // A table that undoes nothing cannot take a batch back: written product
    // by product, a failure stops at its product with nothing after it.
    if (!branch_.table.transactional) return false;
    if (!reader_.prepare(e_.qryProduto, branch_.table)) return false;
    // Its round trips add up on a slow link: off the window's thread.
    auto main = std::make_unique<Lane>(e_.Juazeiro);
    // Closing cuts it: the run then ends as interrupted.
    auto prepared =
        std::async(std::launch::async, [&main, arrays, this] { return main->prepare(arrays, branch_.table.declared); });
    if (!waitPumping(w_, prepared, [this] { e_.Juazeiro.cancel(); })) return false;
    idle_.push_back(std::move(main));
    // A second connection lets the server write one batch while the next is
    // checked and sent: both of its cores work. It opens meanwhile; a branch
    // that allows one connection per user is served by one lane.
    arrays_ = arrays;
    extraReady_ = openingLane(1, [&e = e_, spare = branch_.spare]() -> std::unique_ptr<Lane> {
      std::unique_ptr<db::Connection> c = spare ? spare->take(e) : e.openBranchAgain();
      return c ? std::make_unique<Lane>(std::move(c)) : nullptr;
    });
    return true;
  }

  Outcome walk() {
    db::Query& P = e_.qryProduto;
    if (!surveyed()) return Outcome::Interrupted;
    if (survey_.inserts + survey_.updates > 2 * kBatch) openThird();
    // Oldest first; committed in that order.
    std::deque<InFlight> inFlight;
    w_.processEvents();
    for (;;) {
      while (!P.Eof()) {
        if (w_.closing()) {
          settleOldest(inFlight, 0);
          return Outcome::Interrupted;
        }
        w_.setStatus(productStatus(P.RecNo(), total_));
        Batch next = readBatch(P, reader_, survey_, [this] { w_.processEvents(); });
        if (next.alone) {
          // A key or a value that cannot be batched: what is in flight goes
          // first, then this product alone.
          const Settled s = settleOldest(inFlight, 0);
          if (s == Settled::Interrupted) return Outcome::Interrupted;
          if (s == Settled::Replayed) continue;  // read again from where it ended
          P.SetRecNo(next.start);
          if (walkProducts(e_, w_, total_, &branch_, 1, true) == Outcome::Interrupted) return Outcome::Interrupted;
          continue;
        }
        if (next.products.empty()) {
          // The branch holds them all already.
          if (inFlight.empty()) moved(next.end - 1);
          continue;
        }
        if (!inFlight.empty())
          for (auto* ready : {&extraReady_, &thirdReady_})
            if (ready->valid())
              if (auto extra = wait(*ready)) adopt(std::move(extra));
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
    thirdConnection_ =
        std::make_unique<db::Connection>(e_.Juazeiro.settingsFile(), e_.Juazeiro.group(), e_.Juazeiro.label());
    thirdReady_ = openingLane(2, [c = thirdConnection_.get()] {
      c->SetConnected(true);
      return std::make_unique<Lane>(*c);
    });
  }

  // A further lane, opened and prepared on a thread of its own: `open` gives
  // it its connection (null or db::Error when that does not open), which
  // holds part `part` of the table's lock as it writes. Null when it does
  // not open or prepare: the run goes on with the lanes it has.
  template <typename Open>
  std::future<std::unique_ptr<Lane>> openingLane(int part, Open open) {
    return std::async(std::launch::async,
                      [open = std::move(open), arrays = arrays_, part, lock = branch_.lock.name,
                       declared = branch_.table.declared]() -> std::unique_ptr<Lane> {
                        try {
                          std::unique_ptr<Lane> lane = open();
                          if (!lane || !lane->prepare(arrays, declared)) return nullptr;
                          if (!lock.empty()) lane->holdPart(db::writerPart(lock, part));
                          return lane;
                        } catch (const db::Error&) {
                        }
                        return nullptr;
                      });
  }

  // Compares the whole table with the branch before writing, on the main
  // lane's connection, off the window's thread; closing the window cuts it.
  // False when the window closed.
  bool surveyed() {
    survey_ = {};
    if (total_ == 0) return true;
    w_.setStatus(comparingStatus(e_.Juazeiro.label()));
    Lane& main = *idle_.front();
    const HelperConnection helper = [this](const std::atomic<bool>& stop) { return lendExtra(stop); };
    auto f = std::async(std::launch::async, [this, &main, &helper] {
      return surveyBranch(e_.qryProduto, reader_, main.connection(), main.declared(), branch_.table.maxPacket,
                          branch_.hashes, &helper, branch_.spare ? branch_.spare->early() : nullptr,
                          !branch_.sharedServer);
    });
    try {
      survey_ = waitPumping(w_, f, [this, &main] {
        main.connection().cancel();
        if (db::Connection* c = lent_.load()) c->cancel();
        if (branch_.spare) branch_.spare->cut();
      });
    } catch (const db::Error&) {
      if (w_.closing()) return false;
      throw;
    }
    if (helping_) adopt(std::move(helping_));
    lent_ = nullptr;
    // What an earlier attempt's unanswered commit left is known again.
    branch_.uncertain.reset();
    return !w_.closing();
  }

  // The second lane's connection for the survey, once it has opened: it
  // hashes part of the branch's rows, then waits idle for the writes.
  db::Connection* lendExtra(const std::atomic<bool>& stop) {
    if (!extraReady_.valid()) return nullptr;
    while (extraReady_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      if (stop) return nullptr;
    helping_ = extraReady_.get();
    if (!helping_) return nullptr;
    lent_ = &helping_->connection();
    return lent_;
  }

  void adopt(std::unique_ptr<Lane> extra) {
    branch_.sessions.push_back(extra->connection().sessionId());
    idle_.push_back(std::move(extra));
  }

  // Status and gauge at product `last`, all before it being on the branch.
  void moved(int last) {
    branch_.settled = last + 1;
    w_.setStatus(productStatus(last, total_));
    w_.setGaugeProgress(last < total_ ? last + 1 : total_);
    w_.processEvents();
  }

  // Reads ahead: the batch goes to an idle lane, which writes it on a worker
  // thread.
  InFlight send(Batch batch) {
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
    return waitPumping(w_, f, [this] {
      for (db::Connection* c : busy_) c->cancel();
      if (thirdConnection_) thirdConnection_->cancel();
    });
  }

  // Commits a written batch, off the window's thread too (on a slow link a
  // commit is a round trip). False when it failed: it is rolled back.
  bool commit(Job& job) {
    if (!job.failure) {
      std::future<Job> committed = onWorker(std::move(job), [](Job& j) {
        j.committing = true;
        j.lane->commit();
      });
      job = wait(committed);
    }
    forget(job);
    if (job.failure) {
      rollback(job);
      return false;
    }
    for (const Product& p : job.batch.products) ++(p.need == Need::Insert ? branch_.inserted : branch_.updated);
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

  // Product by product from the batch's start: ends at the product that is
  // refused (throwing), or writes them all. False when the window closed first.
  bool replay(const Job& job) {
    e_.qryProduto.SetRecNo(job.batch.start);
    return walkProducts(e_, w_, total_, &branch_, job.batch.end - job.batch.start, true) == Outcome::Done;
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
      if (commit(job)) continue;
      while (!inFlight.empty()) {
        Job later = wait(inFlight.front().job);
        inFlight.pop_front();
        rollback(later);
      }
      if (job.committing) unanswered(job);
      return replay(job) ? Settled::Replayed : Settled::Interrupted;
    }
    return Settled::Committed;
  }

  // Throws a lost connection at the batch's first product when its commit
  // failed so; its products are then neither counted nor known.
  void unanswered(const Job& job) {
    try {
      std::rethrow_exception(job.failure);
    } catch (const db::Error& ex) {
      if (!ex.connectionLost()) return;
      branch_.uncertain = std::pair{job.batch.start, job.batch.end - 1};
      throw ProductError(productStatus(job.batch.start, total_) + ": " + ex.what(), job.batch.start, true);
    } catch (...) {
    }
  }

  std::size_t lanes() const { return idle_.size() + busy_.size(); }

  db::Endpoints& e_;
  RunWindow& w_;
  int total_;
  BranchSide& branch_;
  CentralReader reader_;
  Survey survey_;
  // Borrowed by the third lane: here so that closing can cut its opening.
  std::unique_ptr<db::Connection> thirdConnection_;
  std::vector<std::unique_ptr<Lane>> idle_;
  std::vector<db::Connection*> busy_;  // connections of the batches in flight, to cut on closing
  std::future<std::unique_ptr<Lane>> extraReady_;
  std::future<std::unique_ptr<Lane>> thirdReady_;  // see openThird
  bool arrays_ = true;
  std::unique_ptr<Lane> helping_;               // the second lane, lent to the survey
  std::atomic<db::Connection*> lent_{nullptr};  // its connection, to cut on closing
};

}  // namespace

std::optional<Outcome> walkBatched(db::Endpoints& e, RunWindow& window, int total, BranchSide& branch, bool arrays) {
  Pipeline pipeline(e, window, total, branch);
  if (!pipeline.prepare(arrays)) return std::nullopt;
  return pipeline.walk();
}

}  // namespace replication
