#pragma once

// A branch's connections for one run, one owner for all of them: the
// branch's own (the endpoints', which outlives the run), a second one opened
// in the background as soon as the first is open (on a slow link an opening
// is several round trips: it may hash the branch's rows early, then share
// the comparison's hashing, then write), and a third opened for writing over
// a link. Lends them for a scope; closes the further ones, counting their
// traffic, when a new attempt begins and when it goes.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "db/connection.h"
#include "db/endpoints.h"
#include "replication/branch_hashes.h"

namespace replication {

class BranchConnections : public SecondConnection {
 public:
  // `b.Juazeiro` is the branch's own, lent by the endpoints.
  explicit BranchConnections(db::Endpoints& b);
  // Cuts the openings still going and waits for them.
  ~BranchConnections() override;
  BranchConnections(const BranchConnections&) = delete;
  BranchConnections& operator=(const BranchConnections&) = delete;

  db::Connection& primary() { return primary_; }

  // Starts opening the second one, once the first is open: a branch that
  // allows one connection per user still gets the one that matters.
  void openSecond();
  // Once it is open, it hashes the branch's rows for the comparison until
  // the comparison takes them over (EarlyHashes); for a MariaDB branch whose
  // columns are `declared`, hashed with `digest`; `spread` as for
  // BranchHashes.
  void hashEarly(const std::vector<db::Column>& declared, Digest digest, bool spread);
  EarlyHashes* early() { return early_.get(); }

  // The second one for the comparison, once open (SecondConnection).
  db::Connection* lend(const std::atomic<bool>& stop) override;
  // A further connection to write on: lane 1 the second one, lane 2 a third
  // (opened now). Blocks until it is open; null when it does not open.
  db::Connection* writer(int lane);

  // Cuts whatever the connections are doing or waiting on: the run is
  // closing, or its link is gone. Any thread; never throws.
  void cut();
  // After a lost link: the further connections are closed (their sessions'
  // ids kept in endedSessions), so that the next attempt opens its own.
  void restart();
  // The server's ids of every session these connections opened in this
  // attempt, the branch's own included: a link that went silent may leave
  // them on the server, with the locks of a batch in flight.
  std::vector<unsigned long> sessions() const;
  // What the further connections carried both ways, those closed included;
  // -1 when it cannot be told.
  std::int64_t furtherBytes();

 private:
  struct Further;
  // Whether no other thread uses it any more: its opening, and the early
  // hashing after it, have ended.
  static bool settled(const Further& f);

  db::Connection& primary_;
  mutable std::mutex m_;
  std::unique_ptr<Further> second_, third_;
  std::unique_ptr<EarlyHashes> early_;
  std::int64_t closedBytes_ = 0;  // of those closed by restart()
};

}  // namespace replication
