#include "app/headless.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = HeadlessRun::Clock;

// Status texts set at given times (ms after the start) and what reaches the output.
struct Case {
  const char* name;
  std::vector<std::pair<int, std::string>> statuses;
  std::string out;
};

TEST(HeadlessRun, HoldsStatusBackToAFewLinesASecond) {
  const Case cases[] = {
      {"first and last always",
       {{0, "PRODUTOS"}, {1, "PRODUTOS 1 de 3"}, {2, "PRODUTOS 2 de 3"},
        {3, "PRODUTOS 3 de 3"}, {4, "CONCLUÍDO COM SUCESSO..."}},
       "PRODUTOS\nCONCLUÍDO COM SUCESSO...\n"},
      {"one line per interval, the newest at that moment",
       {{0, "PRODUTOS"}, {100, "PRODUTOS 1 de 9"}, {260, "PRODUTOS 2 de 9"},
        {300, "PRODUTOS 3 de 9"}, {509, "PRODUTOS 4 de 9"}, {510, "PRODUTOS 5 de 9"},
        {520, "CONCLUÍDO COM SUCESSO..."}},
       "PRODUTOS\nPRODUTOS 2 de 9\nPRODUTOS 5 de 9\nCONCLUÍDO COM SUCESSO...\n"},
      {"a failure leaves the failing product's status last",
       {{0, "PRODUTOS"}, {10, "PRODUTOS 6 de 250"}, {20, "PRODUTOS 7 de 250"}},
       "PRODUTOS\nPRODUTOS 7 de 250\n"},
      {"a slow run prints every status",
       {{0, "PRODUTOS"}, {1000, "PRODUTOS 1 de 2"}, {2000, "PRODUTOS 2 de 2"},
        {3000, "CONCLUÍDO COM SUCESSO..."}},
       "PRODUTOS\nPRODUTOS 1 de 2\nPRODUTOS 2 de 2\nCONCLUÍDO COM SUCESSO...\n"},
      {"nothing set, nothing printed", {}, ""},
  };
  for (const Case& c : cases) {
    Clock::time_point now{};
    std::ostringstream out, err;
    HeadlessRun run(out, err, true, false, [&] { return now; });
    for (const auto& [ms, text] : c.statuses) {
      now = Clock::time_point{} + milliseconds(ms);
      run.setStatus(text);
    }
    run.finish();
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

TEST(HeadlessRun, RedrawsOneLineOnATerminal) {
  Clock::time_point now{};
  std::ostringstream out, err;
  HeadlessRun run(out, err, true, true, [&] { return now; });
  run.setStatus("PRODUTOS");
  now += milliseconds(300);
  run.setStatus("PRODUTOS 10 de 10");
  now += milliseconds(1);
  run.setStatus("CONCLUÍDO COM SUCESSO...");
  run.finish();
  EXPECT_EQ(out.str(),
            "\rPRODUTOS\x1b[K\rPRODUTOS 10 de 10\x1b[K\rCONCLUÍDO COM SUCESSO...\x1b[K\n");
}

TEST(HeadlessRun, WarningsGoToErrorsOnTheirOwnLine) {
  Clock::time_point now{};
  std::ostringstream out, err;
  HeadlessRun run(out, err, true, true, [&] { return now; });
  run.setStatus("PRODUTOS");
  run.connectionFailed("Opening Filial Juazeiro: Can't connect to server on '127.0.0.1'");
  run.warn("Não foi possível conectar na Filial Juazeiro", "Atenção");
  run.finish();
  // The redrawn status line is ended before the warning appears below it.
  EXPECT_EQ(out.str(), "\rPRODUTOS\x1b[K\n");
  EXPECT_EQ(err.str(),
            "Opening Filial Juazeiro: Can't connect to server on '127.0.0.1'\n"
            "Não foi possível conectar na Filial Juazeiro\n");
}

TEST(HeadlessRun, AnswersYesAndTicksTheBranchUnlessTold) {
  std::ostringstream out, err;
  HeadlessRun ticked(out, err, true, false);
  HeadlessRun unticked(out, err, false, false);
  EXPECT_TRUE(ticked.ask("Deseja atualizar as filiais?", "Atenção"));
  EXPECT_TRUE(ticked.branchTicked());
  EXPECT_FALSE(unticked.branchTicked());
  EXPECT_EQ(out.str(), "");
}

TEST(HeadlessRun, SaysHowTheBranchWasReached) {
  using Link = db::Connection::Link;
  struct Case {
    const char* name;
    Link link;
    std::string line, warningHas;
  };
  const Case cases[] = {
      {"never opened", {}, "", ""},
      {"verified", {true, true, true, true},
       "Filial Juazeiro: conexão com TLS, certificado do servidor verificado", ""},
      {"encrypted only", {true, true, false, true},
       "Filial Juazeiro: conexão com TLS, certificado do servidor não verificado", ""},
      {"plain text on this machine", {true, false, false, false},
       "Filial Juazeiro: conexão sem TLS (texto puro)", ""},
      {"plain text across the network", {true, false, false, true},
       "Filial Juazeiro: conexão sem TLS (texto puro)", "grupo [juazeiro]"},
  };
  for (const Case& c : cases) {
    const LinkReport r = linkReport("Filial Juazeiro", "juazeiro", c.link);
    EXPECT_EQ(r.line, c.line) << c.name;
    if (c.warningHas.empty())
      EXPECT_EQ(r.warning, "") << c.name;
    else
      EXPECT_NE(r.warning.find(c.warningHas), std::string::npos) << c.name << ": " << r.warning;
  }
}

}  // namespace
