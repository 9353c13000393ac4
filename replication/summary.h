#pragma once

// What a run did on each branch, for the window, --run and the run history.

#include <chrono>
#include <cstdint>
#include <string>

#include "db/connection.h"

namespace replication {

struct BranchSummary {
  enum class Result { Done, Failed, Interrupted, NotConnected };

  std::string label;  // "Filial Juazeiro"
  std::string group;  // its settings group, "juazeiro"
  Result result = Result::Done;
  int inserted = 0, updated = 0, unchanged = 0;
  std::string failure;  // the failing product and the message, or the warning
  std::chrono::system_clock::time_point start, end;
  std::int64_t bytes = -1;  // to and from the branch server; -1 when not known
  db::Connection::Link link;
  // The branch table's engine undoes nothing (MyISAM, Aria...): written
  // product by product, so that a failure stops exactly at its product.
  bool nonTransactional = false;
  std::string engine;
  int reconnections = 0;  // times its lost link was opened again
};

// One line: "Filial Juazeiro: concluído em 12,3 s; 120 inseridos,
// 45 atualizados, 9.835 sem mudança; 1,20 MB trafegados; conexão com TLS,
// certificado do servidor não verificado", and for a failure the product and
// the message after the result; a branch without transactions says so.
std::string summaryLine(const BranchSummary& s);

// How the branch was reached ("conexão com TLS, certificado do servidor
// verificado", "… não verificado", "conexão sem TLS (texto puro)"); empty when
// the connection never opened.
std::string linkText(const db::Connection::Link& link);

// "concluído", "falhou", "interrompido", "não conectou".
std::string resultText(BranchSummary::Result r);

// Integers with a dot every three digits, as Portuguese writes them.
std::string thousands(std::int64_t n);

}  // namespace replication
