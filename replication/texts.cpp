#include "replication/texts.h"

#include <ctime>

#include "db/branches.h"
#include "db/printable.h"
#include "platform/platform.h"
#include "replication/branch_table.h"

namespace replication {

std::string comparingStatus(const std::string& label) { return "COMPARANDO COM A " + db::upper(label) + "..."; }

std::string connectingStatus(const std::string& label) { return "CONECTANDO À " + db::upper(label) + "..."; }

std::string reconnectingStatus(const std::string& label, int attempt, int attempts, int recNo, int total) {
  return "RECONECTANDO À " + db::upper(label) + " (" + std::to_string(attempt) + " de " + std::to_string(attempts) +
         ")... RETOMA EM " + std::to_string(recNo) + " de " + std::to_string(total);
}

std::string notConnectedWarning(const std::string& label) { return "Não foi possível conectar na " + label; }

std::string refusedTableWarning(const std::string& label, const std::string& why, const std::string& fix) {
  return "A tabela " + std::string(kBranchTable) + " da " + label + " " + why + ": " +
         (fix.empty() ? std::string(kNadaEscrito) : "nada foi escrito; " + fix) + ".";
}

std::string sameBranchWarning(const std::string& label, const std::string& other, const std::string& where) {
  return "A " + label + " e a " + other + " são o mesmo servidor e o mesmo banco (" + where +
         "): " + std::string(kNadaEscrito) + ".";
}

namespace {

// "(sessão 12 de root em 10.0.0.5:51234, desde 31/12/2026 02:30:01, servidor
// H, porta P, banco B)", as far as the server told; the time in this
// machine's zone.
std::string holderText(const db::WriterLock& lock) {
  if (!lock.holder) return "(" + lock.where + ")";
  const db::LockHolder& h = *lock.holder;
  std::string text = "(sessão " + std::to_string(h.session);
  if (!h.user.empty()) text += " de " + db::printable(h.user);
  if (!h.host.empty()) text += " em " + db::printable(h.host);
  if (h.since) {
    const std::time_t t = static_cast<std::time_t>(*h.since);
    std::tm tm{};
    platform::localTime(t, tm);
    char when[32];
    std::strftime(when, sizeof when, "%d/%m/%Y %H:%M:%S", &tm);
    text += std::string(", desde ") + when;
  }
  return text + ", " + lock.where + ")";
}

}  // namespace

std::string busyWarning(const std::string& label, const db::WriterLock& lock) {
  return "A " + label + " já está sendo atualizada por outra execução " + holderText(lock) +
         ": nada foi escrito nela agora; tente de novo quando a outra terminar (uma execução que perdeu a "
         "conexão é encerrada pelo servidor em alguns minutos).";
}

std::string takenWhileReconnecting(const std::string& label, const db::WriterLock& lock, int recNo, int total) {
  return "A " + label + " passou a ser atualizada por outra execução " + holderText(lock) +
         " enquanto a conexão era refeita: a cópia parou em " + productStatus(recNo, total) +
         "; os produtos anteriores estão gravados.";
}

namespace {

// "servidor H, porta P, pasta D" of "H:P:D".
std::string serverText(const std::string& server) {
  const auto a = server.find(':'), b = a == std::string::npos ? a : server.find(':', a + 1);
  if (b == std::string::npos) return "servidor " + db::printable(server);
  return "servidor " + db::printable(server.substr(0, a)) + ", porta " +
         db::printable(server.substr(a + 1, b - a - 1)) + ", pasta " + db::printable(server.substr(b + 1));
}

}  // namespace

std::string otherServerWhileReconnecting(const std::string& label, const std::string& then, const std::string& now,
                                         int recNo, int total) {
  return "Ao refazer a conexão, a " + label + " respondeu de outro servidor (" + serverText(now) +
         "; antes: " + serverText(then) + "): a cópia parou em " + productStatus(recNo, total) +
         " sem gravar nele; os produtos anteriores estão gravados no servidor de antes. Confira o endereço da filial "
         "e atualize de novo.";
}

std::string sameServerWarning(const std::string& label, const std::string& where) {
  return "A " + label + " e a Central são o mesmo servidor e o mesmo banco (" + where +
         "): " + std::string(kNadaEscrito) + ".";
}

}  // namespace replication
