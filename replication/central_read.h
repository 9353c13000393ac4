#pragma once

// The central table, read once a run on a thread of its own from the run's
// start while the branches open (several round trips on a slow link), its
// session first marked so that a branch can be told apart from the central
// server while the rows arrive (db::markCentral).

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "db/endpoints.h"
#include "db/error.h"
#include "replication/run_window.h"

namespace replication {

// The central table read on a thread of its own from the start of a run,
// while the branch opens (several round trips on a slow link); nothing of it
// shows until readCentral takes it. Left untaken otherwise (the window
// closed, a failure), it is cut.
//
// `mark`: the central session first takes the lock by which a branch is told
// apart from it (db::markCentral), so that the branch can be checked while
// the table arrives; the lock is let go once the read has ended and
// checked() was called.
class CentralRead {
 public:
  explicit CentralRead(db::Endpoints& e, bool mark = false) : e_(e), marks_(mark) {
    e.qryProduto.Close();
    if (mark) marked_ = marking_.get_future().share();
    rowsHere_ = rows_.get_future();
    read_ = std::async(std::launch::async, [this, mark] {
      std::optional<db::CentralMark> held;
      if (mark) {
        try {
          held = db::markCentral(e_.Origem);
          marking_.set_value(*held);
        } catch (...) {
          marking_.set_exception(std::current_exception());
          throw;
        }
      }
      std::exception_ptr failed;
      try {
        e_.qryProduto.Open();
        rows_.set_value();
      } catch (...) {
        failed = std::current_exception();
        rows_.set_exception(failed);
      }
      if (held) {
        std::unique_lock lock(m_);
        checkedSaid_.wait(lock, [this] { return checkedSet_.load(); });
        lock.unlock();
        try {
          db::unmarkCentral(e_.Origem, *held);
        } catch (const db::Error&) {
          // A lost connection took the lock with it; the rows are here.
        }
      }
      if (failed) std::rethrow_exception(failed);
    });
  }
  ~CentralRead() {
    checked();
    if (!read_.valid()) return;
    e_.Origem.cancel();  // the next run opens it again
    read_.wait();
  }

  bool marks() const { return marks_; }
  // The mark once taken (made with `mark`; asked once), the window live;
  // nothing when taking it failed (the read fails then too, where it is
  // taken) or the window closed.
  std::optional<db::CentralMark> mark(RunWindow& window) {
    try {
      return waitPumping(window, marked_, [this] { e_.Origem.cancel(); });
    } catch (...) {
      return std::nullopt;
    }
  }
  // The same on any thread, blocking: the central read cuts it when the
  // window closes.
  std::optional<db::CentralMark> markNow() const {
    try {
      return marked_.get();
    } catch (...) {
      return std::nullopt;
    }
  }
  // The branch is checked: the lock may go.
  void checked() {
    {
      std::lock_guard lock(m_);
      checkedSet_ = true;
    }
    checkedSaid_.notify_all();
  }
  CentralRead(const CentralRead&) = delete;
  CentralRead& operator=(const CentralRead&) = delete;

  // Waits for the read to end, the window live (closing the window cuts it),
  // so that the central connection is free for other questions; keeps how it
  // ended for readCentral. False when it failed.
  bool settle(RunWindow& window) {
    checked();
    if (read_.valid()) {
      try {
        waitPumping(window, read_, [this] { e_.Origem.cancel(); });
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    return !failure_;
  }
  // A run that ends before it writes: the read ends (the central connection
  // stays open for the next run) and its rows are let go.
  void discard(RunWindow& window) {
    settle(window);
    e_.qryProduto.Close();
  }
  // The read as it ends; with `check` false, the rows as soon as they are
  // here, the mark kept until checked() (branches still opening).
  std::future<void> take(bool check = true) {
    if (!check) return std::move(rowsHere_);
    checked();
    if (read_.valid()) return std::move(read_);
    std::promise<void> settled;
    if (failure_)
      settled.set_exception(failure_);
    else
      settled.set_value();
    return settled.get_future();
  }

 private:
  db::Endpoints& e_;
  const bool marks_;
  std::promise<db::CentralMark> marking_;
  std::shared_future<db::CentralMark> marked_;  // valid when made with `mark`
  std::promise<void> rows_;
  std::future<void> rowsHere_;
  std::mutex m_;
  std::condition_variable checkedSaid_;  // checked() was called
  std::atomic<bool> checkedSet_{false};  // set under m_
  std::future<void> read_;
  std::exception_ptr failure_;
};

// The central table could not be read, or lacks what the run reads: the
// centre's failure, never a branch's.
class CentralFailure : public db::Error {
 public:
  using db::Error::Error;
};

// Disables the controls and takes the central table, read off the window's
// thread (by `ahead`, or now), status and gauge ready for the walks: the
// number of products, or nothing when the window closed meanwhile (the read
// is cut). A failure to read, or a column missing, throws CentralFailure.
// With `checkMark` false, `ahead` keeps its mark for branches not yet checked.
std::optional<int> readCentral(db::Endpoints& e, RunWindow& window, CentralRead* ahead = nullptr,
                               bool checkMark = true);

}  // namespace replication
