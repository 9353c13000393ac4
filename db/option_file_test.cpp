// db::readOptionFile: keys, values and includes read as Connector/C reads them.
#include "db/option_file.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

class OptionFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << body;
    return path.string();
  }

  // "group.key=value" for each entry ("group.key" for a bare key).
  static std::vector<std::string> flat(const db::OptionFile& f) {
    std::vector<std::string> out;
    for (const auto& e : f.entries) out.push_back(e.group + "." + e.key + (e.value ? "=" + *e.value : ""));
    return out;
  }

  testing_support::ScratchDir scratch_{"replicador-options"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(OptionFileTest, ValuesAsTheLibraryStoresThem) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"port=3306", "g.port=3306"},
      {"  port =  3306  ", "g.port=3306"},
      {"port=3306 # not a comment here", "g.port=3306 # not a comment here"},
      {"password=\"a b\"", "g.password=a b"},
      {"password='x\\ty'", "g.password=x\ty"},
      {"password=a\\sb\\\\c\\q", "g.password=a b\\c\\q"},
      {"ssl_verify_server_cert", "g.ssl-verify-server-cert"},
      {"Port=1", "g.Port=1"},
  };
  for (const auto& c : cases) {
    const auto f = db::readOptionFile(write("a.cnf", "[g]\n" + c.line + "\n"));
    EXPECT_TRUE(f.problems.empty()) << c.line;
    EXPECT_EQ(flat(f), std::vector<std::string>{c.want}) << c.line;
  }
}

TEST_F(OptionFileTest, FollowsIncludesInReadingOrder) {
  write("d/b.cnf", "[juazeiro]\nport=2\n");
  write("d/a.cnf", "[client]\nport=1\n");
  write("d/skipped.txt", "[central]\nport=9\n");
  const std::string inc = write("inc.cnf", "[central]\nhost=h\n");
  const std::string main = write("main.cnf", "[client]\nuser=u\n!include " + inc + "\n!includedir " +
                                                 (dir_ / "d").string() + "\n[juazeiro]\nport=3\n");
  const auto f = db::readOptionFile(main);
  EXPECT_TRUE(f.problems.empty()) << f.problems.front();
  EXPECT_EQ(flat(f), (std::vector<std::string>{"client.user=u", "central.host=h", "client.port=1", "juazeiro.port=2",
                                               "juazeiro.port=3"}));
  EXPECT_EQ(f.groups, (std::set<std::string>{"client", "central", "juazeiro"}));
  EXPECT_EQ(f.files.size(), 4u);
}

TEST_F(OptionFileTest, ProblemsNameTheFileAndLine) {
  const std::string loop = (dir_ / "loop.cnf").string();
  write("loop.cnf", "[g]\n!include " + loop + "\n");
  struct Case {
    const char* name;
    std::string body, want;
  };
  const Case cases[] = {
      {"missing include", "[g]\n!include " + (dir_ / "none.cnf").string() + "\n",
       "linha 2: !include " + (dir_ / "none.cnf").string() + ": não existe"},
      {"folder included as a file", "[g]\n!include " + dir_.string() + "\n", "é uma pasta, não um arquivo"},
      {"missing folder", "!includedir " + (dir_ / "nodir").string() + "\n", "não existe"},
      {"loop", "!include " + loop + "\n", "que volta a incluir este arquivo"},
      {"key before any group", "port=1\n[g]\n", "linha 1: opção antes de qualquer [grupo]"},
      {"unclosed group", "[g\nport=1\n", "linha 1: falta o ']'"},
  };
  for (const auto& c : cases) {
    const auto f = db::readOptionFile(write("main.cnf", c.body));
    ASSERT_FALSE(f.problems.empty()) << c.name;
    EXPECT_NE(f.problems.front().find(c.want), std::string::npos) << c.name << ": " << f.problems.front();
  }
}

// What the library reads instead of the file: the entries of the groups a
// connection applies, through includes and included folders, in reading
// order and as written, less the dropped lines; one group, no includes.
TEST_F(OptionFileTest, OptionsForAGroupAreItsEntriesAsWritten) {
  write("conf.d/b.cnf", "[client]\ncompress=0\nport=3307\n[filial-x]\nport=9\n");
  write("conf.d/a.cnf", "[juazeiro]\nuser=u\n");
  const std::string inner = write("inner.cnf", "[juazeiro]\ncompress=off\npassword=\"p w\"\n");
  const std::string top =
      write("top.cnf", "[juazeiro]\nhost=10.0.0.5\ncompress=0\n!include " + inner + "\n!includedir " +
                           (dir_ / "conf.d").string() + "\n  database = beleza  \n[central]\ncompress=0\n");
  const std::string b = (dir_ / "conf.d" / "b.cnf").string();
  const db::OptionFile original = db::readOptionFile(top);
  ASSERT_TRUE(original.problems.empty()) << original.problems.front();

  const std::string text = db::optionsFor(original, "juazeiro", {{top, 3}, {inner, 2}, {b, 2}});
  EXPECT_EQ(text, "[juazeiro]\nhost=10.0.0.5\npassword=\"p w\"\nuser=u\nport=3307\ndatabase = beleza\n");
  const db::OptionText file(text);
#ifdef _WIN32
  EXPECT_FALSE(platform::othersMayAccess(file.path())) << file.path();
#else
  EXPECT_EQ(file.path().rfind("/proc/self/fd/", 0), 0u) << file.path();
#endif
  const db::OptionFile read = db::readOptionFile(file.path());
  EXPECT_TRUE(read.problems.empty()) << read.problems.front();
  EXPECT_EQ(flat(read), (std::vector<std::string>{"juazeiro.host=10.0.0.5", "juazeiro.password=p w", "juazeiro.user=u",
                                                  "juazeiro.port=3307", "juazeiro.database=beleza"}));
  EXPECT_EQ(db::optionsFor(original, "filial-x"), "[filial-x]\ncompress=0\nport=3307\nport=9\n");
}

}  // namespace
