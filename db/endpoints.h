#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/branches.h"
#include "db/connection.h"
#include "db/query.h"

namespace db {

class Connection;

// When the open `branch` reaches the very server and database that the open
// `central` does, a description of it ("servidor H, porta P, banco B"); empty
// otherwise (see Endpoints::sameServerAndDatabase). Throws db::Error.
std::string sameServerAndDatabase(Connection& central, Connection& branch);
// The same for several open branches, asked at the same time: a description
// or an empty text for each, in order. Throws the first db::Error.
std::vector<std::string> sameServerAndDatabase(Connection& central, const std::vector<Connection*>& branches);

// The same in steps, so that a branch can be checked while the central
// connection is busy reading: `markCentral` holds a lock of a random name on
// `central` (one round trip), `sameAsMarked` asks the branches, and
// `unmarkCentral` lets the lock go. Each throws db::Error.
struct CentralMark {
  std::string lock;
  std::optional<std::string> database;  // the central session's
  std::string host, port;
};
CentralMark markCentral(Connection& central);
std::vector<std::string> sameAsMarked(const CentralMark& mark, const std::vector<Connection*>& branches);
void unmarkCentral(Connection& central, const CentralMark& mark);

// The two endpoints of a run, built from one settings file and created closed:
// the central connection Origem (group [central]) with qryProduto reading
// "select * from cadprod", and the branch connection Juazeiro (group
// [juazeiro]) with qryJuazeiro, whose text the run rebuilds per product.
// Owns all four; not copyable. The window, the headless run, the benchmark and
// the tests all hold their endpoints through this one type.
class Endpoints {
 public:
  explicit Endpoints(const std::string& settingsFile);
  // The same for another branch of the file: its group and label in place of
  // Juazeiro's.
  Endpoints(const std::string& settingsFile, const Branch& branch);
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  Connection Origem;
  Connection Juazeiro;
  Query qryProduto;
  Query qryJuazeiro;

  // When the open Juazeiro reaches the very server and database that the open
  // Origem does, a description of it ("servidor H, porta P, banco B"); empty
  // otherwise. The servers themselves answer: a named lock held on the central
  // connection is seen from the branch one only on the same server, whatever
  // addresses the settings use. Throws db::Error.
  std::string sameServerAndDatabase() { return db::sameServerAndDatabase(Origem, Juazeiro); }

  // One more branch connection with Juazeiro's settings, already open, owned by
  // the caller: a second lane for writing. Throws db::Error when it does not open.
  std::unique_ptr<Connection> openBranchAgain() const;
};

}  // namespace db
