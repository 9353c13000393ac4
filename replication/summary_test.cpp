#include "replication/summary.h"

#include "platform/platform.h"
#include "replication/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace replication {
namespace {

TEST(Summary, OneLinePerBranchInPortuguese) {
  using Result = BranchSummary::Result;
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  const auto after = [&](int ms) { return at + std::chrono::milliseconds(ms); };
  struct Case {
    const char* name;
    BranchSummary s;
    std::string line;
  };
  // clang-format off
  const Case cases[] = {
      {"done, over TLS",
       {"Filial Juazeiro", "juazeiro", Result::Done, 120, 45, 9835, "", at, after(12345), 1203456, {true, true, false, false}, false, ""},
       "Filial Juazeiro: concluído em 12,3 s; 120 inseridos, 45 atualizados, 9.835 sem mudança; "
       "1,20 MB trafegados; conexão com TLS, certificado do servidor não verificado"},
      {"failed on a product, traffic unknown",
       {"Filial Juazeiro", "juazeiro", Result::Failed, 6, 0, 0, "Produto codprod=7 (PRODUTOS 7 de 10): recusado", at,
        after(50), -1, {true, false, false, false}, false, ""},
       "Filial Juazeiro: falhou em 0,1 s (Produto codprod=7 (PRODUTOS 7 de 10): recusado); 6 inseridos, "
       "0 atualizados, 0 sem mudança; conexão sem TLS (texto puro)"},
      {"not connected",
       {"Filial Juazeiro", "juazeiro", Result::NotConnected, 0, 0, 0, "Não foi possível conectar na Filial Juazeiro", at,
        after(10000), -1, {}, false, ""},
       "Filial Juazeiro: não conectou em 10,0 s (Não foi possível conectar na Filial Juazeiro)"},
      {"interrupted, verified",
       {"Filial Juazeiro", "juazeiro", Result::Interrupted, 1000000, 0, 0, "", at, after(61000), 0, {true, true, true, true}, false, ""},
       "Filial Juazeiro: interrompido em 61,0 s; 1.000.000 inseridos, 0 atualizados, 0 sem mudança; "
       "0,00 MB trafegados; conexão com TLS, certificado do servidor verificado"},
      {"done on a table without transactions",
       {"Filial Crato", "filial-crato", Result::Failed, 41, 0, 0, "Produto codprod=42 (PRODUTOS 42 de 100): dup", at,
        after(900), 51000, {true, false, false, false}, true, "MyISAM"},
       "Filial Crato: falhou em 0,9 s (Produto codprod=42 (PRODUTOS 42 de 100): dup); 41 inseridos, 0 atualizados, "
       "0 sem mudança; a filial não suporta transações (motor MyISAM): gravada produto a produto; 0,05 MB "
       "trafegados; conexão sem TLS (texto puro)"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(summaryLine(c.s), c.line) << c.name;
}

// The texts built for any branch are the fixed ones for Juazeiro.
TEST(Summary, BranchTextsAreJuazeirosForJuazeiro) {
  EXPECT_EQ(notConnectedWarning("Filial Juazeiro"), kSemFilial);
  // The server's description goes in parentheses between the two constants, and the full stop is
  // added here.
  EXPECT_EQ(sameServerWarning("Filial Juazeiro", "servidor h, porta 1, banco b"),
            std::string(kMesmoBanco) + " (servidor h, porta 1, banco b): " + std::string(kNadaEscrito) + ".");
  EXPECT_EQ(comparingStatus("Filial Juazeiro"), kComparando);
}

// A branch that another run holds names that run as its server knows it.
TEST(Summary, BusyBranchNamesTheOtherRun) {
  // Brazil's north-east, needing no time zone files.
#ifdef _WIN32
  platform::setEnvironment("TZ", "BRT3");
  _tzset();
#else
  platform::setEnvironment("TZ", "<-03>3");
  tzset();
#endif
  db::WriterLock lock;
  lock.where = "servidor loja2, porta 3306, banco beleza";
  lock.holder = db::LockHolder{12, "root", "10.0.0.5:51234", 1798694401};  // 2026-12-31 05:20:01 UTC
  EXPECT_EQ(busyWarning("Filial Juazeiro", lock),
            "A Filial Juazeiro já está sendo atualizada por outra execução (sessão 12 de root em 10.0.0.5:51234, "
            "desde 31/12/2026 02:20:01, servidor loja2, porta 3306, banco beleza): nada foi escrito nela agora; "
            "tente de novo quando a outra terminar (uma execução que perdeu a conexão é encerrada pelo servidor em "
            "alguns minutos).");
  lock.holder = db::LockHolder{12, "", "", std::nullopt};
  EXPECT_EQ(takenWhileReconnecting("Filial Juazeiro", lock, 4001, 20000),
            "A Filial Juazeiro passou a ser atualizada por outra execução (sessão 12, servidor loja2, porta 3306, "
            "banco beleza) enquanto a conexão era refeita: a cópia parou em PRODUTOS 4001 de 20000; os produtos "
            "anteriores estão gravados.");
}

}  // namespace
}  // namespace replication
