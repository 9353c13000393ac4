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
  opening_ = std::async(std::launch::async, [c = c_.get()] { c->SetConnected(true); });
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
  return std::move(c_);
}

}  // namespace replication
