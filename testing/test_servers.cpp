// The test servers of the CTest fixture, a database and a data folder of its
// own for each test, and quick statements against them.

#include "testing/test_servers.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/platform.h"
#include "sample/cadprod_schema.h"
#include "sample/servers_env.h"
#include "testing/scratch_dir.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& why) {
  ADD_FAILURE() << why;
  throw std::runtime_error(why);
}

bool skipAuthorities = true;

// The servers as scripts/servers.sh left them, read once.
const sample::ServersEnv& shared() {
  static std::optional<sample::ServersEnv> env;
  if (env) return *env;
  const char* dir = std::getenv("REPLICADOR_TEST_SERVERS");
  if (dir == nullptr || *dir == '\0')
    fail(
        "REPLICADOR_TEST_SERVERS is not set: run this test through ctest, "
        "which starts the test servers");
  try {
    env = sample::readServersEnv(dir);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (!std::ifstream(env->settingsFile)) fail("cannot read " + env->settingsFile);
  // As the program does at its start: no connection loads the system's
  // certificate authorities that none of the servers' settings use.
  if (skipAuthorities) db::skipSystemAuthoritiesUnlessNeeded(env->settingsFile);
  return *env;
}

std::string labelOf(const std::string& group) {
  if (group == "central") return "Central";
  if (group == "juazeiro") return "Filial Juazeiro";
  return group;
}

// A connection on the servers' own settings (database beleza), for making
// and dropping the tests' databases; `settings` names the lone branch as
// "juazeiro".
std::unique_ptr<db::Connection> administer(const std::string& group, const std::string& settings = "") {
  auto c = std::make_unique<db::Connection>(settings.empty() ? shared().settingsFile : settings, group, labelOf(group));
  c->SetConnected(true);
  return c;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void writeSettings(const std::string& path, const std::vector<std::string>& text) {
  {
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : text) out << line << '\n';
  }
  setMode(path, fs::perms::owner_read | fs::perms::owner_write);
}

// `text` with each change applied (see settingsCopy).
std::vector<std::string> changed(std::vector<std::string> lines, const std::vector<Setting>& changes) {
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
  return lines;
}

// A lock file held by one test process at a time, flock(2) or LockFileEx:
// a whole-file lock that ends with the file's handle or the process.
class LockFile {
 public:
  explicit LockFile(const std::string& path) {
#ifdef _WIN32
    h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_ALWAYS, 0, nullptr);
    ok_ = h_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ok_ = fd_ >= 0;
#endif
  }
  ~LockFile() {
#ifdef _WIN32
    if (ok_) CloseHandle(h_);
#else
    if (ok_) ::close(fd_);
#endif
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Waits until no other process holds it.
  bool exclusive() {
    if (!ok_) return false;
#ifdef _WIN32
    OVERLAPPED o{};
    return LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o) != 0;
#else
    return ::flock(fd_, LOCK_EX) == 0;
#endif
  }

 private:
  bool ok_ = false;
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// What the running test has of the servers, made at its first use of them.
struct Current {
  const ::testing::TestInfo* test = nullptr;
  TestServers view;
  std::string settingsDir, dataDir;
  std::unique_ptr<LockFile> alone;  // held while the test's branch is the lone one (ServerWide)
  std::string loneSettings;         // the servers' settings with the lone branch as "juazeiro"
  // Kept from the test's start to its end, on the servers' own database.
  std::unique_ptr<db::Connection> centralAdmin, branchAdmin, loneAdmin;
  // Each group's connection between two quick statements: a TLS handshake
  // costs the branch server more than most statements the tests send. A
  // statement running on another thread meanwhile opens one of its own.
  std::mutex idleMutex;
  std::map<std::string, std::unique_ptr<db::Connection>> idle;
};

Current& current() {
  static Current c;
  return c;
}

// The variables naming the data folder, as the process started with them.
constexpr const char* kDataHomes[] = {"XDG_DATA_HOME", "LOCALAPPDATA"};
const std::vector<std::optional<std::string>>& dataHomesAtStart() {
  static const auto values = [] {
    std::vector<std::optional<std::string>> v;
    for (const char* name : kDataHomes) {
      const char* value = std::getenv(name);
      v.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    return v;
  }();
  return values;
}

void begin(Current& c, const ::testing::TestInfo* test) {
  dataHomesAtStart();
  const sample::ServersEnv& env = shared();
  c.test = test;
  const std::string name =
      test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("(outside a test)");
  char db[24];
  std::snprintf(db, sizeof db, "t%012llx",
                static_cast<unsigned long long>(
                    std::hash<std::string>{}(name + "/" + std::to_string(platform::processId())) & 0xffffffffffffULL));
  c.view.dir = env.dir;
  c.view.database = db;
  c.view.centralPort = env.centralPort;
  c.view.branchPort = env.branchPort;
  // Runs in tests keep their history and hashes here, never in the user's
  // data folder; programs the tests start inherit it. First: on Windows
  // even a connection keeps a file there while it opens.
  c.dataDir = env.dir + "/data/" + c.view.database;
  fs::create_directories(c.dataDir);
  for (const char* name : kDataHomes) platform::setEnvironment(name, c.dataDir);
  c.centralAdmin = administer("central");
  c.branchAdmin = administer("juazeiro");
  for (db::Connection* a : {c.centralAdmin.get(), c.branchAdmin.get()}) {
    a->execute("drop database if exists " + c.view.database);
    a->execute("create database " + c.view.database + " character set utf8mb4");
  }
  // The settings hold the servers' password: in their folder, not the shared temporary one.
  c.settingsDir = env.dir + "/settings/" + c.view.database;
  for (const std::string& folder : {env.dir + "/settings", c.settingsDir}) {
    std::error_code ignored;
    if (fs::create_directory(folder, ignored)) fs::permissions(folder, fs::perms::owner_all, ignored);
  }
  c.view.settingsFile = c.settingsDir + "/replicador.cnf";
  writeSettings(c.view.settingsFile, changed(lines(env.settingsFile), {{"central", "database", c.view.database},
                                                                       {"juazeiro", "database", c.view.database}}));
}

// Ends what the test left on the servers (sessions on its databases, which
// could hold locks the drop would wait for), drops its databases and folders.
void end(Current& c) {
  if (!c.test && c.view.database.empty()) return;
  const std::string db = c.view.database;
  c.idle.clear();
  try {
    for (db::Connection* a : {c.centralAdmin.get(), c.branchAdmin.get(), c.loneAdmin.get()}) {
      if (a == nullptr) continue;
      a->SetConnected(true);  // a test may have cut it
      a->execute("set session lock_wait_timeout = 10");
      const std::string mine = "(schema_name = '" + db + "' or schema_name like '" + db + "\\_%')";
      for (const std::string& id :
           rows(*a, "select id from information_schema.processlist where id <> connection_id() and (db = '" + db +
                        "' or db like '" + db + "\\_%')")) {
        try {
          a->execute("kill connection " + id);
        } catch (const db::Error&) {
          // Gone meanwhile.
        }
      }
      for (const std::string& schema : rows(*a, "select schema_name from information_schema.schemata where " + mine))
        a->execute("drop database if exists " + schema);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dropping the test's databases: " << e.what();
  }
  std::error_code ignored;
  fs::remove_all(c.settingsDir, ignored);
  fs::remove_all(c.dataDir, ignored);
  // A later test without the servers must not name a folder that is gone.
  for (std::size_t i = 0; i < std::size(kDataHomes); ++i) {
    if (const auto& value = dataHomesAtStart()[i])
      platform::setEnvironment(kDataHomes[i], *value);
    else
      platform::unsetEnvironment(kDataHomes[i]);
  }
  c.test = nullptr;
  c.view = TestServers{};
  c.settingsDir.clear();
  c.dataDir.clear();
  c.centralAdmin.reset();
  c.branchAdmin.reset();
  c.loneAdmin.reset();
  c.loneSettings.clear();
  c.alone.reset();
}

class EndOfTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { end(current()); }
};

const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndOfTest);
  return true;
}();

}  // namespace

const TestServers& servers() {
  Current& c = current();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (c.view.database.empty() || c.test != test) {
    end(c);
    begin(c, test);
  }
  return c.view;
}

std::string database(const std::string& suffix) {
  const std::string& db = servers().database;
  return suffix.empty() ? db : db + "_" + suffix;
}

ServerWide::ServerWide() {
  servers();
  Current& c = current();
  if (c.alone) return;
  const sample::ServersEnv& env = shared();
  if (env.lonePort == 0)
    fail("the test servers run without the lone branch: start them with 'servers.sh start DIR lone'");
  const std::string path = env.dir + "/lone.lock";
  c.alone = std::make_unique<LockFile>(path);
  if (!c.alone->exclusive()) fail("cannot lock " + path);
  c.loneSettings = c.settingsDir + "/lone.cnf";
  writeSettings(c.loneSettings, changed(lines(env.settingsFile), {{"juazeiro", "port", std::to_string(env.lonePort)}}));
  // The tables move, never their rows: a test takes the lone branch before
  // it fills its own.
  c.loneAdmin = administer("juazeiro", c.loneSettings);
  db::Connection* from = c.branchAdmin.get();
  db::Connection* to = c.loneAdmin.get();
  const std::string db = c.view.database;
  for (const std::string& schema : rows(*from,
                                        "select schema_name from information_schema.schemata where "
                                        "schema_name = '" +
                                            db + "' or schema_name like '" + db + "\\_%'")) {
    to->execute("drop database if exists " + schema);
    to->execute("create database " + schema + " character set utf8mb4");
    for (const std::string& table :
         rows(*from, "select table_name from information_schema.tables where table_schema = '" + schema + "'")) {
      const std::string name = schema + "." + table;
      if (rows(*from, "select exists(select 1 from " + name + ")").at(0) != "0")
        fail("ServerWide comes after the test's branch table " + name + " has rows");
      db::Query create(*from);
      create.SQL.Add("show create table " + name);
      create.Open();
      if (create.Eof() || create.FieldCount() < 2) fail("cannot read how " + name + " is made");
      to->execute("use " + schema);
      to->execute(std::string(create.Fields(1).raw()));
    }
  }
  c.view.branchPort = env.lonePort;
  {
    std::lock_guard lock(c.idleMutex);
    c.idle.erase("juazeiro");
  }
  writeSettings(c.view.settingsFile,
                changed(lines(c.view.settingsFile), {{"juazeiro", "port", std::to_string(env.lonePort)}}));
}

// The lone branch stays the test's until it ends: its tables are there.
ServerWide::~ServerWide() = default;

std::unique_ptr<db::Connection> connect(const std::string& group) {
  auto c = std::make_unique<db::Connection>(servers().settingsFile, group, labelOf(group));
  c->SetConnected(true);
  return c;
}

namespace {

// Runs `use` on the group's idle connection, or on a new one when another
// thread has it; a connection that failed is not kept.
template <typename Use>
auto onIdle(const std::string& group, Use use) {
  servers();
  Current& c = current();
  std::unique_ptr<db::Connection> conn;
  {
    std::lock_guard lock(c.idleMutex);
    if (auto it = c.idle.find(group); it != c.idle.end()) conn = std::move(it->second);
  }
  if (conn)
    conn->SetConnected(true);  // reopens one that a test cut
  else
    conn = connect(group);
  auto result = use(*conn);
  std::lock_guard lock(c.idleMutex);
  auto& slot = c.idle[group];
  if (!slot) slot = std::move(conn);
  return result;
}

}  // namespace

void exec(const std::string& group, const std::string& sql) {
  onIdle(group, [&](db::Connection& c) {
    exec(c, sql);
    return true;
  });
}

void exec(db::Connection& c, const std::string& sql) { c.execute(sql); }

std::vector<std::string> rows(const std::string& group, const std::string& sql) {
  return onIdle(group, [&](db::Connection& c) { return rows(c, sql); });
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

std::string settingsCopy(const std::string& name, const std::vector<Setting>& changes) {
  const std::string& own = servers().settingsFile;
  const std::string path = current().settingsDir + "/" + name;
  writeSettings(path, changed(lines(own), changes));
  return path;
}

std::string password() {
  for (const std::string& line : lines(shared().settingsFile))
    if (line.rfind("password=", 0) == 0) return line.substr(9);
  fail("no password in " + shared().settingsFile);
}

void recreateCadprod() {
  for (const char* group : {"central", "juazeiro"}) {
    auto c = connect(group);
    exec(*c, "DROP TABLE IF EXISTS cadprod");
    exec(*c, sample::cadprodCreateTable());
  }
}

void leaveSystemAuthorities() { skipAuthorities = false; }

int closedPort() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool made = s != INVALID_SOCKET;
  int len = sizeof(sockaddr_in);
#else
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool made = s >= 0;
  socklen_t len = sizeof(sockaddr_in);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!made || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot find a free port");
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
  return ntohs(a.sin_port);
}

SilentPort::SilentPort() {
  closedPort();  // Winsock started
  const auto s = ::socket(AF_INET, SOCK_STREAM, 0);
  socket_ = static_cast<std::intptr_t>(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  int len = sizeof a;
  const bool made = s != INVALID_SOCKET;
#else
  socklen_t len = sizeof a;
  const bool made = s >= 0;
#endif
  if (!made || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort() {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(socket_));
#else
  ::close(static_cast<int>(socket_));
#endif
}

bool canMakeUnreadable() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

}  // namespace testing_support
