#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "db/connection.h"
#include "db/endpoints.h"
#include "replication/survey.h"

namespace replication {

// A second connection to a branch, opened in the background as soon as the
// first one is: on a slow link an opening is several round trips, and the
// comparison can share its hashing with it from its start. Opened only after
// the first, so that a branch allowing one connection per user still gets
// the one that matters.
class SpareBranch {
 public:
  SpareBranch() = default;
  // Cuts an opening still going, and waits for it.
  ~SpareBranch();
  SpareBranch(const SpareBranch&) = delete;
  SpareBranch& operator=(const SpareBranch&) = delete;

  // Starts opening one with the settings of `b`'s branch.
  void start(const db::Endpoints& b);

  // The first time, the spare once open (null when it did not open); after
  // that, or when it was never started, a new one as openBranchAgain gives
  // it (throwing db::Error when it does not open).
  std::unique_ptr<db::Connection> take(const db::Endpoints& b);

  // Once it is open, it hashes the branch's rows for the survey until the
  // survey takes it (take() waits for that); for a MariaDB branch whose
  // columns are `declared`, hashed with `digest`; `spread` as for
  // surveyBranch. Before take() only.
  void hashEarly(const std::vector<db::Column>& declared, Digest digest, bool spread = true);
  // The hashing begun by hashEarly, if it was.
  EarlyHashes* early() { return early_.get(); }
  // Cuts what it is doing when the run is closing: its opening, its hashing.
  void cut();

 private:
  std::mutex m_;
  bool taken_ = false;
  std::unique_ptr<db::Connection> c_;
  std::mutex cutting_;                 // apart from m_, which take() holds while it waits
  db::Connection* working_ = nullptr;  // c_ until taken
  std::unique_ptr<EarlyHashes> early_;
  std::future<void> opening_;
};

}  // namespace replication
