#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s.empty() ? "(none)" : s;
}

TEST(Options, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool run, noBranch, help;
    const char* config;  // nullptr: not given
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, false, false, nullptr, {}},
      {{"--run"}, true, false, false, nullptr, {}},
      {{"--run", "--no-branch"}, true, true, false, nullptr, {}},
      {{"--no-branch", "--run"}, true, true, false, nullptr, {}},
      {{"--run", "--config", "a b.cnf"}, true, false, false, "a b.cnf", {}},
      {{"--config=/etc/r.cnf", "--run"}, true, false, false, "/etc/r.cnf", {}},
      {{"--config=-x.cnf", "--run"}, true, false, false, "-x.cnf", {}},
      {{"--help"}, false, false, true, nullptr, {}},
      {{"-h", "--bogus"}, false, false, true, nullptr, {"--bogus"}},
      {{"-platform", "offscreen"}, false, false, false, nullptr, {"-platform", "offscreen"}},
      {{"--version"}, false, false, false, nullptr, {}},
  };
  for (const Case& c : cases) {
    const Options o = parseOptions(c.args);
    EXPECT_EQ(o.error, "") << show(c.args);
    EXPECT_EQ(o.run, c.run) << show(c.args);
    EXPECT_EQ(o.noBranch, c.noBranch) << show(c.args);
    EXPECT_EQ(o.help, c.help) << show(c.args);
    EXPECT_EQ(o.config.has_value(), c.config != nullptr) << show(c.args);
    if (c.config && o.config) {
      EXPECT_EQ(*o.config, c.config) << show(c.args);
    }
    EXPECT_EQ(o.rest, c.rest) << show(c.args);
  }
}

TEST(Options, PreviewTakesBranchesAndAll) {
  const Options o = parseOptions({"--preview", "--all", "--branch", "crato"});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.preview);
  EXPECT_TRUE(o.all);
  EXPECT_FALSE(o.run);
  EXPECT_EQ(o.branches, std::vector<std::string>{"crato"});
}

TEST(Options, QuietAndJsonGoWithRun) {
  const Options quiet = parseOptions({"--run", "--quiet"});
  EXPECT_EQ(quiet.error, "");
  EXPECT_TRUE(quiet.quiet);
  const Options json = parseOptions({"--json", "--run"});
  EXPECT_EQ(json.error, "");
  EXPECT_TRUE(json.json);
}

TEST(Options, BranchesAreRepeatable) {
  const Options o = parseOptions({"--run", "--branch", "Crato", "--branch=petrolina", "--branch", "exu"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.branches, (std::vector<std::string>{"Crato", "petrolina", "exu"}));
}

TEST(Options, RefusesLinesItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string errorHas;
  };
  const Case cases[] = {
      {{"--config"}, "--config precisa do nome"},
      {{"--run", "--config="}, "--config precisa do nome"},
      {{"--run", "--config", ""}, "--config precisa do nome"},
      {{"--run", "--bogus"}, "argumento desconhecido: --bogus"},
      {{"--run", "extra"}, "argumento desconhecido: extra"},
      {{"--no-branch"}, "--no-branch só vale com --run"},
      {{"--branch", "crato"}, "--branch só vale com --run ou --preview"},
      {{"--run", "--branch"}, "--branch precisa do nome"},
      {{"--run", "--branch="}, "--branch precisa do nome"},
      {{"--run", "--no-branch", "--branch", "crato"}, "não valem juntos"},
      {{"--preview", "--run"}, "--run e --preview não valem juntos"},
      {{"--preview", "--no-branch"}, "--no-branch só vale com --run"},
      {{"--all"}, "--all só vale com --preview"},
      {{"--quiet"}, "--quiet só vale com --run"},
      {{"--preview", "--json"}, "--json só vale com --run"},
      {{"--run", "--quiet", "--json"}, "--quiet e --json não valem juntos"},
      {{"--preview", "extra"}, "argumento desconhecido: extra"},
      {{"-platform", "offscreen", "--bogus"}, "argumento desconhecido: --bogus"},
      // A value left out: the next option is not taken for it.
      {{"--run", "--branch", "--quiet"}, "--branch precisa do nome de uma filial, não de outra opção (--quiet)"},
      {{"--config", "--run"}, "--config precisa do nome de um arquivo, não de outra opção (--run)"},
      {{"--run", "--config", "-h"}, "não de outra opção (-h)"},
      // A second one would silently win.
      {{"--config", "x.cnf", "--config", "y.cnf"}, "--config repetido"},
      {{"--run", "--config=x.cnf", "--config", "y.cnf"}, "--config repetido"},
      {{"--run", "--run"}, "--run repetido"},
      {{"--preview", "--all", "--all"}, "--all repetido"},
      {{"-h", "--help"}, "--help repetido"},
  };
  for (const Case& c : cases) {
    const Options o = parseOptions(c.args);
    EXPECT_NE(o.error.find(c.errorHas), std::string::npos) << show(c.args) << ": " << o.error;
  }
}

}  // namespace
