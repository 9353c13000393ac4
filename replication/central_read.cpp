#include "replication/central_read.h"

#include <string>
#include <vector>

#include "db/error.h"
#include "replication/branch_table.h"
#include "replication/texts.h"

namespace replication {

std::optional<int> readCentral(db::Endpoints& e, RunWindow& window, CentralRead* ahead, bool checkMark) {
  window.setControlsEnabled(false);
  db::Query& qryProduto = e.qryProduto;
  std::future<void> read;
  if (ahead) {
    read = ahead->take(checkMark);
  } else {
    qryProduto.Close();
    // A large catalogue takes a while to arrive, and a silent link longer.
    read = std::async(std::launch::async, [&qryProduto] { qryProduto.Open(); });
  }
  try {
    waitPumping(window, read, [&e] { e.Origem.cancel(); });
  } catch (const db::Error& ex) {
    if (window.closing()) return std::nullopt;
    throw CentralFailure("Falha ao ler a tabela " + std::string(kBranchTable) + " da Central: " + ex.what(), ex.code());
  }
  if (window.closing()) return std::nullopt;
  std::vector<std::string> present;
  for (int i = 0; i < qryProduto.FieldCount(); ++i) present.push_back(qryProduto.column(i).name);
  if (const std::vector<std::string> lacks = columnsMissingFrom(present); !lacks.empty())
    throw CentralFailure("A tabela " + std::string(kBranchTable) + " da Central " + lackingText(lacks) +
                         ": nada foi escrito; confira a tabela da Central (o comando SHOW CREATE TABLE " +
                         std::string(kBranchTable) + ", rodado na Central, mostra as colunas que ela tem) e database "
                         "no grupo [central]");
  const int QtRegistros = qryProduto.RecordCount();
  window.setStatus(std::string(kProdutos));
  window.setGaugeMax(QtRegistros);
  window.setGaugeMin(0);
  return QtRegistros;
}

}  // namespace replication
