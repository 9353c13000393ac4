#pragma once

// Endpoints on the test servers, a fresh cadprod on both, and a fake window.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "replication/fake_window.h"
#include "replication/run.h"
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
      sql += "(" + std::to_string(i) + "," + std::to_string(i) + ".25," + std::to_string(i) + ".5,'Produto " +
             std::to_string(i) + "'," + std::to_string(i % 7) + ",2.750,'5.102','2024-03-15 12:00:00')";
    }
    testing_support::exec("central", sql);
  }

  static std::vector<std::string> branch(const std::string& cols =
                                             "codprod, pcompra, punit, "
                                             "descricao, codsecao, peso, "
                                             "CFOPVenda, dtcadastro") {
    return testing_support::rows("juazeiro", "select " + cols + " from cadprod order by codprod, pcompra");
  }

  db::Endpoints endpoints{testing_support::servers().settingsFile};
  db::Connection& Origem = endpoints.Origem;
  db::Connection& Juazeiro = endpoints.Juazeiro;
  db::Query& qryProduto = endpoints.qryProduto;
  db::Query& qryJuazeiro = endpoints.qryJuazeiro;
  FakeWindow window;
};

// Readable names for the parameterised cases.
inline const char* algorithmName(Algorithm a) {
  switch (a) {
    case Algorithm::PerProduct: return "PerProduct";
    case Algorithm::Batched: return "Batched";
    case Algorithm::BatchedWithoutArrays: return "BatchedWithoutArrays";
  }
  return "?";
}
inline std::ostream& operator<<(std::ostream& out, Algorithm a) { return out << algorithmName(a); }
inline std::string algorithmCaseName(const ::testing::TestParamInfo<Algorithm>& info) {
  return algorithmName(info.param);
}

}  // namespace replication
