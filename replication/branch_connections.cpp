#include "replication/branch_connections.h"

#include <chrono>

#include "db/error.h"
#include "replication/statement.h"

namespace replication {

// A connection of ours, and its opening (with, for the second, the early
// hashing after it) while it goes on.
struct BranchConnections::Further {
  std::unique_ptr<db::Connection> c;
  std::shared_future<void> ready;  // throws when it did not open
};

bool BranchConnections::settled(const Further& f) {
  return !f.ready.valid() || f.ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

BranchConnections::BranchConnections(db::Endpoints& b) : primary_(b.Juazeiro) {}

BranchConnections::~BranchConnections() {
  std::lock_guard lock(m_);
  for (auto* f : {&second_, &third_}) {
    if (!*f) continue;
    // One still opening (a branch left out just after its opening began) is
    // given a moment to finish and close cleanly: cut in the middle of its
    // TLS handshake, Wine's Schannel dereferences a null context. A window
    // that closes has cut it already.
    if ((*f)->ready.valid() && (*f)->ready.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
      (*f)->c->cancel();
    if ((*f)->ready.valid()) (*f)->ready.wait();
  }
}

void BranchConnections::openSecond() {
  std::lock_guard lock(m_);
  if (second_) return;
  second_ = std::make_unique<Further>();
  second_->c = std::make_unique<db::Connection>(primary_.settingsFile(), primary_.group(), primary_.label());
  second_->ready = std::async(std::launch::async, [c = second_->c.get()] { c->SetConnected(true); }).share();
}

void BranchConnections::hashEarly(const std::vector<db::Column>& declared, Digest digest, bool spread) {
  std::lock_guard lock(m_);
  if (!second_ || early_) return;
  early_ = std::make_unique<EarlyHashes>(declared, digest, EarlyHashes::kRowsPerChunk, spread);
  second_->ready =
      std::async(std::launch::async, [c = second_->c.get(), early = early_.get(), opened = second_->ready]() {
        opened.get();  // a failure to open is the lender's to see
        early->hashOn(*c);
      }).share();
}

db::Connection* BranchConnections::lend(const std::atomic<bool>& stop) {
  std::shared_future<void> ready;
  db::Connection* c = nullptr;
  {
    std::lock_guard lock(m_);
    if (!second_) return nullptr;
    ready = second_->ready;
    c = second_->c.get();
  }
  while (ready.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    if (stop) return nullptr;
  try {
    ready.get();
  } catch (const db::Error&) {
    return nullptr;
  }
  return c;
}

db::Connection* BranchConnections::writer(int lane) {
  std::shared_future<void> ready;
  db::Connection* c = nullptr;
  {
    std::lock_guard lock(m_);
    std::unique_ptr<Further>& f = lane == 1 ? second_ : third_;
    if (!f) {
      f = std::make_unique<Further>();
      f->c = std::make_unique<db::Connection>(primary_.settingsFile(), primary_.group(), primary_.label());
      f->ready = std::async(std::launch::async, [c = f->c.get()] { c->SetConnected(true); }).share();
    }
    ready = f->ready;
    c = f->c.get();
  }
  try {
    ready.get();
  } catch (const db::Error&) {
    return nullptr;
  }
  return c;
}

void BranchConnections::cut() {
  primary_.cancel();
  std::lock_guard lock(m_);
  for (auto* f : {&second_, &third_})
    if (*f) (*f)->c->cancel();
}

void BranchConnections::restart() {
  std::lock_guard lock(m_);
  for (auto* f : {&second_, &third_})
    if (*f) {
      // Counted before it goes: a dead link carried what it carried. One
      // still opening or hashing is another thread's until it has stopped.
      const bool wasSettled = settled(**f);
      std::int64_t bytes = wasSettled ? sessionBytes(*(*f)->c) : -1;
      (*f)->c->cancel();
      if ((*f)->ready.valid()) (*f)->ready.wait();
      if (!wasSettled) bytes = sessionBytes(*(*f)->c);
      if (bytes >= 0) closedBytes_ += bytes;
      f->reset();
    }
  early_.reset();
}

std::vector<unsigned long> BranchConnections::sessions() const {
  std::vector<unsigned long> ids{primary_.sessionId()};
  std::lock_guard lock(m_);
  for (const auto* f : {&second_, &third_})
    if (*f && (*f)->c->sessionId()) ids.push_back((*f)->c->sessionId());
  return ids;
}

std::int64_t BranchConnections::furtherBytes() {
  std::lock_guard lock(m_);
  std::int64_t bytes = closedBytes_;
  for (auto* f : {&second_, &third_}) {
    // Its opening (or early hashing) ended first: until then it is another thread's.
    if (!*f || !settled(**f)) continue;
    const std::int64_t b = sessionBytes(*(*f)->c);
    if (b >= 0) bytes += b;
  }
  return bytes;
}

}  // namespace replication
