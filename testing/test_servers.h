#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/query.h"

namespace testing_support {

// The pair of test servers that the CTest fixture started, as the current
// test sees them: each test has databases of its own on both servers (made
// at its first use of them, named by database(), dropped when it ends, with
// any made by database(suffix)) and a data folder of its own (XDG_DATA_HOME,
// for the run history and the kept hashes), so that tests run side by side.
// Fails the test (ADD_FAILURE + throws) when REPLICADOR_TEST_SERVERS is not
// set or unreadable.
struct TestServers {
  std::string dir;           // $REPLICADOR_TEST_SERVERS
  std::string settingsFile;  // the test's: groups [central] and [juazeiro] on its own databases
  std::string database;      // its databases' name, the same on both servers
  int centralPort = 0;
  int branchPort = 0;
};
const TestServers& servers();

// The current test's database, or a further one of its own ("<database>_<suffix>").
std::string database(const std::string& suffix = "");

// Held by a test that changes what every session of the branch server sees
// (a global variable, a plugin, a restart): from here to the test's end its
// branch ("juazeiro", servers().branchPort) is the lone branch server, which
// such tests have one at a time, so that no other test waits for it. The
// test's branch tables move there empty (a test holding rows there already
// fails); connections opened before stay where they were.
class ServerWide {
 public:
  ServerWide();
  ~ServerWide();
  ServerWide(const ServerWide&) = delete;
  ServerWide& operator=(const ServerWide&) = delete;
};

// A fresh open connection to "central" or "juazeiro" (the branch), on the
// test's own database.
std::unique_ptr<db::Connection> connect(const std::string& group);

// Runs statements on an endpoint through a connection of its own.
void exec(const std::string& group, const std::string& sql);
void exec(db::Connection& c, const std::string& sql);
// All rows of a select, each row's values as text ("NULL" for NULL), joined by '|'.
std::vector<std::string> rows(const std::string& group, const std::string& sql);
std::vector<std::string> rows(db::Connection& c, const std::string& sql);

// A copy of the test's settings file, mode 0600, beside it under `name`,
// with each {group, key, value} set (an existing key's line replaced, a new
// one added at the group's end; a new group at the file's end). Returns its
// path.
struct Setting {
  std::string group, key, value;
};
std::string settingsCopy(const std::string& name, const std::vector<Setting>& changes);

// The servers' password, as their settings file holds it.
std::string password();

// The test support skips the system's certificate authorities at its first
// use of the servers, as the program does at its start; a test of that
// skipping itself calls this first.
void leaveSystemAuthorities();

// A loopback port on which nothing listens: bound by us, then released.
int closedPort();

// A loopback port that takes connections and never says a word (a server
// hung, or a port that is not a server's), while the object lives.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  std::intptr_t socket_ = -1;
  int port_ = 0;
};

// Whether a file can be made unreadable to this process (not as root, not
// on Windows, where a file's mode holds only "read-only").
bool canMakeUnreadable();

// Drops and recreates cadprod (sample/cadprod_schema.h) on both servers.
void recreateCadprod();

}  // namespace testing_support
