/*
 * Pins the exact Portuguese wording of the replication texts: a table of hand-filled branch
 * results goes through summaryLine, and the warnings and status built from a branch name are
 * compared with the fixed constants. No database or clock is involved, so a failure means the
 * wording or number format changed.
 */
#include "replication/summary.h"

#include "replication/run.h"

#include <gtest/gtest.h>

namespace replication {
namespace {

TEST(Summary, OneLinePerBranchInPortuguese) {
  using Result = BranchSummary::Result;
  // The line shows only the elapsed time, so a fixed start keeps it independent of the clock.
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  const auto after = [&](int ms) { return at + std::chrono::milliseconds(ms); };
  struct Case {
    const char* name;
    BranchSummary s;
    std::string line;
  };
  // Decimals take a comma and thousands a dot. 12345 ms gives 12,3 s and 50 ms rounds up to 0,1 s;
  // a megabyte is 1,000,000 bytes, so 1203456 gives 1,20. Traffic of -1 drops that part, while 0
  // still prints 0,00 MB.
  const Case cases[] = {
      {"done, over TLS",
       {"Filial Juazeiro", "juazeiro", Result::Done, 120, 45, 9835, "", at, after(12345), 1203456, {true, true, false, false}},
       "Filial Juazeiro: concluído em 12,3 s; 120 inseridos, 45 atualizados, 9.835 sem mudança; "
       "1,20 MB trafegados; conexão com TLS, certificado do servidor não verificado"},
      {"failed on a product, traffic unknown",
       {"Filial Juazeiro", "juazeiro", Result::Failed, 6, 0, 0, "Produto codprod=7 (PRODUTOS 7 de 10): recusado", at,
        after(50), -1, {true, false, false, false}},
       "Filial Juazeiro: falhou em 0,1 s (Produto codprod=7 (PRODUTOS 7 de 10): recusado); 6 inseridos, "
       "0 atualizados, 0 sem mudança; conexão sem TLS (texto puro)"},
      {"not connected",
       {"Filial Juazeiro", "juazeiro", Result::NotConnected, 0, 0, 0, "Não foi possível conectar na Filial Juazeiro", at,
        after(10000), -1, {}},
       "Filial Juazeiro: não conectou em 10,0 s (Não foi possível conectar na Filial Juazeiro)"},
      {"interrupted, verified",
       {"Filial Juazeiro", "juazeiro", Result::Interrupted, 1000000, 0, 0, "", at, after(61000), 0, {true, true, true, true}},
       "Filial Juazeiro: interrompido em 61,0 s; 1.000.000 inseridos, 0 atualizados, 0 sem mudança; "
       "0,00 MB trafegados; conexão com TLS, certificado do servidor verificado"},
  };
  // EXPECT, not ASSERT: a mismatch names its case and the remaining ones still run.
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

}  // namespace
}  // namespace replication
