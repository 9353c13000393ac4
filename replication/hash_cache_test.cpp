// The kept hashes' file: what is saved comes back, and a file damaged in
// any part, or kept for other columns, gives nothing rather than a wrong
// hash (a wrong hash would make the run skip a product that differs).

#include "replication/hash_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/scratch_dir.h"

namespace replication {
namespace {

namespace fs = std::filesystem;

class KeptHashes : public ::testing::Test {
 protected:
  testing_support::ScratchDir scratch_{"replicador-hashes"};
  const std::string folder_ = (scratch_.path() / "ReplicadorMarivel").string();

  fs::path theFile() const {
    fs::path file;
    for (const auto& f : fs::directory_iterator(folder_)) file = f.path();
    return file;
  }
  std::string read() const {
    std::ifstream in(theFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& bytes) const { std::ofstream(theFile(), std::ios::binary | std::ios::trunc) << bytes; }
};

TEST_F(KeptHashes, WhatIsSavedComesBackByFingerprint) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  for (std::uint64_t i = 0; i < 5000; ++i) entries.emplace_back(i * 7919 % 5003, i);
  HashCache::save(folder_, "colunas", entries);
  const HashCache kept = HashCache::load(folder_, "colunas");
  for (const auto& [fingerprint, hash] : entries) EXPECT_EQ(kept.find(fingerprint), hash) << fingerprint;
  EXPECT_EQ(kept.find(6000), std::nullopt);
  EXPECT_EQ(HashCache::load(folder_, "outras colunas").find(entries[0].first), std::nullopt);
}

// One fingerprint with two hashes can only be a collision: neither is kept;
// the same pair twice is one entry.
TEST_F(KeptHashes, AFingerprintWithTwoHashesIsDropped) {
  HashCache::save(folder_, "k", {{5, 50}, {5, 51}, {6, 60}, {6, 60}});
  const HashCache kept = HashCache::load(folder_, "k");
  EXPECT_EQ(kept.find(5), std::nullopt);
  EXPECT_EQ(kept.find(6), std::optional<std::uint64_t>(60));
}

TEST_F(KeptHashes, ADamagedFileGivesNothing) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"cut short by a byte", [](std::string& b) { b.pop_back(); }},
      {"cut after the head", [](std::string& b) { b.resize(b.size() / 3); }},
      {"a byte more", [](std::string& b) { b += '\0'; }},
      {"a hash changed", [](std::string& b) { b[b.size() - 9] ^= 1; }},
      {"the count changed", [](std::string& b) { b[b.size() - 8 - 3 * 16 - 8] ^= 4; }},
      {"the count huge", [](std::string& b) { b[b.size() - 8 - 3 * 16 - 1] = '\x7f'; }},
      {"the magic changed", [](std::string& b) { b[0] ^= 0x20; }},
      {"empty", [](std::string& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    HashCache::save(folder_, "k", {{1, 10}, {2, 20}, {3, 30}});
    ASSERT_EQ(HashCache::load(folder_, "k").find(3), std::optional<std::uint64_t>(30));
    std::string bytes = read();
    c.damage(bytes);
    write(bytes);
    const HashCache kept = HashCache::load(folder_, "k");
    for (std::uint64_t f : {1, 2, 3}) EXPECT_EQ(kept.find(f), std::nullopt) << c.name << ": " << f;
  }
}

}  // namespace
}  // namespace replication
