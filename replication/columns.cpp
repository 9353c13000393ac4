#include "replication/columns.h"

namespace replication {

namespace {
// Short aliases keep the table rows compact; DateTime has none because a single column uses it.
constexpr Transfer N = Transfer::Number;
constexpr Transfer T = Transfer::Text;
constexpr Transfer D = Transfer::Digits;

// Order matters: it is the order of the statement lines.
// clang-format off
constexpr std::array<CopiedColumn, kColumnCount> kTable = {{
    {"pcompra", N}, {"perccredicms", N}, {"vlcredicms", N}, {"percipi", N},
    {"vlipi", N}, {"per_icms_antec", N}, {"vl_icms_antec", N}, {"percfrete", N},
    {"vlfrete", N}, {"percredicmsfrete", N}, {"vlcredicmsfrete", N}, {"percsubstituicao", N},
    {"vlsubstituicao", N}, {"perccredpiscofins", N}, {"perccredcofins", N},
    {"vlcredpiscofins", N}, {"vlcredcofins", N}, {"pcusto", N}, {"lucrozero", N},
    {"perlucro", N}, {"vllucro", N}, {"MarkUp", N}, {"perclucromenorpreco", N},
    {"vllucromenpreco", N}, {"MarkUpMPreco", N}, {"percdebicms", N}, {"vldebicms", N},
    {"percofins", N}, {"vlcofins", N}, {"percdebpiscofins", N}, {"vldebpiscofins", N},
    {"percdebipi", N}, {"vldebipi", N}, {"PerFreteEntrega", N}, {"VlFreteEntrega", N},
    {"PercMarketing", N}, {"VlMarketing", N}, {"PercCartao", N}, {"VlCartao", N},
    {"percustoop", N}, {"vlcustooperacional", N}, {"PercProlabore", N}, {"VlProlabore", N},
    {"percomis", N}, {"vlcomissao", N}, {"PerComissExt", N}, {"VlComissExt", N},
    {"PercComisGerente", N}, {"VlComisGerente", N}, {"PercDesconto", N}, {"punit", N},
    {"vlmenorpreco", N}, {"prconcorrente", N},
    {"descricao", T}, {"codsecao", D}, {"CodGrupo", T}, {"codfabricante", T},
    {"ean13", T}, {"CodSubSecao", T}, {"peso", D}, {"und", T},
    {"Referencia", T}, {"CodMarca", D}, {"TipoFracionamento", T}, {"cubagem", D},
    {"codfornec", D}, {"CodModelo", D}, {"importado", T}, {"revenda", T},
    {"materiaprima", T}, {"Excluido", T}, {"TabPreco", T}, {"Calcados", T},
    {"Lente", T}, {"Separacao", T}, {"ImpOS", T}, {"Veiculo", T},
    {"prodMontado", T}, {"EnviaTablet", T}, {"CotrolIBAMA", T}, {"cst", T},
    {"CSTIPISai", D}, {"CSTPisSai", D}, {"CSTCofinsSai", D}, {"CFOPEntrada", D},
    {"CFOPVendaPDV", D}, {"CFOPVenda", D}, {"TributECF", T}, {"NomenclaturaMercosul", T},
    {"codgenero", D}, {"CEST", T}, {"dtcadastro", Transfer::DateTime},
}};
// clang-format on

constexpr bool complete() {
  for (const CopiedColumn& c : kTable)
    if (c.name.empty()) return false;
  // Catches a full table whose last entry is another column.
  return kTable.back().name == "dtcadastro";
}
static_assert(complete(), "every one of the 92 columns must be listed, dtcadastro last");

}  // namespace

const std::array<CopiedColumn, kColumnCount> kColumns = kTable;

std::string columnList() {
  std::string out;
  // An empty `out` marks the first column, which gets no comma; this relies on no name being
  // empty, as complete() guarantees.
  for (const CopiedColumn& c : kColumns) out.append(out.empty() ? "" : ",").append(c.name);
  // The key is not in the table, so it follows at zero-based position 92, equal to kColumnCount.
  return out + ",codprod";
}

}  // namespace replication
