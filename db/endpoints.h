#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/connection.h"
#include "db/query.h"

namespace db {

// The two endpoints of a run, built from one settings file and created closed:
// the central connection Origem (group [central]) with qryProduto reading
// "select * from cadprod", and the branch connection Juazeiro (group
// [juazeiro]) with qryJuazeiro, whose text the run rebuilds per product.
// Owns all four; not copyable. The window, the headless run, the benchmark and
// the tests all hold their endpoints through this one type.
class Endpoints {
 public:
  explicit Endpoints(const std::string& settingsFile);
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
  std::string sameServerAndDatabase();

  // One more branch connection with Juazeiro's settings, already open, owned by
  // the caller: a second lane for writing. Throws db::Error when it does not open.
  std::unique_ptr<Connection> openBranchAgain() const;
};

}  // namespace db
