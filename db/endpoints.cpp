#include "db/endpoints.h"

#include <exception>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace db {

// Juazeiro under the name its group may give it.
Endpoints::Endpoints(const std::string& settingsFile) : Endpoints(settingsFile, branchesIn(settingsFile).front()) {}

// The queries are built on the connections, so the class must keep declaring both connections
// first.
Endpoints::Endpoints(const std::string& settingsFile, const Branch& branch)
    : Origem(settingsFile, "central", "Central"),
      Juazeiro(settingsFile, branch.group, branch.label()),
      qryProduto(Origem),
      qryJuazeiro(Juazeiro) {
  qryProduto.SQL.Add("select * from cadprod");
  // A catalogue's DOUBLE prices arrive as their bytes: written as text they
  // cost the central server most of the read.
  qryProduto.setBinaryRows(true);
}

CentralMark markCentral(Connection& Origem) {
  std::random_device random;
  CentralMark mark;
  mark.lock = "replicador-" + std::to_string(random()) + "-" + std::to_string(random());
  const auto central = firstRow(Origem, "select get_lock('" + mark.lock + "', 0), database(), @@hostname, @@port");
  mark.database = central.at(1);
  mark.host = central.at(2).value_or("?");
  mark.port = central.at(3).value_or("?");
  return mark;
}

std::vector<std::string> sameAsMarked(const CentralMark& mark, const std::vector<Connection*>& branches) {
  // Every branch asked at once: on slow links one after another adds up.
  std::vector<std::future<std::vector<std::optional<std::string>>>> asked;
  for (Connection* b : branches)
    asked.push_back(std::async(std::launch::async, [b, &mark] {
      return firstRow(*b, "select is_used_lock('" + mark.lock + "'), database()");
    }));
  std::vector<std::string> same;
  std::exception_ptr failure;
  for (auto& a : asked) {
    try {
      const auto branch = a.get();
      if (!branch.at(0) || branch.at(1) != mark.database) {
        same.emplace_back();
        continue;
      }
      same.push_back("servidor " + mark.host + ", porta " + mark.port + ", banco " + mark.database.value_or("?"));
    } catch (...) {
      if (!failure) failure = std::current_exception();
      same.emplace_back();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return same;
}

void unmarkCentral(Connection& Origem, const CentralMark& mark) {
  firstRow(Origem, "select release_lock('" + mark.lock + "')");
}

std::vector<std::string> sameServerAndDatabase(Connection& Origem, const std::vector<Connection*>& branches) {
  const CentralMark mark = markCentral(Origem);
  std::vector<std::string> same;
  try {
    same = sameAsMarked(mark, branches);
  } catch (...) {
    // Releases the lock on failure too, as the central session lives on.
    unmarkCentral(Origem, mark);
    throw;
  }
  unmarkCentral(Origem, mark);
  return same;
}

std::string sameServerAndDatabase(Connection& Origem, Connection& Juazeiro) {
  return sameServerAndDatabase(Origem, std::vector<Connection*>{&Juazeiro}).front();
}

std::unique_ptr<Connection> Endpoints::openBranchAgain() const {
  auto c = std::make_unique<Connection>(Juazeiro.settingsFile(), Juazeiro.group(), Juazeiro.label());
  c->SetConnected(true);
  return c;
}

}  // namespace db
