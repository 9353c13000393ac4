// The example settings file that ships with the program: as it stands, and
// with any one of its commented-out settings uncommented, the run accepts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "db/branches.h"
#include "db/settings.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> exampleLines() {
  std::ifstream in(REPLICADOR_EXAMPLE_SETTINGS);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the run checks before it opens anything: the file's mode, [central]
// and every branch the file configures.
void checkAsTheRunDoes(const fs::path& path) {
  std::vector<std::string> groups;
  for (const db::Branch& b : db::branchesIn(path.string())) groups.push_back(b.group);
  db::checkEndpointSettings(path.string(), groups);
}

TEST(ExampleSettingsTest, EveryCommentedSettingWorksUncommented) {
  const std::vector<std::string> lines = exampleLines();
  ASSERT_FALSE(lines.empty()) << REPLICADOR_EXAMPLE_SETTINGS;
  testing_support::ScratchDir dir("replicador-example");
  const fs::path path = dir.path() / "replicador.cnf";

  // A setting is "# key" or "# key=value"; prose has spaces or punctuation
  // before any '='.
  const std::regex setting(R"(#\s*(([A-Za-z][A-Za-z0-9_-]*)(=(.*))?))");
  struct Case {
    std::size_t line;  // index into `lines`; lines.size() for the file as shipped
    std::string uncommented, key, value;
  };
  std::vector<Case> cases{{lines.size(), "", "", ""}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, setting)) cases.push_back({i, m[1], m[2], m[4]});
  }
  // Known ones, so that a pattern finding nothing cannot pass for a clean file.
  for (const char* key : {"ssl-ca", "read-timeout", "reconnect-waits", "nome"})
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.key == key; }))
        << "no commented-out " << key << " in the example";

  // A commented-out group, uncommented with the settings under it: a branch.
  const std::regex group(R"(#\s*(\[[a-z-]+\]))");
  std::vector<std::size_t> groupBlock;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (std::smatch m; std::regex_match(lines[i], m, group))
      for (std::size_t j = i; j < lines.size() && (j == i || std::regex_match(lines[j], setting)); ++j)
        groupBlock.push_back(j);
  ASSERT_FALSE(groupBlock.empty()) << "no commented-out further branch in the example";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.line < lines.size() ? "line " + std::to_string(c.line + 1) + ": " + c.uncommented
                                       : std::string("the file as shipped"));
    // The library keeps what follows a value as part of it: an explanation
    // left beside a value would be taken as the value even where nothing
    // checks it (a TLS file name, a branch's name).
    EXPECT_EQ(c.value.find('#'), std::string::npos);
    EXPECT_EQ(c.value.find("  "), std::string::npos);

    {
      std::ofstream out(path, std::ios::trunc);
      for (std::size_t i = 0; i < lines.size(); ++i) out << (i == c.line ? c.uncommented : lines[i]) << '\n';
    }
    // It holds passwords: the run refuses it unless only its owner may read it.
    testing_support::setMode(path, fs::perms::owner_read | fs::perms::owner_write);
    try {
      checkAsTheRunDoes(path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // As shipped, only the branch the window always shows: a centre and
    // Juazeiro filled in make a run that can end done.
    if (c.line == lines.size()) {
      EXPECT_EQ(db::branchesIn(path.string()).size(), 1u);
    }
  }

  {
    std::ofstream out(path, std::ios::trunc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool uncomment = std::find(groupBlock.begin(), groupBlock.end(), i) != groupBlock.end();
      out << (uncomment ? lines[i].substr(lines[i].find_first_not_of("# ")) : lines[i]) << '\n';
    }
  }
  testing_support::setMode(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NO_THROW(checkAsTheRunDoes(path));
  const std::vector<db::Branch> branches = db::branchesIn(path.string());
  ASSERT_EQ(branches.size(), 2u) << "the commented-out branch, uncommented";
  EXPECT_EQ(branches[1].name, "Petrolina");
}

}  // namespace
