#include "db/writer_lock.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "db/connection.h"
#include "db/error.h"
#include "db/query.h"

namespace db {

namespace {

// Unix seconds fit in 40 bits for some thirty thousand years.
constexpr int kTimeBits = 40;

// The lock's name from the server's own spelling of the database (folded
// where the server folds table names), so that every address and letter case
// reaching one table names one lock; short enough for any server's limit.
std::string nameSql(std::string_view table) {
  return "concat('replicador-', left(md5(concat(if(@@lower_case_table_names, lower(coalesce(database(), '')), "
         "coalesce(database(), '')), '.', '" +
         std::string(table) + "')), 24))";
}

std::optional<unsigned long> sessionIn(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  try {
    return std::stoul(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The holder's user, host and, when it published it, the time it took the lock.
LockHolder describe(Connection& c, const std::string& name, unsigned long session, bool main) {
  LockHolder h;
  h.session = session;
  const std::string id = std::to_string(session);
  std::string sql = "select p.user, p.host, is_used_lock('" + name + ":t') = " + id;
  for (int bit = 0; bit < kTimeBits; ++bit)
    sql += ", is_used_lock('" + name + ":t" + std::to_string(bit) + "') = " + id;
  sql += " from (select 1) one left join information_schema.processlist p on p.id = " + id;
  const auto row = firstRow(c, sql);
  h.user = row.at(0).value_or("");
  h.host = row.at(1).value_or("");
  if (main && row.at(2) == "1") {
    std::int64_t t = 0;
    for (int bit = 0; bit < kTimeBits; ++bit)
      if (row.at(static_cast<std::size_t>(3 + bit)) == "1") t |= std::int64_t{1} << bit;
    h.since = t;
  }
  return h;
}

}  // namespace

WriterLockQuestion askWriterLock(std::string_view table) {
  // Taken, it is published with the time in the same round trip: the THEN
  // of a CASE runs only once its WHEN has.
  std::string publish = "get_lock(concat(x.n, ':t'), 0)";
  for (int bit = kTimeBits - 1; bit >= 0; --bit)
    publish = "if(unix_timestamp() >> " + std::to_string(bit) + " & 1, get_lock(concat(x.n, ':t" + std::to_string(bit) +
              "'), 0), 0) + " + publish;
  WriterLockQuestion q;
  q.columns = "x.n, case when get_lock(x.n, 0) = 1 then 1 + 0 * (" + publish +
              ") else 0 end, is_used_lock(x.n), connection_id(), @@hostname, @@port, database()";
  for (int lane = 1; lane <= kWriterLanes; ++lane)
    q.columns += ", is_used_lock(concat(x.n, ':" + std::to_string(lane) + "'))";
  q.count = 7 + kWriterLanes;
  q.source = "(select " + nameSql(table) + " n) x";
  return q;
}

WriterLock writerLockAnswered(Connection& c, const std::vector<std::optional<std::string>>& row) {
  WriterLock lock;
  lock.name = row.at(0).value_or("");
  lock.where = "servidor " + row.at(4).value_or("?") + ", porta " + row.at(5).value_or("?") + ", banco " +
               row.at(6).value_or("?");
  const std::optional<unsigned long> self = sessionIn(row.at(3));
  if (row.at(1) != "1") {
    if (const auto h = sessionIn(row.at(2)); h && h != self) lock.holder = describe(c, lock.name, *h, true);
    return lock;
  }
  // A further connection of a run whose main one is gone may still write.
  for (int lane = 1; lane <= kWriterLanes; ++lane) {
    const auto h = sessionIn(row.at(static_cast<std::size_t>(6 + lane)));
    if (!h || h == self) continue;
    releaseLocks(c);
    lock.holder = describe(c, lock.name, *h, false);
    return lock;
  }
  lock.taken = true;
  return lock;
}

WriterLock takeWriterLock(Connection& c, std::string_view table, unsigned waitSeconds,
                          const std::vector<unsigned long>& ours) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  const WriterLockQuestion question = askWriterLock(table);
  for (int attempt = 0;; ++attempt) {
    WriterLock lock = writerLockAnswered(c, firstRow(c, "select " + question.columns + " from " + question.source));
    if (lock.taken) return lock;
    // Let go between the two questions: asked once more at once.
    const bool gone = !lock.holder && attempt == 0;
    const bool ending = lock.holder && std::count(ours.begin(), ours.end(), lock.holder->session) > 0 &&
                        std::chrono::steady_clock::now() < until;
    if (!gone && !ending) return lock;
    if (ending) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string writerPart(const std::string& name, int lane) { return name + ":" + std::to_string(lane); }

void releaseLocks(Connection& c) { c.execute("do release_all_locks()"); }

}  // namespace db
