#include "app/options.h"

#include <algorithm>

#include "db/printable.h"

namespace {

// An option's value taken from the next argument: never another option,
// which would be a value left out ("--branch --quiet").
bool takesValue(const std::vector<std::string>& args, std::size_t i) {
  return i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-';
}

// "`needs`, não de outra opção (--quiet)`then`" when another option
// stands where the value goes; `needs` alone at the end of the line.
std::string missingValue(const std::vector<std::string>& args, std::size_t i, const std::string& needs,
                         const std::string& then = "") {
  if (i + 1 == args.size() || args[i + 1].empty()) return needs;
  return needs + ", não de outra opção (" + db::printable(args[i + 1]) + ")" + then;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> seen;
  // Each option once, but --branch: a second one would silently win.
  const auto once = [&](const std::string& name) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      o.error = name + " repetido: dê-o uma vez só";
      return false;
    }
    seen.push_back(name);
    return true;
  };
  for (std::size_t i = 0; i < args.size() && o.error.empty(); ++i) {
    const std::string& a = args[i];
    bool* flag = a == "--run"                 ? &o.run
                 : a == "--preview"           ? &o.preview
                 : a == "--all"               ? &o.all
                 : a == "--no-branch"         ? &o.noBranch
                 : a == "--quiet"             ? &o.quiet
                 : a == "--json"              ? &o.json
                 : a == "--help" || a == "-h" ? &o.help
                 : a == "--version"           ? &o.version
                                              : nullptr;
    if (flag) {
      if (once(a == "-h" ? "--help" : a)) *flag = true;
    } else if (a == "--config" || a.rfind("--config=", 0) == 0) {
      if (!once("--config")) break;
      if (a == "--config" && !takesValue(args, i)) {
        o.error = missingValue(args, i, "--config precisa do nome de um arquivo",
                               "; para um arquivo que começa com '-', use --config=ARQUIVO");
        break;
      }
      o.config = a == "--config" ? args[++i] : a.substr(9);
      if (o.config->empty()) o.error = "--config precisa do nome de um arquivo";
    } else if (a == "--branch" || a.rfind("--branch=", 0) == 0) {
      if (a == "--branch" && !takesValue(args, i)) {
        o.error = missingValue(args, i, "--branch precisa do nome de uma filial");
        break;
      }
      std::string name = a == "--branch" ? args[++i] : a.substr(9);
      if (name.empty()) {
        o.error = "--branch precisa do nome de uma filial";
        break;
      }
      o.branches.push_back(std::move(name));
    } else {
      o.rest.push_back(a);
    }
  }
  if (!o.error.empty()) return o;
  if (o.help || o.version) return o;
  const bool headless = o.run || o.preview;
  const auto unknown = std::find_if(o.rest.begin(), o.rest.end(),
                                    [&](const std::string& r) { return headless || r.rfind("--", 0) == 0; });
  if (unknown != o.rest.end()) {
    o.error = "argumento desconhecido: " + db::printable(*unknown);
  } else if (o.run && o.preview) {
    o.error = "--run e --preview não valem juntos";
  } else if (o.noBranch && !o.run) {
    o.error = "--no-branch só vale com --run (na janela, desmarque JUAZEIRO)";
  } else if (!o.branches.empty() && !headless) {
    o.error = "--branch só vale com --run ou --preview (na janela, marque as filiais)";
  } else if (!o.branches.empty() && o.noBranch) {
    o.error = "--branch e --no-branch não valem juntos";
  } else if (o.all && !o.preview) {
    o.error = "--all só vale com --preview";
  } else if (o.quiet && o.json) {
    o.error = "--quiet e --json não valem juntos (--json já cala a situação)";
  } else if (o.quiet && !o.run) {
    o.error = "--quiet só vale com --run";
  } else if (o.json && !o.run) {
    o.error = "--json só vale com --run";
  }
  return o;
}

std::string usage() {
  return R"(Uso: ReplicadorMarivel [--config ARQUIVO]
     ReplicadorMarivel --run [--branch NOME]... [--no-branch] [--quiet | --json] [--config ARQUIVO]
     ReplicadorMarivel --preview [--branch NOME]... [--all] [--config ARQUIVO]

Copia a tabela de produtos cadprod do servidor central para as filiais
(Juazeiro e cada grupo [filial-NOME] do arquivo de configuração): insere os
produtos que faltam em cada filial e atualiza os demais.

Sem --run abre a janela; o botão "Atualizar" começa a cópia.

  --run             copia sem janela e sem a pergunta: a situação na saída
                    padrão, avisos e falhas na saída de erros; Ctrl-C para
                    entre dois produtos
  --branch NOME     com --run ou --preview: só esta filial (repetível; o
                    nome sem diferença de maiúsculas nem de acentos,
                    juazeiro para a primeira); sem ela, todas as filiais
                    configuradas
  --quiet           com --run: só os avisos e o resumo final, sem as linhas
                    de situação e de progresso
  --json            com --run: no fim, um objeto JSON na saída padrão (a
                    execução, e por filial o resultado, as contagens, os
                    bytes, os segundos, as reconexões, o TLS e a falha);
                    avisos e falhas seguem na saída de erros
  --preview         só compara e não grava nada: por filial, quantos produtos
                    seriam inseridos, atualizados e quantos já estão iguais,
                    e quais (numa atualização, as colunas que mudam: antes →
                    depois), até 50 por filial
  --all             com --preview: todos os produtos, sem o limite de 50
  --no-branch       com --run: percorre os produtos da central sem abrir nem
                    gravar filial alguma (as caixas desmarcadas)
  --config ARQUIVO  arquivo de configuração no formato de opções do MySQL,
                    grupos [central] e [juazeiro] (host, port, database, user,
                    password, ssl-*); não pode ser lido pelo grupo nem por
                    outros usuários. Padrão: $REPLICADOR_CONFIG, senão
                    ($XDG_CONFIG_HOME ou ~/.config)/ReplicadorMarivel/replicador.cnf
  --help            este texto
  --version         a versão do programa

Código de saída de --run: 0 quando a cópia termina em "CONCLUÍDO COM SUCESSO..."
com todos os produtos gravados exatamente; 3 quando termina assim mas a filial
alterou valores de algum produto ao gravar (a lista sai na saída de erros);
1 quando não termina (aviso, falha ou interrupção); 2 para uma linha de comando
errada ou um arquivo de configuração recusado ou que não pode ser lido, antes de
gravar qualquer coisa. De --preview: 0 quando todas as filiais estão em dia, 3
quando algo seria gravado, 1 e 2 como em --run.
)";
}
