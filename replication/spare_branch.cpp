#include "replication/spare_branch.h"

#include "db/error.h"

namespace replication {

SpareBranch::~SpareBranch() {
  if (!opening_.valid()) return;
  c_->cancel();
  opening_.wait();
}

void SpareBranch::start(const db::Endpoints& b) {
  std::lock_guard lock(m_);
  if (opening_.valid() || taken_) return;
  c_ = std::make_unique<db::Connection>(b.Juazeiro.settingsFile(), b.Juazeiro.group(), b.Juazeiro.label());
  {
    std::lock_guard cutLock(cutting_);
    working_ = c_.get();
  }
  opening_ = std::async(std::launch::async, [c = c_.get()] { c->SetConnected(true); });
}

void SpareBranch::hashEarly(const std::vector<db::Column>& declared, Digest digest, bool spread) {
  std::lock_guard lock(m_);
  if (!opening_.valid() || taken_ || early_) return;
  early_ = std::make_unique<EarlyHashes>(declared, digest, EarlyHashes::kRowsPerChunk, spread);
  opening_ =
      std::async(std::launch::async, [c = c_.get(), early = early_.get(), opened = std::move(opening_)]() mutable {
        opened.get();  // a failure to open is take()'s to see
        early->hashOn(*c);
      });
}

void SpareBranch::cut() {
  std::lock_guard lock(cutting_);
  if (working_) working_->cancel();
}

std::unique_ptr<db::Connection> SpareBranch::take(const db::Endpoints& b) {
  std::lock_guard lock(m_);
  if (taken_ || !opening_.valid()) {
    taken_ = true;
    return b.openBranchAgain();
  }
  taken_ = true;
  try {
    opening_.get();
  } catch (const db::Error&) {
    c_.reset();
  }
  {
    std::lock_guard cutLock(cutting_);
    working_ = nullptr;
  }
  return std::move(c_);
}

}  // namespace replication
