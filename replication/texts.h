#pragma once

// The run's own words, in Portuguese: the question, the warnings, the
// statuses. Those for Juazeiro are the fixed texts of the window's design;
// each is built alike for any branch from its label ("Filial Petrolina").

#include <string>
#include <string_view>

#include "db/writer_lock.h"

namespace replication {

// Texts of the run.
inline constexpr std::string_view kPergunta = "Deseja atualizar as filiais?";
inline constexpr std::string_view kAtencao = "Atenção";
inline constexpr std::string_view kSemCentral = "Não foi possível conectar na Central";
inline constexpr std::string_view kSemFilial = "Não foi possível conectar na Filial Juazeiro";
inline constexpr std::string_view kMesmoBanco = "A Filial Juazeiro e a Central são o mesmo servidor e o mesmo banco";
inline constexpr std::string_view kNadaEscrito = "nada foi escrito; corrija as configurações";
inline constexpr std::string_view kFilialAlterou =
    "A filial gravou com valores alterados por ela (cortados, trocados ou ajustados)";
inline constexpr std::string_view kProdutos = "PRODUTOS";
inline constexpr std::string_view kComparando = "COMPARANDO COM A FILIAL JUAZEIRO...";
// The same for any branch: "COMPARANDO COM A FILIAL PETROLINA...".
std::string comparingStatus(const std::string& label);
// With several branches, one still opening: "CONECTANDO À FILIAL SOBRAL...".
std::string connectingStatus(const std::string& label);
inline constexpr std::string_view kConcluido = "CONCLUÍDO COM SUCESSO...";
// From the answer Yes until the servers are open.
inline constexpr std::string_view kConectando = "CONECTANDO...";
// Several branches, some left out: "CONCLUÍDO EM 2 DE 3 FILIAIS".
inline std::string doneInStatus(int done, int of) {
  return "CONCLUÍDO EM " + std::to_string(done) + " DE " + std::to_string(of) + (of == 1 ? " FILIAL" : " FILIAIS");
}

// While a lost branch connection is opened again: "RECONECTANDO À FILIAL
// JUAZEIRO (1 de 3)... RETOMA EM 4001 de 20000".
std::string reconnectingStatus(const std::string& label, int attempt, int attempts, int recNo, int total);

// "Não foi possível conectar na Filial Petrolina", as kSemFilial for Juazeiro.
std::string notConnectedWarning(const std::string& label);
// "A Filial Petrolina e a Central são o mesmo servidor e o mesmo banco
// (`where`): nada foi escrito; corrija as configurações.", as kMesmoBanco.
std::string sameServerWarning(const std::string& label, const std::string& where);

// "A tabela cadprod da Filial Petrolina `why` (storageRefusal): nada foi
// escrito; `fix`." (tableFix), "corrija as configurações" without one.
std::string refusedTableWarning(const std::string& label, const std::string& why, const std::string& fix = "");
// Two branches of one run that reach one table (`where`, as
// sameServerWarning has it): "A Filial Crato e a Filial Juazeiro são o mesmo
// servidor e o mesmo banco (`where`): nada foi escrito; corrija as
// configurações."
std::string sameBranchWarning(const std::string& label, const std::string& other, const std::string& where);
// Another run holds the branch table's lock: "A Filial Juazeiro já está
// sendo atualizada por outra execução (sessão 12 de root em 10.0.0.5:51234,
// desde 31/12/2026 02:30:01, servidor H, porta P, banco B): nada foi escrito
// nela agora; tente de novo quando a outra terminar (…)."
std::string busyWarning(const std::string& label, const db::WriterLock& lock);
// The same, found after the connection was opened again mid-run: the run of
// that branch stops there.
std::string takenWhileReconnecting(const std::string& label, const db::WriterLock& lock, int recNo, int total);
// The reconnected link reaches another server than the one the run wrote
// (servers as BranchTable::server names them, "host:port:folder").
std::string otherServerWhileReconnecting(const std::string& label, const std::string& then, const std::string& now,
                                         int recNo, int total);

// "PRODUTOS k de N"
inline std::string productStatus(int recNo, int total) {
  return std::string(kProdutos) + " " + std::to_string(recNo) + " de " + std::to_string(total);
}

}  // namespace replication
