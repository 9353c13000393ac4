#include "testing/test_servers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "testing/cadprod_schema.h"

namespace testing_support {
namespace {

[[noreturn]] void fail(const std::string& why) {
  ADD_FAILURE() << why;
  throw std::runtime_error(why);
}

std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path + " (did scripts/servers.sh start run?)");
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

int port(const std::map<std::string, std::string>& env, const std::string& key,
         const std::string& path) {
  const auto it = env.find(key);
  if (it == env.end() || it->second.empty()) fail(path + " has no " + key);
  return std::stoi(it->second);
}

TestServers load() {
  const char* dir = std::getenv("REPLICADOR_TEST_SERVERS");
  if (dir == nullptr || *dir == '\0')
    fail(
        "REPLICADOR_TEST_SERVERS is not set: run this test through ctest, "
        "which starts the test servers");
  TestServers s;
  s.dir = dir;
  s.settingsFile = s.dir + "/replicador.cnf";
  const std::string envPath = s.dir + "/servers.env";
  const auto env = readEnvFile(envPath);
  s.centralPort = port(env, "CENTRAL_PORT", envPath);
  s.branchPort = port(env, "BRANCH_PORT", envPath);
  if (!std::ifstream(s.settingsFile)) fail("cannot read " + s.settingsFile);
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

std::vector<std::string> rows(const std::string& group, const std::string& sql) {
  return rows(*connect(group), sql);
}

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

void recreateCadprod() {
  for (const char* group : {"central", "juazeiro"}) {
    auto c = connect(group);
    exec(*c, "DROP TABLE IF EXISTS cadprod");
    exec(*c, cadprodCreateTable());
  }
}

}  // namespace testing_support
