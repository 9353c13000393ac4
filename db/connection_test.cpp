#include "db/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/error.h"
#include "db/query.h"
#include "testing/scratch_dir.h"
#include "testing/test_servers.h"

namespace {

namespace fs = std::filesystem;
using testing_support::connect;
using testing_support::exec;
using testing_support::rows;
using testing_support::servers;
using testing_support::settingsCopy;

// A row comes back as one string with its columns joined by "|", so a test compares several values
// at once, as in "1|1". Any other count than one row throws, which also keeps r[0] from reading an
// empty result.
std::string one(db::Connection& c, const std::string& sql) {
  const auto r = rows(c, sql);
  if (r.size() != 1) throw std::runtime_error(sql + ": expected one row");
  return r[0];
}

// The test servers' password, read back from the settings file they wrote.
std::string serverPassword() {
  std::ifstream in(servers().settingsFile);
  std::string line;
  // Takes the first line that begins with "password=", whatever group it stands in; the tests use
  // the result for the central and the branch server alike. The prefix is 9 characters long, hence
  // substr(9).
  while (std::getline(in, line))
    if (line.rfind("password=", 0) == 0) return line.substr(9);
  throw std::runtime_error("no password in " + servers().settingsFile);
}

class ConnectionTest : public ::testing::Test {
 protected:
  // A settings file of our own, readable by its owner only.
  std::string writeSettings(const std::string& body) {
    const auto path = dir_ / "replicador.cnf";
    std::ofstream(path) << body;
    testing_support::setMode(path, fs::perms::owner_read | fs::perms::owner_write);
    return path.string();
  }

  testing_support::ScratchDir scratch_{"replicador-conn"};
  // Refers into scratch_, so scratch_ must stay declared above it: members are initialised in the
  // order of their declaration.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(ConnectionTest, StartsClosedAndOpensWithSettingsGroup) {
  db::Connection c(servers().settingsFile, "juazeiro", "Filial Juazeiro");
  EXPECT_FALSE(c.Connected());
  c.SetConnected(true);
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(one(c, "SELECT @@port, DATABASE()"), std::to_string(servers().branchPort) + "|" + servers().database);
  c.SetConnected(false);
  EXPECT_FALSE(c.Connected());
}

// Groups and keys found only in an included file or folder connect as the
// checks read them: a group only there, and a port of the file's own group
// overridden there, reach the test servers on their own ports (not the
// default port nor the local socket the library would otherwise take).
TEST_F(ConnectionTest, IncludedFilesAndFoldersConnectAsTheyAreRead) {
  const fs::path& dir = scratch_.path();
  fs::create_directories(dir / "conf.d");
  const std::string pw = "password=" + serverPassword() + "\n";
  const std::string central = std::to_string(servers().centralPort), branch = std::to_string(servers().branchPort);
  const auto write = [](const fs::path& path, const std::string& body) {
    std::ofstream(path) << body;
    testing_support::setMode(path, fs::perms::owner_read | fs::perms::owner_write);
  };
  write(dir / "conf.d" / "central.cnf", "[central]\nhost=127.0.0.1\nport=" + central + "\nuser=root\n" + pw);
  write(dir / "conf.d" / "porta.cnf", "[juazeiro]\nport=" + branch + "\n");
  write(dir / "x.cnf", "[filial-x]\nhost=127.0.0.1\nport=" + branch + "\nuser=root\n" + pw);
  write(dir / "main.cnf", "[juazeiro]\nhost=127.0.0.1\nport=" + std::to_string(testing_support::closedPort()) +
                              "\nuser=root\n" + pw + "!includedir " + (dir / "conf.d").string() + "\n!include " +
                              (dir / "x.cnf").string() + "\n");
  for (const auto& [group, port] : {std::pair{"central", central}, {"juazeiro", branch}, {"filial-x", branch}}) {
    db::Connection c((dir / "main.cnf").string(), group, group);
    try {
      c.SetConnected(true);
      EXPECT_EQ(one(c, "SELECT @@port"), port) << group;
    } catch (const db::Error& e) {
      ADD_FAILURE() << group << ": " << e.what();
    }
  }
}

// The server numbers its connections, so an unchanged CONNECTION_ID() proves that neither call
// replaced the session behind the caller's back.
TEST_F(ConnectionTest, OpeningAnOpenConnectionKeepsIt) {
  auto c = connect("central");
  const std::string id = one(*c, "SELECT CONNECTION_ID()");
  c->SetConnected(true);
  c->SetConnected(true);
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(one(*c, "SELECT CONNECTION_ID()"), id);
}

TEST_F(ConnectionTest, KilledConnectionIsReopenedSilently) {
  auto c = connect("central");
  const std::string id = one(*c, "SELECT CONNECTION_ID()");
  auto killer = connect("central");
  exec(*killer, "KILL " + id);
  // KILL returns before the victim's thread is gone; wait for it to leave.
  for (int i = 0; i < 500 && !rows(*killer,
                                   "SELECT 1 FROM information_schema.processlist "
                                   "WHERE id = " +
                                       id)
                                  .empty();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  ASSERT_NO_THROW(c->SetConnected(true));
  EXPECT_TRUE(c->Connected());
  const std::string reopened = one(*c, "SELECT CONNECTION_ID()");
  EXPECT_NE(reopened, id);
  EXPECT_EQ(one(*c, "SELECT DATABASE()"), servers().database);
}

// The three variables govern how the server reads statement text, what it converts literals to and
// how it sends results. All must agree, or accented text would be altered in one direction.
TEST_F(ConnectionTest, SessionUsesUtf8mb4) {
  auto c = connect("central");
  EXPECT_EQ(one(*c,
                "SELECT @@character_set_client, @@character_set_connection, "
                "@@character_set_results"),
            "utf8mb4|utf8mb4|utf8mb4");
}

TEST_F(ConnectionTest, DatabaseAndUserHaveDefaults) {
  const auto path = writeSettings("[central]\nhost=127.0.0.1\nport=" + std::to_string(servers().centralPort) +
                                  "\npassword=" + serverPassword() + "\n");
  db::Connection c(path, "central", "Central");
  c.SetConnected(true);
  EXPECT_EQ(one(c, "SELECT DATABASE(), CURRENT_USER()"), "beleza|root@127.0.0.1");
}

TEST_F(ConnectionTest, OtherGroupsOfTheFileAreIgnored) {
  const auto path = writeSettings("[juazeiro]\nhost=127.0.0.1\nport=" + std::to_string(testing_support::closedPort()) +
                                  "\n\n[central]\nhost=127.0.0.1\nport=" + std::to_string(servers().centralPort) +
                                  "\npassword=" + serverPassword() + "\n");
  db::Connection c(path, "central", "Central");
  c.SetConnected(true);
  EXPECT_EQ(one(c, "SELECT @@port"), std::to_string(servers().centralPort));
}

// Each failure throws db::Error naming the endpoint, says in Portuguese
// what to look at (the group's setting and its value), keeps the library's
// or server's message as the detail, and never shows the password.
TEST_F(ConnectionTest, FailuresToOpenSayWhatToCheckWithoutThePassword) {
  const std::string password = serverPassword();
  const std::string wrongPassword = "Wr0ngSecretXyz";
  const std::string central = std::to_string(servers().centralPort);
  const std::string closed = std::to_string(testing_support::closedPort());
  const testing_support::SilentPort silent;
  struct Case {
    const char* name;
    std::string settings;
    unsigned code;  // 0: either "can't connect" number
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {"closed port", "[central]\nhost=127.0.0.1\nport=" + closed + "\npassword=" + password + "\n", 0,
       {"nada atende em 127.0.0.1, porta " + closed, "o servidor pode estar parado", "confira host e port no grupo [central] de ",
        "(detalhe: Can't connect"}},
      {"wrong password",
       "[central]\nhost=127.0.0.1\nport=" + central + "\nuser=root\npassword=" + wrongPassword + "\n", 1045,
       {"o servidor recusou o usuário \"root\" com a senha dada", "confira user e password no grupo [central] de ",
        "(detalhe: Access denied"}},
      {"missing database",
       "[central]\nhost=127.0.0.1\nport=" + central + "\ndatabase=no_such_db\npassword=" + password + "\n", 1049,
       {"o servidor não tem o banco \"no_such_db\": confira database no grupo [central] de ", "(detalhe: Unknown database"}},
      {"no answer",
       "[central]\nhost=127.0.0.1\nport=" + std::to_string(silent.port()) + "\nconnect-timeout=1\npassword=" +
           password + "\n",
       // The seconds as waited: 1, or more on a machine under load.
       2013, {"127.0.0.1, porta " + std::to_string(silent.port()) + ", não respondeu em ", " s: a rede ou um firewall",
              "connect-timeout", "(detalhe: Lost connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = writeSettings(c.settings);
    db::Connection conn(file, "central", "Central");
    try {
      conn.SetConnected(true);
      ADD_FAILURE() << "opened";
    } catch (const db::Error& e) {
      const std::string what = e.what();
      if (c.code != 0)
        EXPECT_EQ(e.code(), c.code) << what;
      else  // CR_CONNECTION_ERROR or CR_CONN_HOST_ERROR
        EXPECT_TRUE(e.code() == 2002 || e.code() == 2003) << e.code() << " " << what;
      EXPECT_EQ(what.rfind("conectando à Central: ", 0), 0u) << what;
      for (const std::string& f : c.fragments) EXPECT_NE(what.find(f), std::string::npos) << f << "\n" << what;
      EXPECT_NE(what.find(file), std::string::npos) << what;
      EXPECT_EQ(what.find(password), std::string::npos) << what;
      EXPECT_EQ(what.find(wrongPassword), std::string::npos) << what;
    }
    EXPECT_FALSE(conn.Connected());
  }
}

// Process-wide: ahead of any test that opens a connection checked against
// the system's authorities, after which they are never skipped again.
TEST_F(ConnectionTest, SystemAuthoritiesSkippedOnlyWhileNoConnectionChecksAgainstThem) {
  testing_support::leaveSystemAuthorities();
  const char* own = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> before = own ? std::optional<std::string>(own) : std::nullopt;
  const auto now = [] {
    const char* v = std::getenv("SSL_CERT_FILE");
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const std::string password = serverPassword();
  const std::string groups =
      "[central]\nhost=127.0.0.1\nport=" + std::to_string(servers().centralPort) + "\npassword=" + password +
      "\n[juazeiro]\nhost=127.0.0.1\nport=" + std::to_string(servers().branchPort) + "\npassword=" + password + "\n";

  db::skipSystemAuthoritiesUnlessNeeded(writeSettings(groups + "[filial-x]\nssl-verify-server-cert\n"));
  EXPECT_EQ(now(), before) << "a branch checks against them";

  const std::string plain = writeSettings(groups);
  db::skipSystemAuthoritiesUnlessNeeded(plain);
  EXPECT_EQ(now(), "/dev/null");
  db::Connection tls(plain, "juazeiro", "Filial Juazeiro");
  tls.SetConnected(true);
  EXPECT_TRUE(tls.link().encrypted);

  // The file changed under a running program: the opening that needs them
  // gets them back (and then refuses the test server's own authority).
  db::Connection checked(writeSettings(groups + "[juazeiro]\nssl-verify-server-cert\n"), "juazeiro", "Filial Juazeiro");
  EXPECT_THROW(checked.SetConnected(true), db::Error);
  EXPECT_EQ(now(), before);
  db::skipSystemAuthoritiesUnlessNeeded(plain);
  EXPECT_EQ(now(), before) << "never skipped again";
}

// Settings that used to connect somewhere (the library's defaults, the port's
// leading digits, plain text) are refused before a statement can run.
TEST_F(ConnectionTest, SettingsThatWouldConnectWronglyAreRefused) {
  const std::string password = serverPassword();
  const std::string central = std::to_string(servers().centralPort);
  const std::string client = "[client]\nhost=127.0.0.1\nport=" + central + "\npassword=" + password + "\n";
  const std::string branch =
      "[juazeiro]\nhost=127.0.0.1\nport=" + std::to_string(servers().branchPort) + "\npassword=" + password + "\n";
  // The central test server offers no TLS.
  const std::string plain = "[juazeiro]\nhost=127.0.0.1\nport=" + central + "\npassword=" + password + "\n";
  struct Case {
    const char* name;
    std::string settings, want;
  };
  const Case cases[] = {
      {"group missing", client, ": falta o grupo [juazeiro]"},
      {"group misspelled", client + "[Juazeiro]\nhost=127.0.0.1\n", "grupo [Juazeiro] desconhecido"},
      {"port with a tail", branch + "port=" + central + "abc\n",
       ": grupo [juazeiro]: port=\"" + central + "abc\" não é um número de porta de 1 a 65535"},
      {"port with letters", client + "[juazeiro]\nport=abc\n", ": grupo [juazeiro]: port=\"abc\""},
      {"verification asked", plain + "ssl-verify-server-cert\n",
       "TLS/SSL error: SSL is required, but the server does not support it"},
      {"verification asked in [client]", "[client]\nssl-verify-server-cert=1\n" + plain, "TLS/SSL error"},
      {"certificate authority asked", plain + "ssl-ca=/etc/ssl/certs/ca-certificates.crt\n",
       ": o arquivo de configuração pede TLS (ssl-ca) mas a conexão foi feita sem TLS; "
       "conexão recusada"},
      {"TLS asked", plain + "ssl\n", "pede TLS (ssl)"},
      {"another authority's certificate",
       branch + "ssl-ca=" + servers().dir + "/tls/other-ca.pem\nssl-verify-server-cert\n", "TLS/SSL error"},
      {"verified against the system's authorities", branch + "ssl-verify-server-cert\n", "TLS/SSL error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Connection conn(writeSettings(c.settings), "juazeiro", "Filial Juazeiro");
    try {
      conn.SetConnected(true);
      ADD_FAILURE() << "opened";
    } catch (const db::Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("conectando à Filial Juazeiro: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.want), std::string::npos) << what;
      EXPECT_EQ(what.find(password), std::string::npos) << what;
    }
    EXPECT_FALSE(conn.Connected());
  }
}

// TLS whenever the server offers it; verified only when the settings give
// the authority; plain text only from a server without TLS or when turned off.
TEST_F(ConnectionTest, UsesTlsWheneverTheServerOffersIt) {
  const std::string password = serverPassword();
  const auto group = [&](int port) {
    return "[juazeiro]\nhost=127.0.0.1\nport=" + std::to_string(port) + "\npassword=" + password + "\n";
  };
  const std::string branch = group(servers().branchPort);
  const std::string ca = servers().dir + "/tls/ca.pem";
  struct Case {
    const char* name;
    std::string settings;
    bool encrypted, verified;
  };
#ifdef _WIN32
  // Wine's Schannel matches only a certificate's DNS names.
  std::string byName = branch;
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
#else
  const std::string& byName = branch;
#endif
  const Case cases[] = {
      {"offered, no key", branch, true, false},
      {"authority given", branch + "ssl-ca=" + ca + "\n", true, false},
      {"authority given and verified", byName + "ssl-ca=" + ca + "\nssl-verify-server-cert\n", true, true},
      {"turned off", branch + "ssl=0\n", false, false},
      {"not offered", group(servers().centralPort), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Connection conn(writeSettings(c.settings), "juazeiro", "Filial Juazeiro");
    conn.SetConnected(true);
    // The server's own view of the session.
    EXPECT_EQ(one(conn, "show session status like 'Ssl_cipher'").size() > std::string("Ssl_cipher|").size(),
              c.encrypted);
    EXPECT_TRUE(conn.link().opened);
    EXPECT_EQ(conn.link().encrypted, c.encrypted);
    EXPECT_EQ(conn.link().verified, c.verified);
    EXPECT_FALSE(conn.link().remote);
    conn.SetConnected(false);
    EXPECT_EQ(conn.link().encrypted, c.encrypted) << "kept after close";
  }
}

TEST_F(ConnectionTest, SettingsPathMustBeAReadableFile) {
  const auto inner = dir_ / "inner.cnf";
  std::ofstream(inner) << "[central]\npassword=" << serverPassword() << "\n";
  // others_read is the one bit that matters here. The outer file is readable by its owner alone
  // and holds no password, so the refusal must come from following !include, and must name the
  // inner file.
  fs::permissions(inner, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  struct Case {
    const char* name;
    std::string path, want;
  };
  const Case cases[] = {
      {"folder", dir_.string(), dir_.string() + ": é uma pasta, não um arquivo"},
      {"included password readable by others",
       writeSettings("[central]\nhost=127.0.0.1\n!include " + inner.string() + "\n"),
       inner.string() + " guarda uma senha mas pode ser lido por outros usuários"},
  };
  for (const auto& c : cases) {
    db::Connection conn(c.path, "central", "Central");
    try {
      conn.SetConnected(true);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const db::Error& e) {
      // Compares the whole sentence from the label on, so the path in the message is the offending
      // one and not merely some path.
      EXPECT_NE(std::string(e.what()).find("conectando à Central: arquivo de configuração " + c.want),
                std::string::npos)
          << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find(serverPassword()), std::string::npos) << c.name;
    }
    EXPECT_FALSE(conn.Connected()) << c.name;
  }
}

TEST_F(ConnectionTest, MissingSettingsFileThrowsNamingIt) {
  const std::string path = (dir_ / "absent.cnf").string();
  // A missing file does not disturb the constructor; the error is raised at the opening.
  db::Connection c(path, "central", "Central");
  try {
    c.SetConnected(true);
    ADD_FAILURE() << "opened without a settings file";
  } catch (const db::Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(path + ": não existe"), std::string::npos) << what;
    // A first run: where the file goes and what to start from.
    EXPECT_NE(what.find("replicador.cnf.example"), std::string::npos) << what;
    EXPECT_NE(what.find("--config"), std::string::npos) << what;
  }
  EXPECT_FALSE(c.Connected());
}

// An open session would still belong to the earlier settings, so setting a file closes it, and the
// caller has to open again before the next statement.
TEST_F(ConnectionTest, ChangingTheSettingsFileClosesTheConnection) {
  auto c = connect("central");
  c->setSettingsFile(servers().settingsFile);
  EXPECT_FALSE(c->Connected());
  c->SetConnected(true);
  EXPECT_TRUE(c->Connected());
}

TEST_F(ConnectionTest, RefusedStatementCarriesServerMessageAndCode) {
  auto c = connect("central");
  try {
    c->execute("DROP TABLE no_such_table_here");
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.code(), 1051u);
    EXPECT_NE(std::string(e.what()).find("no_such_table_here"), std::string::npos) << e.what();
  }
  // A server's text may hold any byte (a trigger's SIGNAL): it reaches logs
  // and terminals on one line, its controls shown.
  try {
    c->execute("SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'recusado\\nCONCLUÍDO COM SUCESSO...'");
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    const std::string what = e.what();
    EXPECT_EQ(e.code(), 1644u);
    EXPECT_NE(what.find("recusado\\x0aCONCLUÍDO COM SUCESSO..."), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
  // The connection stays usable after a refused statement.
  EXPECT_EQ(one(*c, "SELECT 1"), "1");
}

TEST_F(ConnectionTest, TransactionCommitsOrRollsBack) {
  auto c = connect("central");
  exec(*c, "DROP TABLE IF EXISTS t_conn");
  // InnoDB is named because an engine without transactions would keep row 1 despite the rollback.
  exec(*c, "CREATE TABLE t_conn (i INT) ENGINE=InnoDB");
  c->setAutocommit(false);
  exec(*c, "INSERT INTO t_conn VALUES (1)");
  c->rollback();
  exec(*c, "INSERT INTO t_conn VALUES (2)");
  c->commit();
  c->setAutocommit(true);
  // Exactly one row, 2: a lost rollback would leave 1 as well, a lost commit would leave the table
  // empty.
  EXPECT_EQ(rows("central", "SELECT i FROM t_conn"), std::vector<std::string>{"2"});
  exec(*c, "DROP TABLE t_conn");
}

// Whether the connection compresses, as we report it and as the server sees
// it; the test servers listen on loopback, where the default is off.
TEST_F(ConnectionTest, CompressesAsTheSettingsSay) {
  const std::string branch = "[juazeiro]\nhost=127.0.0.1\nport=" + std::to_string(servers().branchPort) +
                             "\npassword=" + serverPassword() + "\n";
  const auto inner = dir_ / "inner.cnf";
  std::ofstream(inner) << branch << "compress=off\n";
  testing_support::setMode(inner, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::string settings;
    bool want;
  };
  const Case cases[] = {
      {"loopback, unset", branch, false},
      {"bare", branch + "compress\n", true},
      {"1", branch + "compress=1\n", true},
      {"0", branch + "compress=0\n", false},
      {"0 in [client]", "[client]\ncompress=0\n" + branch, false},
      {"off in an included file", "[juazeiro]\n!include " + inner.string() + "\n", false},
      {"0 after 1", branch + "compress=1\ncompress=0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::Connection conn(writeSettings(c.settings), "juazeiro", "Filial Juazeiro");
    ASSERT_NO_THROW(conn.SetConnected(true));
    EXPECT_EQ(conn.compressed(), c.want);
    EXPECT_EQ(one(conn, "SHOW SESSION STATUS LIKE 'Compression'"),
              std::string("Compression|") + (c.want ? "ON" : "OFF"));
    EXPECT_EQ(one(conn, "SELECT @@port"), std::to_string(servers().branchPort));
  }
}

TEST_F(ConnectionTest, CompressValueNeitherOnNorOffIsRefused) {
  db::Connection c(settingsCopy("talvez.cnf", {{"juazeiro", "compress", "maybe\x1b[2J"}}), "juazeiro",
                   "Filial Juazeiro");
  try {
    c.SetConnected(true);
    ADD_FAILURE() << "opened";
  } catch (const db::Error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("conectando à Filial Juazeiro: arquivo de configuração ", 0), 0u) << what;
    EXPECT_NE(what.find(": grupo [juazeiro]: compress=\"maybe\\x1b[2J\" não é ligado"), std::string::npos) << what;
  }
  EXPECT_FALSE(c.Connected());
}

// No wait without an end: a server that does not answer within the read
// limit cuts the connection, and a lock held by another session ends in an
// error of its own within the lock limit.
TEST_F(ConnectionTest, WaitsEndAtTheLimitsOfTheSettings) {
  // The lock limit below the read limit, as with the defaults: a lock wait
  // ends in its own error before the read gives up.
  db::Connection c(
      settingsCopy("limites.cnf", {{"juazeiro", "read-timeout", "3"}, {"juazeiro", "lock-wait-timeout", "1"}}),
      "juazeiro", "Filial Juazeiro");
  c.SetConnected(true);
  EXPECT_EQ(c.lockWaitTimeout(), 1u);
  EXPECT_EQ(rows(c, "select @@session.innodb_lock_wait_timeout, @@session.lock_wait_timeout, @@session.wait_timeout"),
            std::vector<std::string>{"1|1|600"});

  exec("juazeiro", "drop table if exists travada");
  exec("juazeiro", "create table travada (i int primary key) engine=InnoDB");
  exec("juazeiro", "insert into travada values (1)");
  auto holder = connect("juazeiro");
  auto expectLockWaitEnds = [&](const char* held) {
    try {
      exec(c, "update travada set i = 2 where i = 1");
      ADD_FAILURE() << held << ": the lock was not waited out";
    } catch (const db::Error& e) {
      EXPECT_TRUE(e.lockTimeout()) << held << ": " << e.what();
    }
  };
  exec(*holder, "begin");
  exec(*holder, "select * from travada where i = 1 for update");
  expectLockWaitEnds("a row");
  exec(*holder, "rollback");
  exec(*holder, "lock tables travada write");
  expectLockWaitEnds("the table");
  exec(*holder, "unlock tables");

  try {
    rows(c, "select sleep(8)");
    ADD_FAILURE() << "the silent server was waited out";
  } catch (const db::Error& e) {
    EXPECT_TRUE(e.connectionLost()) << e.what();
  }

  // A session whose client says nothing more (its link dead) is ended by
  // the server within the idle limit, and the locks it held with it.
  db::Connection idle(settingsCopy("ocioso.cnf", {{"juazeiro", "idle-timeout", "1"}}), "juazeiro", "Filial Juazeiro");
  idle.SetConnected(true);
  exec(idle, "do get_lock('replicador-teste-ocioso', 0)");
  const std::string id = std::to_string(idle.sessionId());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(rows("juazeiro",
                 "select count(*), is_used_lock('replicador-teste-ocioso') from "
                 "information_schema.processlist where id = " +
                     id),
            std::vector<std::string>{"0|NULL"});
}

TEST_F(ConnectionTest, LimitsThatAreNotSecondsAreRefused) {
  for (const char* key : {"read-timeout", "idle-timeout"})
    for (const char* value : {"abc", "0", "-5", "90000", "10s"}) {
      db::Connection c(settingsCopy("limite_ruim.cnf", {{"juazeiro", key, value}}), "juazeiro", "Filial Juazeiro");
      try {
        c.SetConnected(true);
        ADD_FAILURE() << key << "=" << value << ": opened";
      } catch (const db::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(std::string(key) + "=\"" + value + "\" não é um número de segundos"), std::string::npos)
            << what;
      }
    }
}

// Results and bound values survive the compressed protocol, in packets large
// enough to be compressed.
TEST_F(ConnectionTest, CompressedConnectionCarriesStatementsAndValues) {
  db::Connection c(settingsCopy("comprimido.cnf", {{"juazeiro", "compress", "1"}}), "juazeiro", "Filial Juazeiro");
  c.SetConnected(true);
  ASSERT_TRUE(c.compressed());
  EXPECT_EQ(one(c, "SELECT LENGTH(REPEAT('ação', 50000)), MD5(REPEAT('ação', 50000))"),
            one(*connect("juazeiro"), "SELECT LENGTH(REPEAT('ação', 50000)), MD5(REPEAT('ação', 50000))"));

  exec(c, "DROP TABLE IF EXISTS t_compress");
  exec(c, "CREATE TABLE t_compress (i INT, s MEDIUMTEXT, f DOUBLE)");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "produto " + std::to_string(i) + " çã; ";
  db::Query q(c);
  q.SQL.setText("INSERT INTO t_compress VALUES (:i, :s, :f)");
  q.ParamByName("i").AsLargeInt(7);
  q.ParamByName("s").AsString(text);
  q.ParamByName("f").AsFloat(2.5);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1u);
  q.SQL.setText("SELECT i, s, f FROM t_compress");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 1);
  EXPECT_EQ(q.FieldByName("i").AsString(), "7");
  EXPECT_EQ(q.FieldByName("s").AsString(), text);
  EXPECT_EQ(q.FieldByName("f").AsString(), "2.5");
  q.Close();
  exec(c, "DROP TABLE t_compress");
}

}  // namespace

namespace {

// The socket's count follows what travels, both ways, compressed or not: a
// 200 kB answer and a 200 kB statement each add at least their compressed
// size, and no more than their plain size and the protocol's framing.
TEST_F(ConnectionTest, WireBytesCountWhatTravelsBothWays) {
  for (const char* compress : {"0", "1"}) {
    SCOPED_TRACE(std::string("compress=") + compress);
    db::Connection c(settingsCopy("bytes.cnf", {{"juazeiro", "compress", compress}}), "juazeiro", "Filial Juazeiro");
    c.SetConnected(true);
    const std::int64_t opened = c.wireBytes();
    ASSERT_GT(opened, 0);  // the handshake
    // Random hex: it compresses only to half.
    one(c, "SELECT GROUP_CONCAT(MD5(seq) SEPARATOR '') FROM seq_1_to_6250");
    const std::int64_t down = c.wireBytes() - opened;
    EXPECT_GE(down, 100000);
    EXPECT_LE(down, 210000);
    std::string hex = one(c, "SELECT GROUP_CONCAT(MD5(seq) SEPARATOR '') FROM seq_1_to_6250");
    const std::int64_t before = c.wireBytes();
    exec(c, "DO LENGTH('" + hex + "')");
    const std::int64_t up = c.wireBytes() - before;
    EXPECT_GE(up, 100000);
    EXPECT_LE(up, 210000);
  }
}

}  // namespace
