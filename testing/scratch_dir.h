#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace testing_support {

// A fresh folder for the current test's files, named after the test and this
// process so that parallel runs do not meet, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() /
              (prefix + "-" + std::to_string(platform::processId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `mode` on `path`; on Windows, where a mode holds only "read-only", a mode
// for the owner alone also becomes an access list for the owner alone.
inline void setMode(const std::filesystem::path& path, std::filesystem::perms mode) {
  namespace fs = std::filesystem;
  fs::permissions(path, mode);
#ifdef _WIN32
  if ((mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none)
    platform::restrictToOwner(path.string());
#endif
}

}  // namespace testing_support
