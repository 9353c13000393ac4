#include "db/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/error.h"

namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope, then puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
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
  const Case cases[] = {
      {"/etc/r.cnf", "/env/r.cnf", "/xdg", "/home/u", "/etc/r.cnf"},
      {std::nullopt, "/env/r.cnf", "/xdg", "/home/u", "/env/r.cnf"},
      {std::nullopt, std::nullopt, "/xdg", "/home/u", "/xdg/ReplicadorMarivel/replicador.cnf"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u",
       "/home/u/.config/ReplicadorMarivel/replicador.cnf"},
  };
  for (const auto& c : cases) {
    EnvVar config("REPLICADOR_CONFIG", c.config);
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(db::settingsPath(c.explicitPath), c.want)
        << c.explicitPath.value_or("-") << " " << c.config.value_or("-") << " "
        << c.xdg.value_or("-");
  }
}

class CheckSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("replicador-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& body, fs::perms mode) {
    const auto path = dir_ / "replicador.cnf";
    fs::remove(path);
    std::ofstream(path) << body;
    fs::permissions(path, mode);
    return path.string();
  }

  fs::path dir_;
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
      {"password, 0644", withPassword,
       P::owner_read | P::owner_write | P::group_read | P::others_read, true},
      {"spaced password, 0644", "[juazeiro]\npassword = " + secret + "\n",
       P::owner_read | P::owner_write | P::group_read | P::others_read, true},
      {"no password, 0644", withoutPassword,
       P::owner_read | P::owner_write | P::group_read | P::others_read, false},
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

TEST_F(CheckSettingsFileTest, MissingFileIsLeftToTheConnection) {
  EXPECT_NO_THROW(db::checkSettingsFile((dir_ / "absent.cnf").string()));
}

}  // namespace
