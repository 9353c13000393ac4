#include "app/options.h"

#include <algorithm>

#include "db/printable.h"

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--run") {
      o.run = true;
    } else if (a == "--no-branch") {
      o.noBranch = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--config") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        o.error = "--config precisa do nome de um arquivo";
        return o;
      }
      o.config = args[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      o.config = a.substr(9);
      if (o.config->empty()) {
        o.error = "--config precisa do nome de um arquivo";
        return o;
      }
    } else {
      o.rest.push_back(a);
    }
  }
  if (o.help || o.version) return o;
  const auto unknown = std::find_if(o.rest.begin(), o.rest.end(),
                                    [&o](const std::string& r) { return o.run || r.rfind("--", 0) == 0; });
  if (unknown != o.rest.end()) {
    o.error = "argumento desconhecido: " + db::printable(*unknown);
  } else if (o.noBranch && !o.run) {
    o.error = "--no-branch só vale com --run (na janela, desmarque JUAZEIRO)";
  }
  return o;
}

std::string usage() {
  return R"(Uso: ReplicadorMarivel [--config ARQUIVO]
     ReplicadorMarivel --run [--no-branch] [--config ARQUIVO]

Copia a tabela de produtos cadprod do servidor central para a filial
Juazeiro: insere os produtos que faltam na filial e atualiza os demais.

Sem --run abre a janela; o botão "Atualizar" começa a cópia.

  --run             copia sem janela e sem a pergunta: a situação na saída
                    padrão, avisos e falhas na saída de erros; Ctrl-C para
                    entre dois produtos
  --no-branch       com --run: percorre os produtos da central sem abrir nem
                    gravar a filial (a caixa JUAZEIRO desmarcada)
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
errada ou um arquivo de configuração recusado.
)";
}
