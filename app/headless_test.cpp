#include "app/headless.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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
       {{0, "PRODUTOS"},
        {1, "PRODUTOS 1 de 3"},
        {2, "PRODUTOS 2 de 3"},
        {3, "PRODUTOS 3 de 3"},
        {4, "CONCLUÍDO COM SUCESSO..."}},
       "PRODUTOS\nCONCLUÍDO COM SUCESSO...\n"},
      {"one line per interval, the newest at that moment",
       {{0, "PRODUTOS"},
        {100, "PRODUTOS 1 de 9"},
        {260, "PRODUTOS 2 de 9"},
        {300, "PRODUTOS 3 de 9"},
        {509, "PRODUTOS 4 de 9"},
        {510, "PRODUTOS 5 de 9"},
        {520, "CONCLUÍDO COM SUCESSO..."}},
       "PRODUTOS\nPRODUTOS 2 de 9\nPRODUTOS 5 de 9\nCONCLUÍDO COM SUCESSO...\n"},
      {"a failure leaves the failing product's status last",
       {{0, "PRODUTOS"}, {10, "PRODUTOS 6 de 250"}, {20, "PRODUTOS 7 de 250"}},
       "PRODUTOS\nPRODUTOS 7 de 250\n"},
      {"a slow run prints every status",
       {{0, "PRODUTOS"}, {1000, "PRODUTOS 1 de 2"}, {2000, "PRODUTOS 2 de 2"}, {3000, "CONCLUÍDO COM SUCESSO..."}},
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
  EXPECT_EQ(out.str(), "\rPRODUTOS\x1b[K\rPRODUTOS 10 de 10\x1b[K\rCONCLUÍDO COM SUCESSO...\x1b[K\n");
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

TEST(HeadlessRun, WarnsWhenABranchAcrossTheNetworkWasReachedInPlainText) {
  using Link = db::Connection::Link;
  struct Case {
    const char* name;
    Link link;
    bool warns;
  };
  const Case cases[] = {
      {"never opened", {}, false},
      {"verified", {true, true, true, true}, false},
      {"encrypted only", {true, true, false, true}, false},
      {"plain text on this machine", {true, false, false, false}, false},
      {"plain text across the network", {true, false, false, true}, true},
  };
  for (const Case& c : cases) {
    const std::string w = plainTextWarning("Filial Juazeiro", "juazeiro", c.link);
    EXPECT_EQ(!w.empty(), c.warns) << c.name;
    if (c.warns) {
      EXPECT_NE(w.find("grupo [juazeiro]"), std::string::npos) << w;
    }
  }
}

// The summary comes after the last status, held back or not; the history
// gets the same run.
TEST(HeadlessRun, SummaryFollowsTheLastStatusAndReachesTheHistory) {
  Clock::time_point now{};
  std::ostringstream out, err;
  HeadlessRun run(out, err, true, false, [&] { return now; });
  const std::string dir = ::testing::TempDir() + "/historico-" + std::to_string(::getpid());
  run.setHistoryPath(dir + "/runs.log");
  run.setStatus("PRODUTOS");
  now += milliseconds(10);
  run.setStatus("CONCLUÍDO COM SUCESSO...");  // held back
  replication::BranchSummary s;
  s.label = "Filial Juazeiro";
  s.group = "juazeiro";
  s.inserted = 3;
  s.link = {true, false, false, true};
  run.summary({s});
  run.finish();
  EXPECT_EQ(out.str(), "PRODUTOS\nCONCLUÍDO COM SUCESSO...\n" + replication::summaryLine(s) + "\n");
  EXPECT_NE(err.str().find("sem TLS"), std::string::npos) << err.str();
  std::ifstream log(dir + "/runs.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_NE(line.find("\tfilial=Juazeiro\tresultado=concluído\tinseridos=3\t"), std::string::npos) << line;
  EXPECT_NE(line.find("\ttls=não\t"), std::string::npos) << line;
  std::filesystem::remove_all(dir);
}

// A long run's log: the rate and the time left ride on a product status
// every few seconds, not on every line; quiet says only the summary.
TEST(HeadlessRun, RateEveryFewSecondsAndQuietSaysOnlyTheSummary) {
  for (const auto speech : {HeadlessRun::Speech::Normal, HeadlessRun::Speech::Quiet}) {
    Clock::time_point now{};
    std::ostringstream out, err;
    HeadlessRun run(
        out, err, true, false, [&] { return now; }, speech);
    run.runBegins();
    run.setStatus("PRODUTOS");
    run.setGaugeMax(100000);
    // 30 s: the time left comes once a twentieth has moved (10 s).
    for (int ms = 0, at = 0; ms <= 30000; ms += 100, at += 50) {
      now = Clock::time_point{} + milliseconds(ms);
      run.setGaugeProgress(at);
      run.setStatus("PRODUTOS " + std::to_string(at + 1) + " de 100000");
    }
    replication::BranchSummary s;
    s.label = "Filial Juazeiro";
    run.summary({s});
    run.finish();
    std::istringstream lines(out.str());
    std::string line;
    int rated = 0, all = 0;
    while (std::getline(lines, line)) {
      ++all;
      if (line.find(" (500 produtos/s; faltam cerca de ") != std::string::npos) ++rated;
    }
    if (speech == HeadlessRun::Speech::Quiet) {
      EXPECT_EQ(out.str(), replication::summaryLine(s) + "\n");
      continue;
    }
    EXPECT_EQ(out.str().rfind("CONECTANDO...\n", 0), 0u) << out.str();
    EXPECT_GE(rated, 3) << out.str();
    EXPECT_LE(rated, 5) << out.str();
    EXPECT_GT(all, 40) << "the statuses themselves as before";
  }
}

// While the comparison goes nothing moves: its estimate rides on its status
// every few seconds.
TEST(HeadlessRun, TheComparisonsEstimateEveryFewSeconds) {
  Clock::time_point now{};
  std::ostringstream out, err;
  HeadlessRun run(out, err, true, false, [&] { return now; });
  run.setStatus("COMPARANDO COM A FILIAL JUAZEIRO...");
  run.comparing(30.0, 60000);
  for (int ms = 0; ms <= 12000; ms += 50) {
    now = Clock::time_point{} + milliseconds(ms);
    run.processEvents();
  }
  run.finish();
  EXPECT_EQ(out.str(),
            "COMPARANDO COM A FILIAL JUAZEIRO...\n"
            "COMPARANDO COM A FILIAL JUAZEIRO... (cerca de 2.000 produtos/s; faltam cerca de 25 s (pela última "
            "comparação))\n"
            "COMPARANDO COM A FILIAL JUAZEIRO... (cerca de 2.000 produtos/s; faltam cerca de 20 s (pela última "
            "comparação))\n");
}

// The history's times carry their offset from UTC, west and east of it.
// One rule wherever a name or a server's text is written: its control
// characters shown, never raw, in the history's fields, the summary line and
// the JSON; a forged field or line cannot come out of them.
TEST(Escaping, NamesAndTextsNeverCarryRawControlCharacters) {
  struct Case {
    const char* name;
    std::string text, shown;
  };
  const Case cases[] = {
      {"a tab", "X\tresultado=concluído", "X\\x09resultado=concluído"},
      {"an escape sequence", "X\x1b[2J\x1b]0;t\x07", "X\\x1b[2J\\x1b]0;t\\x07"},
      {"a C1 control", "X\xc2\x9b" "31m", "X\\u009b31m"},
      {"a server's text with a newline", "Erro\nCONCLUÍDO COM SUCESSO...", "Erro\\x0aCONCLUÍDO COM SUCESSO..."},
  };
  const auto raw = [](const std::string& s, const std::string& allowed) {
    return std::any_of(s.begin(), s.end(), [&](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return (c < 0x20 || c == 0x7f) && allowed.find(ch) == std::string::npos;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replication::BranchSummary s;
    s.label = "Filial " + c.text;
    s.group = "filial-x";
    s.result = replication::BranchSummary::Result::Failed;
    s.failure = c.text;

    const std::string line = historyLine(s, "r1");
    EXPECT_FALSE(raw(line, "\t")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 11) << "the fields, none more: " << line;
    EXPECT_NE(line.find("\tfilial=" + c.shown + "\t"), std::string::npos) << line;

    const std::string summary = replication::summaryLine(s);
    EXPECT_FALSE(raw(summary, "")) << summary;
    EXPECT_NE(summary.find(c.shown), std::string::npos) << summary;

    const std::string json = runJson("r1", std::chrono::system_clock::now(), 1, {s}, c.text);
    EXPECT_FALSE(raw(json, "")) << json;
  }
}

// The history and the JSON name a branch's result and its certificate in
// the same words ("não conectou", not "não_conectou" in one of them).
TEST(History, ResultsReadAsInTheJson) {
  using R = replication::BranchSummary::Result;
  for (const R result : {R::Done, R::Failed, R::Interrupted, R::NotConnected}) {
    replication::BranchSummary s;
    s.label = "Filial Juazeiro";
    s.result = result;
    s.link = {result != R::NotConnected, true, false, true};
    const std::string word = replication::resultText(result);
    const std::string line = historyLine(s, "r1");
    EXPECT_NE(line.find("\tresultado=" + word + "\t"), std::string::npos) << line;
    const std::string json = runJson("r1", std::chrono::system_clock::now(), 0, {s}, "");
    EXPECT_NE(json.find("\"resultado\":\"" + word + "\""), std::string::npos) << json;
    if (s.link.opened) {
      EXPECT_NE(line.find("\tcertificado=não verificado"), std::string::npos) << line;
    }
  }
}

TEST(History, TimesCarryTheirOffset) {
  const char* was = std::getenv("TZ");
  const std::string before = was ? was : "";
  const auto at = std::chrono::system_clock::from_time_t(1798779600);  // 2027-01-01 05:00:00 UTC
  const struct {
    const char* tz;
    const char* text;
  } cases[] = {{"UTC0", "2027-01-01T05:00:00+00:00"},
               {"BRT3", "2027-01-01T02:00:00-03:00"},
               {"IST-5:30", "2027-01-01T10:30:00+05:30"},
               {"HST10", "2026-12-31T19:00:00-10:00"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(isoTime(at), c.text) << c.tz;
  }
  if (was)
    ::setenv("TZ", before.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
