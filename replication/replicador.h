#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/query.h"
#include "replication/window.h"

namespace replication {

// The endpoints a run works on; owned by the window (or the headless runner).
struct Endpoints {
  db::Connection& Origem;      // central
  db::Connection& Juazeiro;    // branch
  db::Query& qryProduto;       // on Origem: "select * from cadprod"
  db::Query& qryJuazeiro;      // on Juazeiro: existence check and statements
};

enum class Outcome {
  Done,         // "CONCLUÍDO COM SUCESSO..."
  Aborted,      // answered No, or a connection did not open (silent abort)
  Interrupted,  // the window closed; stopped between products
};

enum class Algorithm {
  PerProduct,  // one existence check and one statement per product
  Batched,     // the same effects, many products per round trip
  // Batched without MariaDB's array binding, as against a MySQL server.
  BatchedWithoutArrays,
};

// A failure while replicating one product: names the product and carries the
// underlying message (the server's, for a refused statement).
class ProductError : public std::runtime_error {
 public:
  ProductError(const std::string& what, int recNo) : std::runtime_error(what), recNo_(recNo) {}
  int recNo() const { return recNo_; }

 private:
  int recNo_;
};

// Texts of the run.
inline constexpr std::string_view kPergunta = "Deseja atualizar as filiais?";
inline constexpr std::string_view kAtencao = "Atenção";
inline constexpr std::string_view kSemCentral = "Não foi possível conectar na Central";
inline constexpr std::string_view kSemFilial = "Não foi possível conectar na Filial Juazeiro";
inline constexpr std::string_view kProdutos = "PRODUTOS";
inline constexpr std::string_view kConcluido = "CONCLUÍDO COM SUCESSO...";

// The replication run behind the "Atualizar" button. Returns how it ended;
// a failure after the connections opened propagates (ProductError for one
// product, db::Error otherwise) and leaves the controls disabled.
Outcome btnAtualizarClick(Endpoints& e, RunWindow& window,
                          Algorithm algorithm = Algorithm::Batched);

// Appends the 92 column lines of the branch statement to qryJuazeiro and
// binds their values from qryProduto's current row.
void PreencherSQLJuazeiro(db::Query& qryProduto, db::Query& qryJuazeiro);

// Only the ASCII digits of Texto; "00" when there are none.
std::string SoNumeros(std::string_view Texto);

}  // namespace replication
