// The realistic cadprod layout that the tests, the seeder and the benchmark create.

#pragma once

#include <string>
#include <string_view>

namespace sample {

// Which types the money and rate columns have: DECIMAL, or DOUBLE as many real
// catalogues keep them, with perccredicms as FLOAT.
enum class CadprodSchema { Decimal, Double };

// The column list of a realistic cadprod: money and rates as DECIMAL, codes as
// integers and short texts, flags as CHAR(1), a DATETIME registration date.
// codprod is an INT with a plain (non-unique) index.
inline const char* const kCadprodColumns = R"(
  codprod INT NULL,
  pcompra DECIMAL(15,4) NULL, perccredicms DECIMAL(9,4) NULL, vlcredicms DECIMAL(15,4) NULL,
  percipi DECIMAL(9,4) NULL, vlipi DECIMAL(15,4) NULL, per_icms_antec DECIMAL(9,4) NULL,
  vl_icms_antec DECIMAL(15,4) NULL, percfrete DECIMAL(9,4) NULL, vlfrete DECIMAL(15,4) NULL,
  percredicmsfrete DECIMAL(9,4) NULL, vlcredicmsfrete DECIMAL(15,4) NULL,
  percsubstituicao DECIMAL(9,4) NULL, vlsubstituicao DECIMAL(15,4) NULL,
  perccredpiscofins DECIMAL(9,4) NULL, perccredcofins DECIMAL(9,4) NULL,
  vlcredpiscofins DECIMAL(15,4) NULL, vlcredcofins DECIMAL(15,4) NULL, pcusto DECIMAL(15,4) NULL,
  lucrozero DECIMAL(15,4) NULL, perlucro DECIMAL(9,4) NULL, vllucro DECIMAL(15,4) NULL,
  MarkUp DECIMAL(9,4) NULL, perclucromenorpreco DECIMAL(9,4) NULL, vllucromenpreco DECIMAL(15,4) NULL,
  MarkUpMPreco DECIMAL(9,4) NULL, percdebicms DECIMAL(9,4) NULL, vldebicms DECIMAL(15,4) NULL,
  percofins DECIMAL(9,4) NULL, vlcofins DECIMAL(15,4) NULL, percdebpiscofins DECIMAL(9,4) NULL,
  vldebpiscofins DECIMAL(15,4) NULL, percdebipi DECIMAL(9,4) NULL, vldebipi DECIMAL(15,4) NULL,
  PerFreteEntrega DECIMAL(9,4) NULL, VlFreteEntrega DECIMAL(15,4) NULL,
  PercMarketing DECIMAL(9,4) NULL, VlMarketing DECIMAL(15,4) NULL, PercCartao DECIMAL(9,4) NULL,
  VlCartao DECIMAL(15,4) NULL, percustoop DECIMAL(9,4) NULL, vlcustooperacional DECIMAL(15,4) NULL,
  PercProlabore DECIMAL(9,4) NULL, VlProlabore DECIMAL(15,4) NULL, percomis DECIMAL(9,4) NULL,
  vlcomissao DECIMAL(15,4) NULL, PerComissExt DECIMAL(9,4) NULL, VlComissExt DECIMAL(15,4) NULL,
  PercComisGerente DECIMAL(9,4) NULL, VlComisGerente DECIMAL(15,4) NULL,
  PercDesconto DECIMAL(9,4) NULL, punit DECIMAL(15,4) NULL, vlmenorpreco DECIMAL(15,4) NULL,
  prconcorrente DECIMAL(15,4) NULL,
  descricao VARCHAR(120) NULL, codsecao INT NULL, CodGrupo VARCHAR(10) NULL,
  codfabricante VARCHAR(20) NULL, ean13 VARCHAR(14) NULL, CodSubSecao VARCHAR(10) NULL,
  peso DECIMAL(12,3) NULL, und CHAR(3) NULL, Referencia VARCHAR(30) NULL, CodMarca INT NULL,
  TipoFracionamento CHAR(1) NULL, cubagem DECIMAL(12,4) NULL, codfornec INT NULL,
  CodModelo INT NULL, importado CHAR(1) NULL, revenda CHAR(1) NULL, materiaprima CHAR(1) NULL,
  Excluido CHAR(1) NULL, TabPreco CHAR(1) NULL, Calcados CHAR(1) NULL, Lente CHAR(1) NULL,
  Separacao CHAR(1) NULL, ImpOS CHAR(1) NULL, Veiculo CHAR(1) NULL, prodMontado CHAR(1) NULL,
  EnviaTablet CHAR(1) NULL, CotrolIBAMA CHAR(1) NULL, cst CHAR(3) NULL, CSTIPISai VARCHAR(3) NULL,
  CSTPisSai VARCHAR(3) NULL, CSTCofinsSai VARCHAR(3) NULL, CFOPEntrada VARCHAR(5) NULL,
  CFOPVendaPDV VARCHAR(5) NULL, CFOPVenda VARCHAR(5) NULL, TributECF VARCHAR(5) NULL,
  NomenclaturaMercosul VARCHAR(10) NULL, codgenero VARCHAR(3) NULL, CEST VARCHAR(9) NULL,
  dtcadastro DATETIME NULL,
  KEY (codprod)
)";

// The column list of `schema`: the DOUBLE variant differs from kCadprodColumns
// only in the money and rate columns' types (peso and cubagem stay DECIMAL).
inline std::string cadprodColumns(CadprodSchema schema) {
  std::string cols = kCadprodColumns;
  if (schema == CadprodSchema::Decimal) return cols;
  auto replaceAll = [&cols](std::string_view from, std::string_view to) {
    for (auto at = cols.find(from); at != std::string::npos; at = cols.find(from, at + to.size()))
      cols.replace(at, from.size(), to);
  };
  replaceAll("DECIMAL(15,4)", "DOUBLE");
  replaceAll("DECIMAL(9,4)", "DOUBLE");
  replaceAll("perccredicms DOUBLE", "perccredicms FLOAT");
  return cols;
}

// CREATE TABLE statement for that cadprod.
inline std::string cadprodCreateTable(const std::string& table = "cadprod", const std::string& extra = "",
                                      CadprodSchema schema = CadprodSchema::Decimal) {
  std::string cols = cadprodColumns(schema);
  if (!extra.empty()) cols += ",\n  " + extra + "\n";
  return "CREATE TABLE " + table + " (" + cols + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

}  // namespace sample
