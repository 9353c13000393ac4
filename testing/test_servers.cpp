// The test servers of the CTest fixture, and quick statements against them.

#include "testing/test_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <sys/stat.h>

#include "sample/cadprod_schema.h"
#include "sample/servers_env.h"

namespace testing_support {
namespace {

[[noreturn]] void fail(const std::string& why) {
  ADD_FAILURE() << why;
  throw std::runtime_error(why);
}

TestServers load() {
  const char* dir = std::getenv("REPLICADOR_TEST_SERVERS");
  if (dir == nullptr || *dir == '\0')
    fail(
        "REPLICADOR_TEST_SERVERS is not set: run this test through ctest, "
        "which starts the test servers");
  sample::ServersEnv env;
  try {
    env = sample::readServersEnv(dir);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  TestServers s;
  s.dir = env.dir;
  s.settingsFile = env.settingsFile;
  s.centralPort = env.centralPort;
  s.branchPort = env.branchPort;
  if (!std::ifstream(s.settingsFile)) fail("cannot read " + s.settingsFile);
  // Runs in tests keep their history beside the servers, never in the
  // user's data folder; programs the tests start inherit it.
  ::setenv("XDG_DATA_HOME", (s.dir + "/data").c_str(), 1);
  return s;
}

std::string labelOf(const std::string& group) {
  if (group == "central") return "Central";
  if (group == "juazeiro") return "Filial Juazeiro";
  return group;
}

}  // namespace

const TestServers& servers() {
  // Cached only once loaded, so every test without servers fails on its own.
  static std::optional<TestServers> cached;
  if (!cached) cached = load();
  return *cached;
}

std::unique_ptr<db::Connection> connect(const std::string& group) {
  auto c = std::make_unique<db::Connection>(servers().settingsFile, group, labelOf(group));
  c->SetConnected(true);
  return c;
}

void exec(const std::string& group, const std::string& sql) { exec(*connect(group), sql); }

void exec(db::Connection& c, const std::string& sql) { c.execute(sql); }

std::vector<std::string> rows(const std::string& group, const std::string& sql) { return rows(*connect(group), sql); }

std::vector<std::string> rows(db::Connection& c, const std::string& sql) {
  db::Query q(c);
  q.SQL.Add(sql);
  q.Open();
  std::vector<std::string> out;
  for (; !q.Eof(); q.Next()) {
    std::string row;
    for (int i = 0; i < q.FieldCount(); ++i) {
      if (i > 0) row += '|';
      const db::Field f = q.Fields(i);
      row += f.IsNull() ? std::string("NULL") : std::string(f.raw());
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string settingsCopy(const std::string& name, const std::vector<Setting>& changes) {
  std::ifstream in(servers().settingsFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const Setting& c : changes) {
    std::string group;
    std::size_t end = lines.size();  // where the group ends
    bool done = false;
    if (std::find(lines.begin(), lines.end(), "[" + c.group + "]") == lines.end()) {
      lines.push_back("[" + c.group + "]");
      end = lines.size();
    }
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
      if (!lines[i].empty() && lines[i][0] == '[') {
        if (group == "[" + c.group + "]") {
          end = i;
          break;
        }
        group = lines[i];
      } else if (group == "[" + c.group + "]" && lines[i].rfind(c.key + "=", 0) == 0) {
        lines[i] = c.key + "=" + c.value;
        done = true;
      }
    }
    if (!done) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), c.key + "=" + c.value);
  }
  // It holds the servers' password: not in the shared temporary folder.
  const std::string dir = servers().dir + "/settings";
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + name;
  {
    std::ofstream out(path, std::ios::trunc);
    ::chmod(path.c_str(), 0600);
    for (const std::string& line : lines) out << line << '\n';
  }
  return path;
}

void recreateCadprod() {
  for (const char* group : {"central", "juazeiro"}) {
    auto c = connect(group);
    exec(*c, "DROP TABLE IF EXISTS cadprod");
    exec(*c, sample::cadprodCreateTable());
  }
}

}  // namespace testing_support
