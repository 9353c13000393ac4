#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/query.h"

namespace testing_support {

// The pair of test servers that the CTest fixture started. Fails the test
// (ADD_FAILURE + throws) when REPLICADOR_TEST_SERVERS is not set or unreadable.
// Once loaded, XDG_DATA_HOME points into their folder: the run history of
// the tests' runs stays there.
struct TestServers {
  std::string dir;           // $REPLICADOR_TEST_SERVERS
  std::string settingsFile;  // dir/replicador.cnf: groups [central] and [juazeiro]
  int centralPort = 0;
  int branchPort = 0;
};
const TestServers& servers();

// A fresh open connection to "central" or "juazeiro" (the branch).
std::unique_ptr<db::Connection> connect(const std::string& group);

// Runs statements on an endpoint through a connection of its own.
void exec(const std::string& group, const std::string& sql);
void exec(db::Connection& c, const std::string& sql);
// All rows of a select, each row's values as text ("NULL" for NULL), joined by '|'.
std::vector<std::string> rows(const std::string& group, const std::string& sql);
std::vector<std::string> rows(db::Connection& c, const std::string& sql);

// A copy of the test servers' settings file, mode 0600, beside the servers
// (gone with their folder) under `name`, with each {group, key, value} set
// (an existing key's line replaced, a new one added at the group's end; a
// new group at the file's end). Returns its path.
struct Setting {
  std::string group, key, value;
};
std::string settingsCopy(const std::string& name, const std::vector<Setting>& changes);

// Drops and recreates cadprod (sample/cadprod_schema.h) on both servers.
void recreateCadprod();

}  // namespace testing_support
