#include "db/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/error.h"
#include "platform/platform.h"
#include "testing/scratch_dir.h"
#include "testing/test_servers.h"

namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope, then puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      platform::setEnvironment(name, *value);
    else
      platform::unsetEnvironment(name);
  }
  ~EnvVar() {
    if (old_)
      platform::setEnvironment(name_, *old_);
    else
      platform::unsetEnvironment(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsPathTest, FirstOfExplicitEnvironmentAndUserFolder) {
  struct Case {
    std::optional<std::string> explicitPath, config, xdg, home;
    std::string want;
  };
#ifdef _WIN32
  // The user's folder is %APPDATA% (`xdg` here); HOME means nothing.
  const char* folder = "APPDATA";
  const Case cases[] = {
      {"C:\\r.cnf", "D:\\env\\r.cnf", "C:\\Users\\u\\AppData\\Roaming", std::nullopt, "C:\\r.cnf"},
      {std::nullopt, "D:\\env\\r.cnf", "C:\\Users\\u\\AppData\\Roaming", std::nullopt, "D:\\env\\r.cnf"},
      {std::nullopt, std::nullopt, "C:\\Users\\u\\AppData\\Roaming", std::nullopt,
       "C:\\Users\\u\\AppData\\Roaming\\ReplicadorMarivel\\replicador.cnf"},
  };
#else
  const char* folder = "XDG_CONFIG_HOME";
  const Case cases[] = {
      {"/etc/r.cnf", "/env/r.cnf", "/xdg", "/home/u", "/etc/r.cnf"},
      {std::nullopt, "/env/r.cnf", "/xdg", "/home/u", "/env/r.cnf"},
      {std::nullopt, std::nullopt, "/xdg", "/home/u", "/xdg/ReplicadorMarivel/replicador.cnf"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.config/ReplicadorMarivel/replicador.cnf"},
  };
#endif
  for (const auto& c : cases) {
    EnvVar config("REPLICADOR_CONFIG", c.config);
    EnvVar xdg(folder, c.xdg);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(db::settingsPath(c.explicitPath), c.want)
        << c.explicitPath.value_or("-") << " " << c.config.value_or("-") << " " << c.xdg.value_or("-");
  }
}

class CheckSettingsFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& body, fs::perms mode) {
    const auto path = dir_ / "replicador.cnf";
    if (fs::exists(path)) fs::permissions(path, fs::perms::owner_all);
    fs::remove(path);
    std::ofstream(path) << body;
    testing_support::setMode(path, mode);
    return path.string();
  }

  testing_support::ScratchDir scratch_{"replicador-settings"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(CheckSettingsFileTest, RefusesAPasswordOthersCanRead) {
  using P = fs::perms;
  const std::string secret = "S3cretValue";
  const std::string withPassword = "[central]\nhost=10.0.0.1\npassword=" + secret + "\n";
  const std::string withoutPassword = "[central]\nhost=10.0.0.1\nport=3306\n";
  struct Case {
    const char* name;
    std::string body;
    fs::perms mode;
    bool refused;
  };
  const Case cases[] = {
      {"password, 0600", withPassword, P::owner_read | P::owner_write, false},
      {"password, 0400", withPassword, P::owner_read, false},
      {"password, 0640", withPassword, P::owner_read | P::owner_write | P::group_read, true},
      {"password, 0604", withPassword, P::owner_read | P::owner_write | P::others_read, true},
      {"password, 0644", withPassword, P::owner_read | P::owner_write | P::group_read | P::others_read, true},
      {"spaced password, 0644", "[juazeiro]\npassword = " + secret + "\n",
       P::owner_read | P::owner_write | P::group_read | P::others_read, true},
      {"no password, 0644", withoutPassword, P::owner_read | P::owner_write | P::group_read | P::others_read, false},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.body, c.mode);
    if (!c.refused) {
      EXPECT_NO_THROW(db::checkSettingsFile(path)) << c.name;
      continue;
    }
    try {
      db::checkSettingsFile(path);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const db::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << c.name << ": " << what;
      EXPECT_EQ(what.find(secret), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST_F(CheckSettingsFileTest, IncludedFilesFollowTheSameRule) {
  using P = fs::perms;
  const auto open = P::owner_read | P::owner_write | P::group_read | P::others_read;
  std::ofstream(dir_ / "secret.cnf") << "[central]\npassword=S3cretValue\n";
  fs::permissions(dir_ / "secret.cnf", open);
  fs::create_directories(dir_ / "conf.d");
  std::ofstream(dir_ / "conf.d" / "z.cnf") << "[juazeiro]\npasswd=S3cretValue\n";
  fs::permissions(dir_ / "conf.d" / "z.cnf", open);
  struct Case {
    std::string body, refused;
  };
  const Case cases[] = {
      {"[central]\nhost=h\n!include " + (dir_ / "secret.cnf").string() + "\n", (dir_ / "secret.cnf").string()},
      {"!includedir " + (dir_ / "conf.d").string() + "\n[central]\n", (dir_ / "conf.d" / "z.cnf").string()},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.body, P::owner_read | P::owner_write);
    try {
      db::checkSettingsFile(path);
      ADD_FAILURE() << c.refused << ": accepted";
    } catch (const db::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refused + " guarda uma senha"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("S3cretValue"), std::string::npos) << e.what();
    }
  }
}

// What checkSettings refuses for a connection from [juazeiro], before any
// connection is tried; the reason names the file, the group and the value.
TEST_F(CheckSettingsFileTest, RefusesWhatWouldConnectElsewhere) {
  const std::string folder = (dir_ / "conf.d").string();
  fs::create_directories(folder);
  std::ofstream(dir_ / "conf.d" / "juazeiro.cnf") << "[juazeiro]\nport=3307\n";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: accepted
  };
  const std::string client = "[client]\nhost=127.0.0.1\nport=3306\n";
  const Case cases[] = {
      {"group present", client + "[juazeiro]\nhost=h\n", ""},
      {"group only in an included folder", client + "!includedir " + folder + "\n", ""},
      {"group missing", client + "[central]\nhost=h\n", "falta o grupo [juazeiro]"},
      {"group misspelled", client + "[Juazeiro]\nhost=h\n", "grupo [Juazeiro] desconhecido"},
      {"group with a leading space", client + "[ juazeiro]\nhost=h\n", "grupo [ juazeiro] desconhecido"},
      {"port with letters", "[juazeiro]\nport=abc\n", "grupo [juazeiro]: port=\"abc\" não é"},
      {"port with a tail", "[juazeiro]\nport=43407abc\n", "port=\"43407abc\" não é um número"},
      {"port with a comment", "[juazeiro]\nport=3306 # x\n", "port=\"3306 # x\""},
      {"port zero", "[juazeiro]\nport=0\n", "port=\"0\""},
      {"port too big", "[juazeiro]\nport=65536\n", "port=\"65536\""},
      {"port negative", "[juazeiro]\nport=-1\n", "port=\"-1\""},
      {"port without value", "[juazeiro]\nport\n", "port=\"\""},
      {"port in [client]", "[client]\nport=x1\n[juazeiro]\n", "grupo [client]: port=\"x1\""},
      {"port with a terminal escape", "[juazeiro]\nport=\"1\x1b[2J\"\n", "port=\"1\\x1b[2J\""},
      {"port of another group", "[central]\nport=abc\n[juazeiro]\nport=65535\n", ""},
      {"port quoted", "[juazeiro]\nport=\"3306\"\n", ""},
      {"port as the library spells it", "[juazeiro]\nPort=abc\n", ""},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.body, fs::perms::owner_read | fs::perms::owner_write);
    if (c.want.empty()) {
      EXPECT_NO_THROW(db::checkSettings(path, "juazeiro")) << c.name;
      continue;
    }
    try {
      db::checkSettings(path, "juazeiro");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const db::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\x1b'), std::string::npos) << c.name;
    }
  }
}

TEST_F(CheckSettingsFileTest, PathMustBeAReadableFile) {
  struct Case {
    const char* name;
    std::string path, want;
  };
  const std::string unreadable = write("[juazeiro]\n", fs::perms::none);
  const Case cases[] = {
      {"folder", dir_.string(), dir_.string() + ": é uma pasta, não um arquivo"},
      {"missing", (dir_ / "absent.cnf").string(), (dir_ / "absent.cnf").string() + ": não existe"},
      {"unreadable", unreadable, unreadable + ": sem permissão de leitura"},
  };
  for (const auto& c : cases) {
    if (c.path == unreadable && !testing_support::canMakeUnreadable()) continue;
    try {
      db::checkSettings(c.path, "juazeiro");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const db::Error& e) {
      const std::string want = "arquivo de configuração " + c.want;
      EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << c.name;
    }
  }
}

// Which key asks for TLS, as read from the groups the connection applies.
TEST_F(CheckSettingsFileTest, FindsTheKeysThatAskForTls) {
  struct Case {
    std::string body, tls, verify;
    bool off = false, pinned = false, system = false;  // system: checked against the system's authorities
  };
  const Case cases[] = {
      {"[juazeiro]\nhost=h\n", "", ""},
      {"[juazeiro]\nssl-ca=/ca.pem\n", "ssl-ca", ""},
      {"[juazeiro]\nssl_capath=/ca\n", "ssl-capath", ""},
      {"[juazeiro]\nssl-verify-server-cert\n", "ssl-verify-server-cert", "ssl-verify-server-cert", false, false, true},
      {"[juazeiro]\nssl-verify-server-cert\nssl-ca=/ca.pem\n", "ssl-verify-server-cert", "ssl-verify-server-cert"},
      {"[juazeiro]\ntls-capath=/ca\ntls-verify-peer\n", "tls-capath", "tls-verify-peer"},
      {"[juazeiro]\nssl-verify-server-cert=0\n", "", ""},
      {"[juazeiro]\nssl-verify-server-cert=1\nssl-verify-server-cert=off\n", "", ""},
      {"[juazeiro]\ntls-verify-peer=on\n", "tls-verify-peer", "tls-verify-peer", false, false, true},
      {"[juazeiro]\nssl\n", "ssl", ""},
      {"[juazeiro]\nssl=0\n", "", "", true},
      {"[juazeiro]\nssl-enforce=off\n", "", "", true},
      {"[juazeiro]\nssl=1\nssl=false\n", "", "", true},
      // A key asking for TLS wins over a switch turning it off.
      {"[juazeiro]\nssl=0\nssl-ca=/ca.pem\n", "ssl-ca", ""},
      {"[client]\nssl-ca=/ca.pem\n[juazeiro]\n", "ssl-ca", ""},
      {"[client-mariadb]\ntls-fp=AB:CD\n[juazeiro]\n", "tls-fp", "", false, true},
      {"[juazeiro]\nssl-ca=/ca.pem\nssl-fplist=/fp.txt\n", "ssl-ca", "", false, true},
      {"[central]\nssl-ca=/ca.pem\n[juazeiro]\n", "", ""},
  };
  for (const auto& c : cases) {
    const auto s = db::checkSettings(write(c.body, fs::perms::owner_read | fs::perms::owner_write), "juazeiro");
    EXPECT_EQ(s.tlsKey, c.tls) << c.body;
    EXPECT_EQ(s.verifyKey, c.verify) << c.body;
    EXPECT_EQ(s.tlsOff, c.off) << c.body;
    EXPECT_EQ(s.pinned, c.pinned) << c.body;
    EXPECT_EQ(db::needsSystemAuthorities(s), c.system) << c.body;
  }
}

// Any group the run opens: the centre and every branch.
TEST_F(CheckSettingsFileTest, SaysWhetherAnyConnectionChecksAgainstTheSystemsAuthorities) {
  const std::string groups = "[central]\nhost=h\n[juazeiro]\nhost=h\n";
  const struct {
    std::string body;
    bool system;
  } cases[] = {
      {groups, false},
      {groups + "[filial-petrolina]\nhost=h\nssl-verify-server-cert\n", true},
      {groups + "[filial-petrolina]\nhost=h\nssl-verify-server-cert\nssl-ca=/ca.pem\n", false},
      {"[client]\ntls-verify-peer\n" + groups, true},
      {groups + "[central]\nport=abc\n", true},  // unreadable: its connection says why
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::anyNeedsSystemAuthorities(write(c.body, fs::perms::owner_read | fs::perms::owner_write)), c.system)
        << c.body;
}

TEST(CompressionForTest, AsSetElseOnForAnotherMachine) {
  struct Case {
    std::string host;
    std::optional<bool> setting;
    bool want;
  };
  const Case cases[] = {
      {"", std::nullopt, false},  // the library's local socket
      {"localhost", std::nullopt, false},
      {"LocalHost", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"127.1.2.3", std::nullopt, false},
      {"::1", std::nullopt, false},
      {"[::1]", std::nullopt, false},
      {"::ffff:127.0.0.1", std::nullopt, false},
      {"192.168.1.10", std::nullopt, true},
      {"10.0.0.127", std::nullopt, true},
      {"128.0.0.1", std::nullopt, true},
      {"fe80::1", std::nullopt, true},
      {"::ffff:10.0.0.1", std::nullopt, true},
      {"loja-juazeiro.example", std::nullopt, true},
      {"localhost.example", std::nullopt, true},
      {"192.168.1.10", false, false},
      {"127.0.0.1", true, true},
      {"", true, true},
      {"localhost", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::compressionFor(c.host, c.setting), c.want)
        << "'" << c.host << "' " << (c.setting ? (*c.setting ? "on" : "off") : "unset");
}

// The `compress` the connection applies: the last one of the groups it reads,
// its value read by us; the lines with a value are the ones the library would
// turn on whatever they say.
TEST_F(CheckSettingsFileTest, ReadsTheWaitsBeforeReconnecting) {
  struct Case {
    std::string value;
    std::vector<unsigned> waits;
    bool refused = false;
  };
  const Case cases[] = {
      {"2,10,30", {2, 10, 30}},
      {"0", {0}},
      {"", {}},  // no new attempt
      {"5,5,5,5,5,5,5,5,5,5", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
      {"5,5,5,5,5,5,5,5,5,5,5", {}, true},
      {"3601", {}, true},
      {"2,,30", {}, true},
      {"2, 10", {}, true},
      {"2,", {}, true},
      {"-1", {}, true},
      {"2s", {}, true},
  };
  for (const auto& c : cases) {
    const std::string path =
        write("[juazeiro]\nreconnect-waits=" + c.value + "\n", fs::perms::owner_read | fs::perms::owner_write);
    try {
      const auto s = db::checkSettings(path, "juazeiro");
      EXPECT_FALSE(c.refused) << c.value;
      EXPECT_EQ(s.reconnectWaits, c.waits) << c.value;
    } catch (const db::Error& e) {
      EXPECT_TRUE(c.refused) << c.value << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("reconnect-waits=\"" + c.value + "\""), std::string::npos) << e.what();
    }
  }
  const std::string unset = write("[juazeiro]\nhost=h\n", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(db::checkSettings(unset, "juazeiro").reconnectWaits, (std::vector<unsigned>{2, 10, 30}));
}

TEST_F(CheckSettingsFileTest, ReadsCompress) {
  struct Case {
    const char* name;
    std::string body;
    bool compress;
    std::size_t lines;  // valued compress lines the library reads
    std::string error;  // not empty: refused with this
  };
  const std::string remote = "[juazeiro]\nhost=10.0.0.5\n";
  const std::string local = "[juazeiro]\nhost=127.0.0.1\n";
  const Case cases[] = {
      {"remote, unset", remote, true, 0, ""},
      {"local, unset", local, false, 0, ""},
      {"no host", "[juazeiro]\nport=3306\n", false, 0, ""},
      {"host from [client]", "[client]\nhost=10.0.0.5\n[juazeiro]\n", true, 0, ""},
      {"bare", local + "compress\n", true, 0, ""},
      {"1", local + "compress=1\n", true, 1, ""},
      {"ON", local + "compress=ON\n", true, 1, ""},
      {"true", local + "compress=true\n", true, 1, ""},
      {"yes", local + "compress=yes\n", true, 1, ""},
      {"0", remote + "compress=0\n", false, 1, ""},
      {"off", remote + "compress=off\n", false, 1, ""},
      {"False quoted", remote + "compress=\"False\"\n", false, 1, ""},
      {"no", remote + "compress = no\n", false, 1, ""},
      {"last wins", remote + "compress=0\ncompress=1\n", true, 2, ""},
      {"off in [client]", "[client]\ncompress=0\n" + remote, false, 1, ""},
      {"another group's", "[central]\ncompress=0\n" + remote, true, 0, ""},
      {"as the library spells it", remote + "Compress=0\n", true, 0, ""},
      {"maybe", remote + "compress=maybe\n", false, 0,
       "grupo [juazeiro]: compress=\"maybe\" não é ligado (1, on, true, yes) nem desligado"},
      {"empty", remote + "compress=\n", false, 0, "compress=\"\""},
      {"in [client]", "[client]\ncompress=2\n" + remote, false, 0, "grupo [client]: compress=\"2\""},
      {"terminal escape", remote + "compress=\"0\x1b[2J\"\n", false, 0, "compress=\"0\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.body, fs::perms::owner_read | fs::perms::owner_write);
    if (!c.error.empty()) {
      try {
        db::checkSettings(path, "juazeiro");
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const db::Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.name << ": " << e.what();
        EXPECT_EQ(std::string(e.what()).find('\x1b'), std::string::npos) << c.name;
      }
      continue;
    }
    const auto s = db::checkSettings(path, "juazeiro");
    EXPECT_EQ(s.compress, c.compress) << c.name;
    EXPECT_EQ(s.compressLines.size(), c.lines) << c.name;
  }
}

TEST_F(CheckSettingsFileTest, MissingFileIsLeftToTheConnection) {
  EXPECT_NO_THROW(db::checkSettingsFile((dir_ / "absent.cnf").string()));
}

}  // namespace
