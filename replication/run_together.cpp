#include "replication/run_together.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/error.h"
#include "db/writer_lock.h"
#include "replication/branch_walk.h"
#include "replication/row_hash.h"
#include "replication/stored_form.h"
#include "replication/texts.h"

namespace replication {

namespace {

// A branch's walk on a thread of its own: what it tells is kept for the
// window's thread to show, and closing reaches it through a flag.
class Relay : public Progress {
 public:
  explicit Relay(const std::atomic<bool>& closing) : closing_(closing) {}
  // A phase ("COMPARANDO COM A FILIAL …", "RECONECTANDO À FILIAL …") holds
  // until the products move again; a product status ends it.
  void setStatus(const std::string& text) override {
    std::lock_guard lock(m_);
    if (text.rfind(kProdutos, 0) == 0) {
      phase_.clear();
    } else if (text != phase_) {
      phase_ = text;
      since_ = std::chrono::steady_clock::now();
    }
  }
  void endPhase() {
    std::lock_guard lock(m_);
    phase_.clear();
  }
  // What the branch waits for now, and for how long (" (12 s)" once two
  // seconds have gone); empty while its products move.
  std::string phase() const {
    std::lock_guard lock(m_);
    if (phase_.empty()) return {};
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_);
    return waited.count() < 2 ? phase_ : phase_ + " (" + std::to_string(waited.count()) + " s)";
  }
  void setPosition(int value) override { position_ = value; }
  void connectionFailed(const std::string& reason) override {
    std::lock_guard lock(m_);
    reasons_.push_back(reason);
  }
  void processEvents() override {}
  bool closing() override { return closing_; }

  int position() const { return position_; }
  std::vector<std::string> takeReasons() {
    std::lock_guard lock(m_);
    return std::exchange(reasons_, {});
  }

 private:
  const std::atomic<bool>& closing_;
  mutable std::mutex m_;
  std::vector<std::string> reasons_;
  std::string phase_;
  std::chrono::steady_clock::time_point since_;
  std::atomic<int> position_{0};
};

class Together {
 public:
  Together(db::Endpoints& central, std::vector<RunBranch>& branches, RunWindow& window, Algorithm algorithm,
           CentralRead& ahead)
      : central_(central),
        branches_(branches),
        window_(window),
        algorithm_(algorithm),
        ahead_(ahead),
        unchecked_(static_cast<int>(branches.size())),
        ended_(branches.size(), 0) {
    totalKnown_ = total_.get_future().share();
  }

  bool run() {
    for (std::size_t i = 0; i < branches_.size(); ++i) relays_.push_back(std::make_unique<Relay>(closing_));
    for (std::size_t i = 0; i < branches_.size(); ++i)
      threads_.push_back(std::async(std::launch::async, [this, i] {
        branch(branches_[i], *relays_[i]);
        {
          std::lock_guard lock(m_);
          ended_[i] = 1;
        }
        woken_.notify_all();
      }));
    std::optional<int> total;
    try {
      total = readCentral(central_, window_, &ahead_, false);
    } catch (...) {
      stop();
      throw;
    }
    if (!total) {
      stop();
      return false;
    }
    total_.set_value(*total);
    totalSet_ = true;
    show(*total);
    for (auto& t : threads_) t.get();
    return !window_.closing();
  }

  ~Together() {
    if (!totalSet_) total_.set_value(-1);
    for (auto& t : threads_)
      if (t.valid()) t.wait();
  }

 private:
  // The window closed, or the central rows did not come: every branch stops
  // where it is, its connections cut; the window stays live meanwhile.
  void stop() {
    closing_ = true;
    for (RunBranch& b : branches_) b.connections->cut();
    if (!totalSet_) total_.set_value(-1);
    totalSet_ = true;
    for (auto& t : threads_) waitPumping(window_, t);
  }

  // The window's thread shows the slowest walk until every branch has ended.
  void show(int total) {
    bool cut = false;
    for (;;) {
      window_.processEvents();
      if (window_.closing() && !cut) {
        cut = true;
        closing_ = true;
        for (RunBranch& b : branches_) b.connections->cut();
      }
      std::vector<char> now;
      {
        std::lock_guard lock(m_);
        now = ended_;
      }
      std::size_t slowest = branches_.size();
      for (std::size_t i = 0; i < branches_.size(); ++i) {
        for (const std::string& reason : relays_[i]->takeReasons()) window_.connectionFailed(reason);
        if (!now[i] && (slowest == branches_.size() || relays_[i]->position() < relays_[slowest]->position()))
          slowest = i;
      }
      if (slowest == branches_.size()) break;
      // What the slowest waits for, while it waits; else where it is.
      const int at = std::max(1, relays_[slowest]->position());
      const std::string phase = relays_[slowest]->phase();
      window_.setStatus(!phase.empty() ? phase
                                       : productStatus(std::min(at, total), total) + " (mais lenta: " +
                                             branches_[slowest].label() + ")");
      window_.setGaugeProgress(relays_[slowest]->position());
      std::unique_lock lock(m_);
      woken_.wait_for(lock, std::chrono::milliseconds(50), [&] { return ended_ != now; });
    }
    int least = total;
    for (std::size_t i = 0; i < branches_.size(); ++i)
      if (branches_[i].ready() && branches_[i].result) least = std::min(least, relays_[i]->position());
    window_.setGaugeProgress(least);
  }

  // The central server's mark may go once every branch has been checked
  // against it (or will never be).
  struct CheckedOnce {
    Together& t;
    bool done = false;
    void now() {
      if (done) return;
      done = true;
      if (--t.unchecked_ == 0) t.ahead_.checked();
    }
    ~CheckedOnce() { now(); }
  };

  // The sessions this run's branches opened, and the servers they are on:
  // a table's lock held by one of them is this run's, not another run's.
  // A session's id names it on its own server only: two servers hand out
  // the same ids.
  struct Opened {
    unsigned long session;
    const RunBranch* branch;
    std::string server;    // as its table's reading named it (BranchTable::server)
    bool settled = false;  // its server known, or never to be
  };
  // Who of this run holds `session` on self's server. A branch with that
  // session whose table is still being read is waited for: it may be the
  // one that took the lock in that very reading.
  const RunBranch* holder(unsigned long session, const RunBranch& self) {
    std::unique_lock lock(m_);
    const auto same = [&](const Opened& o) { return o.branch != &self && o.session == session; };
    // Its reading ends, or the run closes (its connections cut).
    while (!closing_ &&
           std::any_of(opened_.begin(), opened_.end(), [&](const Opened& o) { return same(o) && !o.settled; }))
      settled_.wait_for(lock, std::chrono::milliseconds(50));
    for (const Opened& o : opened_)
      if (same(o) && o.settled && o.server == self.table.server) return o.branch;
    return nullptr;
  }
  // The branch's server is known (`server`), or will never be (null).
  void settle(const RunBranch& b, const std::string* server) {
    {
      std::lock_guard lock(m_);
      for (Opened& o : opened_)
        if (o.branch == &b && !o.settled) {
          if (server) o.server = *server;
          o.settled = true;
        }
    }
    settled_.notify_all();
  }
  struct SettledOnce {
    Together& t;
    const RunBranch& b;
    ~SettledOnce() { t.settle(b, nullptr); }
  };

  // The run's other branches as one branch's preparation sees them.
  class Siblings : public BranchSiblings {
   public:
    Siblings(Together& t, CheckedOnce& checked) : t_(t), checked_(checked) {}
    void checked(const RunBranch&) override { checked_.now(); }
    void tableRead(const RunBranch& b) override { t_.settle(b, &b.table.server); }
    const RunBranch* holderOf(const RunBranch& b) override { return t_.holder(b.lock->holder->session, b); }
    // Those known by now: the first to read its table hashes on all its
    // connections, the others on one each (that server's cores are busy).
    bool sharesServer(const RunBranch& b) override {
      if (b.table.server.empty()) return false;
      std::lock_guard lock(t_.m_);
      return ++t_.servers_[b.table.server] > 1;
    }

   private:
    Together& t_;
    CheckedOnce& checked_;
  };

  // One branch from its opening to its walk's end, on its own thread.
  void branch(RunBranch& b, Relay& relay) {
    CheckedOnce checked{*this};
    db::Connection& c = b.connection();
    relay.setStatus(connectingStatus(b.label()));
    const std::exception_ptr failure = openBranch(b);
    if (closing_) return;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& ex) {
        relay.connectionFailed(ex.what());
      }
      b.leaveOut(RunBranch::State::NotConnected, notConnectedWarning(b.label()));
      return;
    }
    relay.endPhase();
    {
      std::lock_guard lock(m_);
      opened_.push_back({c.sessionId(), &b, {}, false});
    }
    const SettledOnce settled{*this, b};
    try {
      Siblings siblings(*this, checked);
      prepareBranch(b, Preparing{algorithm_, false, &ahead_}, siblings);
      if (!b.ready()) return;
      const int total = totalKnown_.get();
      if (total < 0 || closing_) return;
      shareCentralRows(b, central_);
      BranchWalk w{*b.endpoints, *b.connections, b.table, *b.lock, b.plan, &hashes_, b.bytesBefore};
      b.result = walkBranch(w, relay, total);
    } catch (const std::exception& ex) {
      // The branch's own failure, as a walk's: the others go on.
      if (closing_) return;
      b.result = BranchResult{Outcome::Done, std::make_exception_ptr(db::Error(b.label() + ": " + ex.what())), {}, -1};
    }
    b.ended = std::chrono::system_clock::now();
  }

  db::Endpoints& central_;
  std::vector<RunBranch>& branches_;
  RunWindow& window_;
  Algorithm algorithm_;
  CentralRead& ahead_;
  std::atomic<int> unchecked_;
  std::atomic<bool> closing_{false};
  std::promise<int> total_;  // the central products' count; -1: no walk
  std::shared_future<int> totalKnown_;
  bool totalSet_ = false;
  SharedHashes hashes_;
  std::mutex m_;
  std::condition_variable woken_;    // told as each branch ends
  std::condition_variable settled_;  // told as each branch's server is known
  std::vector<char> ended_;
  std::vector<Opened> opened_;
  std::map<std::string, int> servers_;
  std::vector<std::unique_ptr<Relay>> relays_;
  std::vector<std::future<void>> threads_;
};

}  // namespace

bool runTogether(db::Endpoints& central, std::vector<RunBranch>& branches, RunWindow& window, Algorithm algorithm,
                 CentralRead& ahead) {
  Together together(central, branches, window, algorithm, ahead);
  return together.run();
}

}  // namespace replication
