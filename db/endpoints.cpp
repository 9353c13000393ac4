#include "db/endpoints.h"

namespace db {

Endpoints::Endpoints(const std::string& settingsFile)
    : Origem(settingsFile, "central", "Central"),
      Juazeiro(settingsFile, "juazeiro", "Filial Juazeiro"),
      qryProduto(Origem),
      qryJuazeiro(Juazeiro) {
  qryProduto.SQL.Add("select * from cadprod");
}

std::unique_ptr<Connection> Endpoints::openBranchAgain() const {
  auto c = std::make_unique<Connection>(Juazeiro.settingsFile(), Juazeiro.group(), Juazeiro.label());
  c->SetConnected(true);
  return c;
}

}  // namespace db
