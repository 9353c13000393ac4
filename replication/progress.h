#pragma once

// What one branch's walk tells as it goes, and how it learns that it must
// stop: the window itself for a branch alone (its walk on the window's
// thread), a relay to the window's thread for several walking at once.

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace replication {

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void setStatus(const std::string& text) = 0;
  // The gauge: the products before `recNo` are done.
  virtual void setPosition(int recNo) = 0;
  // Why a connection failed (the library's words), beside its fixed warning.
  virtual void connectionFailed(const std::string& reason) = 0;
  // Lets the window repaint and take input, on its own thread; nothing elsewhere.
  virtual void processEvents() = 0;
  // True once the operator closed the window: the walk stops between products.
  virtual bool closing() = 0;
  // The comparison of `products` begins; the last one with this branch took
  // `lastSeconds` (nothing when unknown), for an estimate of the time left.
  virtual void comparing(std::optional<double> lastSeconds, int products) {
    (void)lastSeconds;
    (void)products;
  }
};

// Waits for `f`, letting the window (or whatever `w` reports to) repaint and
// take input every 50 ms: on a slow link one round trip is long. Calls
// `onClose` once if `w` says closing meanwhile (to cut what the work waits
// on). Rethrows what the work threw. Pumps once more when the work is done,
// so that waits in a row never leave the window longer than one interval.
// `f` a std::future or a std::shared_future.
template <typename F, typename W, typename OnClose>
decltype(auto) waitPumping(W& w, F& f, OnClose onClose) {
  bool closed = false;
  while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    w.processEvents();
    if (!closed && w.closing()) {
      closed = true;
      onClose();
    }
  }
  w.processEvents();
  return f.get();
}

template <typename F, typename W>
decltype(auto) waitPumping(W& w, F& f) {
  return waitPumping(w, f, [] {});
}

// Runs `work` on a worker thread and waits for it as above. Meanwhile the
// worker alone touches what `work` uses.
template <typename W, typename Work>
auto offThread(W& w, Work work) {
  auto f = std::async(std::launch::async, std::move(work));
  return waitPumping(w, f);
}

}  // namespace replication
