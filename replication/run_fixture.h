#pragma once

// Endpoints on the test servers, a fresh cadprod on both, and a fake window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/fake_window.h"
#include "replication/replicador.h"
#include "testing/test_servers.h"

namespace replication {

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db::setDecimalSeparator(',');
    testing_support::recreateCadprod();
  }

  Outcome run(Algorithm algorithm) { return btnAtualizarClick(endpoints, window, algorithm); }

  // Central products with keys from..to: a few columns filled, the rest NULL.
  static void seedCentral(int from, int to) {
    std::string sql =
        "insert into cadprod (codprod, pcompra, punit, descricao, codsecao, peso, CFOPVenda, "
        "dtcadastro) values ";
    for (int i = from; i <= to; ++i) {
      if (i > from) sql += ',';
      sql += "(" + std::to_string(i) + "," + std::to_string(i) + ".25," + std::to_string(i) +
             ".5,'Produto " + std::to_string(i) + "'," + std::to_string(i % 7) +
             ",2.750,'5.102','2024-03-15 12:00:00')";
    }
    testing_support::exec("central", sql);
  }

  static std::vector<std::string> branch(const std::string& cols = "codprod, pcompra, punit, "
                                                                   "descricao, codsecao, peso, "
                                                                   "CFOPVenda, dtcadastro") {
    return testing_support::rows("juazeiro", "select " + cols + " from cadprod order by codprod, pcompra");
  }

  std::string settings = testing_support::servers().settingsFile;
  db::Connection Origem{settings, "central", "Central"};
  db::Connection Juazeiro{settings, "juazeiro", "Filial Juazeiro"};
  db::Query qryProduto{Origem};
  db::Query qryJuazeiro{Juazeiro};
  Endpoints endpoints{Origem, Juazeiro, qryProduto, qryJuazeiro};
  FakeWindow window;

 private:
  struct Sql {
    explicit Sql(db::Query& q) { q.SQL.Add("select * from cadprod"); }
  } productSql_{qryProduto};
};

}  // namespace replication
