// The program's own files, with things planted where they go: links, pipes,
// files of others or open to others. None is followed, waited on or trusted.

#include "replication/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "replication/hash_cache.h"
#include "testing/scratch_dir.h"

namespace replication {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalFiles : public ::testing::Test {
 protected:
  testing_support::ScratchDir scratch_{"replicador-locais"};
  const fs::path& dir_ = scratch_.path();
};

// Made 0700, the folders above it too, whatever the umask; an existing one
// open to others closed to them; a link or another's folder refused.
TEST_F(LocalFiles, FoldersAreThisUsersAlone) {
  const mode_t before = ::umask(022);
  const fs::path data = dir_ / "share" / "ReplicadorMarivel";
  EXPECT_EQ(ownFolder(data.string()), "");
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data.parent_path()), 0700u);
  ::chmod(data.c_str(), 0755);
  EXPECT_EQ(ownFolder(data.string()), "");
  EXPECT_EQ(modeOf(data), 0700u);
  ::umask(before);

  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_NE(ownFolder((dir_ / "link").string()).find("é um link simbólico"), std::string::npos);
  EXPECT_NE(checkOwnFolder((dir_ / "link").string()).find("é um link simbólico"), std::string::npos);
  EXPECT_EQ(checkOwnFolder((dir_ / "absent").string()), "");
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  if (::geteuid() == 0) {
    fs::create_directory(dir_ / "theirs");
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_NE(ownFolder((dir_ / "theirs").string()).find("pertence a outro usuário"), std::string::npos);
  }
}

// What stands at a file's path: only this user's regular file is opened;
// nothing waits, and a link's target is never touched.
TEST_F(LocalFiles, OnlyThisUsersRegularFilesAreOpened) {
  std::ofstream(dir_ / "target") << "alvo";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string appendWhy, readWhy;  // "" when it opens
  };
  const Case cases[] = {
      {"a regular file of ours",
       [](const fs::path& p) {
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0600);
       },
       "", ""},
      {"open to others",
       [](const fs::path& p) {
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0644);
       },
       "", "outros usuários podem alterá-lo ou lê-lo"},
      {"a link", [this](const fs::path& p) { fs::create_symlink(dir_ / "target", p); }, "é um link simbólico",
       "é um link simbólico"},
      {"a named pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "não é um arquivo comum",
       "não é um arquivo comum"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory", "não é um arquivo comum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const OwnFile::Use use : {OwnFile::Use::Append, OwnFile::Use::Read}) {
      const fs::path path = dir_ / "f";
      fs::remove_all(path);
      c.plant(path);
      auto opened = std::async(std::launch::async, [&] {
        const OwnFile f(path.string(), use);
        return f.open() ? std::string() : f.why();
      });
      ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "waited on it";
      const std::string why = opened.get();
      const std::string& want = use == OwnFile::Use::Append ? c.appendWhy : c.readWhy;
      if (want.empty()) {
        EXPECT_EQ(why, "");
      } else {
        EXPECT_NE(why.find(want), std::string::npos) << why;
        EXPECT_EQ(why.rfind("arquivo local " + path.string() + ": ", 0), 0u) << why;
      }
    }
    EXPECT_EQ(contents(dir_ / "target"), "alvo");
  }
  // Appending brings a file of ours open to others to 0600; a missing one is made so.
  const fs::path opened = dir_ / "aberto";
  std::ofstream(opened) << "x";
  ::chmod(opened.c_str(), 0644);
  EXPECT_TRUE(OwnFile(opened.string(), OwnFile::Use::Append).open());
  EXPECT_EQ(modeOf(opened), 0600u);
  const OwnFile fresh((dir_ / "novo").string(), OwnFile::Use::Append);
  EXPECT_TRUE(fresh.open());
  EXPECT_EQ(modeOf(dir_ / "novo"), 0600u);
  const OwnFile none((dir_ / "nenhum").string(), OwnFile::Use::Read);
  EXPECT_FALSE(none.open());
  EXPECT_TRUE(none.missing());
  EXPECT_EQ(none.why(), "");
}

// Kept hashes with a correct check value are still taken only from a file
// that only this user could have written: one open to others, another's,
// or reached through a link is ignored, and a pipe in its place is passed
// over without waiting. Saving replaces what stands there, never its target.
TEST_F(LocalFiles, KeptHashesAreTrustedOnlyFromThisUsersOwnFile) {
  const std::string folder = (dir_ / "ReplicadorMarivel").string();
  const std::string key = "chave";
  HashCache::save(folder, key, {{1, 11}, {2, 22}});
  ASSERT_EQ(HashCache::load(folder, key).find(2), std::optional<std::uint64_t>(22));
  EXPECT_EQ(modeOf(folder), 0700u);
  fs::path file;
  for (const auto& f : fs::directory_iterator(folder)) file = f.path();
  EXPECT_EQ(modeOf(file), 0600u);
  const fs::path good = dir_ / "good.bin";
  fs::copy_file(file, good);

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"open to others", [&] { ::chmod(file.c_str(), 0644); }},
      {"through a link",
       [&] {
         fs::remove(file);
         fs::create_symlink(good, file);
       }},
      {"a named pipe",
       [&] {
         fs::remove(file);
         ::mkfifo(file.c_str(), 0600);
       }},
      {"another user's",
       [&] {
         if (::geteuid() == 0)
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         else
           ::chmod(file.c_str(), 0604);
       }},
      {"in a folder that is a link",
       [&] {
         fs::rename(folder, dir_ / "real");
         fs::create_directory_symlink(dir_ / "real", folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(dir_ / "real");
    HashCache::save(folder, key, {{1, 11}, {2, 22}});
    c.plant();
    auto loaded = std::async(std::launch::async, [&] { return HashCache::load(folder, key).find(2); });
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "waited on it";
    EXPECT_EQ(loaded.get(), std::nullopt);
  }
  // Saved over a link: the link is replaced, its target left as it was.
  fs::remove_all(folder);
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  fs::create_symlink(good, file);
  const std::string before = contents(good);
  HashCache::save(folder, key, {{3, 33}});
  EXPECT_EQ(contents(good), before);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(HashCache::load(folder, key).find(3), std::optional<std::uint64_t>(33));
}

}  // namespace
}  // namespace replication
