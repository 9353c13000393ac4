// The lock that keeps two runs from writing one table at once, on that
// table's own server: the server's named locks (GET_LOCK), which every
// session of the server sees, from whatever machine or address it came.
//
// A run's main connection holds the table's lock, `name`; each further
// connection that writes holds `name:1`, `name:2`... (writerPart), so that
// while any of them lives (its run has not noticed that the main one was
// lost) the table stays taken. The main connection also publishes when it
// took the lock, one named lock a bit of the time (`name:t<bit>`, and
// `name:t` once they are all there), read back by a run that is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class Connection;

// The session that holds a table's lock, as its server shows it.
struct LockHolder {
  unsigned long session = 0;  // the server's id of it
  // Its user and the host (and port) it came from; empty when the server
  // does not show them to this user.
  std::string user, host;
  std::optional<std::int64_t> since;  // when it took the lock (Unix time), when it said so
};

struct WriterLock {
  bool taken = false;
  std::string name;   // the lock's name on that server
  std::string where;  // "servidor H, porta P, banco B", as the server names itself
  // Who holds it, when it was not taken (empty when it was let go meanwhile).
  std::optional<LockHolder> holder;
};

// Further connections that write besides the main one.
inline constexpr int kWriterLanes = 2;

// Takes on `c` the lock of `table` in c's database: one per server, database
// and table. A session of `ours` (an earlier connection of the caller's,
// being ended) that still holds it is waited for, up to `waitSeconds`; any
// other holder refuses at once. Throws db::Error.
WriterLock takeWriterLock(Connection& c, std::string_view table, unsigned waitSeconds = 0,
                          const std::vector<unsigned long>& ours = {});

// The same question as part of a larger select on `c`, to save it a round
// trip: `columns` go into its list, in order (`count` of them), and
// `source`, a derived table, joins its FROM; writerLockAnswered takes those
// columns' values from its first row (asking more only when refused).
struct WriterLockQuestion {
  std::string columns, source;
  int count = 0;
};
WriterLockQuestion askWriterLock(std::string_view table);
WriterLock writerLockAnswered(Connection& c, const std::vector<std::optional<std::string>>& values);

// The name of part `lane` (1 to kWriterLanes) of the lock `name`, which a
// further writing connection holds while the main one holds `name`. While a
// run holds `name` (taken once every ended session of the run's had let go
// of its parts), no other session takes a part: each further connection can
// take its own with the statement it first writes, unchecked.
std::string writerPart(const std::string& name, int lane);

// Lets go of every named lock the session on `c` holds. Throws db::Error.
void releaseLocks(Connection& c);

}  // namespace db
