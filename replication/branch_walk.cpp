#include "replication/branch_walk.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/error.h"
#include "db/query.h"
#include "db/writer_lock.h"
#include "replication/central_row.h"
#include "replication/comparison_time.h"
#include "replication/pipeline.h"
#include "replication/product_step.h"
#include "replication/statement.h"
#include "replication/stored_form.h"
#include "replication/survey.h"
#include "replication/texts.h"

namespace replication {

namespace {

// Compares the whole table with the branch, then writes what it needs; a
// table that does not suit batching (its codprod not an integer, a column
// missing, an engine that undoes nothing: a failure must stop at its
// product with nothing after it) is written product by product.
Outcome attempt(BranchWalk& walk, Progress& progress, int total, Landed& landed) {
  db::Endpoints& e = walk.endpoints;
  const BranchTable& table = walk.table;
  CentralReader reader;
  const bool batched = walk.plan.batched && reader.prepare(e.qryProduto, table);
  if (!batched) {
    const ProductWriting writing{table, landed};
    return walkProducts(e, progress, total, &writing, -1);
  }
  Survey survey;
  if (total > 0) {
    progress.setStatus(comparingStatus(e.Juazeiro.label()));
    // The branch as configured, its settings file and group: what the estimate is of.
    const std::string branch = e.Juazeiro.settingsFile() + "#" + e.Juazeiro.group();
    progress.comparing(lastComparison(branch), total);
    const auto began = std::chrono::steady_clock::now();
    // Off this thread, cut by closing.
    auto compared = std::async(std::launch::async, [&] {
      const SurveyOptions options{table.maxPacket,          walk.hashes,      &walk.connections,
                                  walk.connections.early(), walk.plan.spread};
      return surveyBranch(e.qryProduto, reader, walk.connections.primary(), table.declared, options);
    });
    try {
      survey = waitPumping(progress, compared, [&] { walk.connections.cut(); });
    } catch (const db::Error&) {
      if (progress.closing()) return Outcome::Interrupted;
      throw;
    }
    if (progress.closing()) return Outcome::Interrupted;
    keepComparison(branch, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    // What an earlier attempt's unanswered commit left is known again.
    landed.uncertain.reset();
  }
  return writeBatches(e, walk.connections, progress, total, survey, reader, table, walk.lock, walk.plan.arrays, landed);
}

// The sessions that hold the lock `name` or one of its parts, by id.
std::vector<unsigned long> lockHolders(db::Connection& branch, const std::string& name) {
  std::string sql = "select is_used_lock(:n0)";
  for (int part = 1; part <= db::kWriterLanes; ++part) sql += ", is_used_lock(:n" + std::to_string(part) + ")";
  db::Query q(branch);
  q.SQL.setText(sql);
  q.Params(0).AsString(name);
  for (int part = 1; part <= db::kWriterLanes; ++part) q.Params(part).AsString(db::writerPart(name, part));
  q.Open();
  std::vector<unsigned long> ids;
  for (int i = 0; !q.Eof() && i < q.FieldCount(); ++i)
    if (!q.Fields(i).IsNull()) ids.push_back(std::strtoul(std::string(q.Fields(i).raw()).c_str(), nullptr, 10));
  return ids;
}

// Waits the attempt's time, the window live, then opens the branch again,
// ends the sessions the lost link left and takes the table's lock again.
// The last attempt's failure to open propagates `lost`; an earlier one
// waits for the next. False when closing meanwhile. Another run that took
// the table meanwhile, or another server answering, ends the walk there
// (db::Error).
bool reconnect(BranchWalk& walk, Progress& progress, const std::vector<unsigned>& waits, std::size_t& attempt, int from,
               int total, std::exception_ptr lost) {
  db::Connection& branch = walk.connections.primary();
  const std::vector<unsigned long> old = walk.connections.sessions();
  // What the lost session carried, where the system counts it on the socket.
  if (const std::int64_t wire = branch.wireBytes(); wire >= 0 && walk.bytesBefore >= 0)
    walk.carried += std::max<std::int64_t>(0, wire - walk.bytesBefore);
  walk.bytesBefore = 0;
  walk.connections.restart();
  for (;; ++attempt) {
    progress.setStatus(
        reconnectingStatus(branch.label(), static_cast<int>(attempt) + 1, static_cast<int>(waits.size()), from, total));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waits[attempt]);
    while (std::chrono::steady_clock::now() < until) {
      if (progress.closing()) return false;
      progress.processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (progress.closing()) return false;
    struct Reopened {
      ServerIdentity now;
      db::WriterLock lock;
    } reopened;
    const ServerIdentity then{walk.table.server, walk.table.started};
    const std::string lockName = walk.lock.name;
    try {
      auto opened = std::async(std::launch::async, [&branch, &old, &then, &lockName] {
        branch.SetConnected(false);
        branch.SetConnected(true);
        Reopened r{readServerIdentity(branch), {}};
        // Another server behind the address: nothing of the run's is there.
        if (!sameServer(then, r.now)) return r;
        // The sessions of a link that went silent may still hold the rows
        // of the batch that was in flight, and the table's lock (each that
        // writes holds a part of it). Their ids are ours only on a server
        // that has not started again since: a restart ended them, and hands
        // their numbers to other clients. Only those still holding the
        // run's lock are ended.
        const std::vector<unsigned long> holding =
            sameStart(then, r.now) && !lockName.empty() ? lockHolders(branch, lockName) : std::vector<unsigned long>{};
        std::vector<unsigned long> ended;
        for (const unsigned long id : old) {
          if (id == 0 || id >= branch.sessionId() || std::find(holding.begin(), holding.end(), id) == holding.end())
            continue;
          ended.push_back(id);
          try {
            branch.execute("kill connection " + std::to_string(id));
          } catch (const db::Error&) {
            // Already gone.
          }
        }
        // The table is this run's again only once its lock is: the ended
        // sessions let it go as they end, another run may have taken it.
        r.lock = db::takeWriterLock(branch, kBranchTable, branch.lockWaitTimeout(), ended);
        return r;
      });
      reopened = waitPumping(progress, opened, [&branch] { branch.cancel(); });
    } catch (const db::Error& ex) {
      progress.connectionFailed(ex.what());
      if (progress.closing()) return false;
      // Every attempt failed: the run ends on the product that was lost.
      if (attempt + 1 == waits.size()) std::rethrow_exception(lost);
      continue;
    }
    if (progress.closing()) return false;
    if (!sameServer(then, reopened.now))
      throw db::Error(otherServerWhileReconnecting(branch.label(), then.server, reopened.now.server, from, total));
    db::WriterLock& lock = reopened.lock;
    if (!lock.taken) throw db::Error(takenWhileReconnecting(branch.label(), lock, from, total));
    walk.lock = std::move(lock);
    walk.table.started = reopened.now.started;
    return true;
  }
}

// The failure in flight; when it leaves a batch whose commit was never
// answered, saying that those products may or may not have landed.
std::exception_ptr withUncertainty(const Landed& landed, int total) {
  if (!landed.uncertain) return std::current_exception();
  const auto [first, last] = *landed.uncertain;
  const std::string note = "; o lote de PRODUTOS " + std::to_string(first) + " a " + std::to_string(last) + " de " +
                           std::to_string(total) +
                           " foi enviado para confirmação e a resposta da filial não chegou: esses produtos "
                           "podem ou não ter sido gravados (os anteriores estão gravados)";
  try {
    throw;
  } catch (const ProductError& ex) {
    return std::make_exception_ptr(ProductError(ex.what() + note, ex.recNo(), ex.connectionLost()));
  } catch (const db::Error& ex) {
    return std::make_exception_ptr(db::Error(ex.what() + note, ex.code()));
  } catch (...) {
    return std::current_exception();
  }
}

// What the branch's connections carried, asked off this thread.
std::int64_t traffic(BranchWalk& walk, Progress& progress) {
  db::Connection& primary = walk.connections.primary();
  auto asked = std::async(std::launch::async, [&primary] { return sessionBytes(primary); });
  const std::int64_t own = waitPumping(progress, asked, [&primary] { primary.cancel(); });
  const std::int64_t further = walk.connections.furtherBytes();
  if (own < 0 || walk.bytesBefore < 0) return -1;
  return std::max<std::int64_t>(0, own - walk.bytesBefore) + walk.carried + std::max<std::int64_t>(0, further);
}

}  // namespace

BranchPlan planBranch(Algorithm algorithm, const BranchTable& table, const db::Connection& branch, bool sharedServer) {
  BranchPlan plan;
  plan.batched = algorithm != Algorithm::PerProduct && writtenInBatches(table);
  plan.arrays = plan.batched && algorithm == Algorithm::Batched;
  plan.hashEarly = plan.batched && branch.isMariaDB();
  plan.spread = !sharedServer;
  plan.readCommitted = writesReadCommitted(table);
  return plan;
}

BranchResult walkBranch(BranchWalk& walk, Progress& progress, int total) {
  BranchResult r;
  const std::vector<unsigned> waits = walk.connections.primary().reconnectWaits();
  db::Query& P = walk.endpoints.qryProduto;
  int from = 1;
  std::exception_ptr lost;
  const auto failed = [&](std::exception_ptr failure) {
    r.failure = failure;
    r.bytes = traffic(walk, progress);
    return std::move(r);
  };
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      if (total > 0) P.SetRecNo(from);
      r.outcome = replication::attempt(walk, progress, total, r.landed);
      if (r.outcome != Outcome::Interrupted) r.bytes = traffic(walk, progress);
      return r;
    } catch (const ProductError& ex) {
      if (progress.closing())
        return BranchResult{Outcome::Interrupted, nullptr, std::move(r.landed), -1, r.reconnections};
      if (!ex.connectionLost() || attempt == waits.size()) return failed(withUncertainty(r.landed, total));
      from = ex.recNo();
      lost = std::current_exception();
    } catch (const db::Error& ex) {
      if (progress.closing())
        return BranchResult{Outcome::Interrupted, nullptr, std::move(r.landed), -1, r.reconnections};
      // Before any write of this attempt (the comparison, the lanes' set-up).
      if (!ex.connectionLost() || attempt == waits.size()) return failed(withUncertainty(r.landed, total));
      lost = std::current_exception();
    } catch (...) {
      return failed(std::current_exception());
    }
    try {
      if (!reconnect(walk, progress, waits, attempt, from, total, lost))
        return BranchResult{Outcome::Interrupted, nullptr, std::move(r.landed), -1, r.reconnections};
      ++r.reconnections;
    } catch (...) {
      return failed(withUncertainty(r.landed, total));
    }
  }
}

}  // namespace replication
