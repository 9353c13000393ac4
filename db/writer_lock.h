// The lock that keeps two runs from writing one table at once, on that
// table's own server: the server's named locks (GET_LOCK), which every
// session of the server sees, from whatever machine or address it came.
//
// A run's main connection holds the table's lock, `name`; each further
// connection that writes holds `name:1`, `name:2`... (lockWriter), so that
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

// Takes on the further writing connection `c` its part `lane` (1 to
// kWriterLanes) of the lock `name` that the main connection holds, waiting
// up to `waitSeconds` for an ended session of the caller's to let it go.
// False when another session holds it. Throws db::Error.
bool lockWriter(Connection& c, const std::string& name, int lane, unsigned waitSeconds = 0);

// Lets go of every named lock the session on `c` holds. Throws db::Error.
void releaseLocks(Connection& c);

}  // namespace db
