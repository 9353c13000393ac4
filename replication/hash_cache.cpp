#include "replication/hash_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace replication {

namespace {

constexpr std::string_view kMagic = "ReplicadorMarivel hashes 1\n";

std::mutex folderMutex;
std::string folderName, programVersion;

// MurmurHash64A: fast on rows of a few hundred bytes, and any change of
// them changes all 64 bits alike.
std::uint64_t murmur64(std::string_view bytes, std::uint64_t seed) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  std::uint64_t h = seed ^ (bytes.size() * m);
  const char* p = bytes.data();
  const char* end = p + bytes.size() / 8 * 8;
  for (; p != end; p += 8) {
    std::uint64_t k;
    std::memcpy(&k, p, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const std::size_t tail = bytes.size() % 8;
  if (tail) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, tail);
    h ^= k;
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

std::string fileFor(const std::string& folder, const std::string& key) {
  char name[40];
  std::snprintf(name, sizeof name, "hashes-%016llx.bin", static_cast<unsigned long long>(murmur64(key, 0)));
  return (std::filesystem::path(folder) / name).string();
}

void putWord(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

bool getWord(std::string_view& in, std::uint64_t& v) {
  if (in.size() < 8) return false;
  std::memcpy(&v, in.data(), 8);
  in.remove_prefix(8);
  return true;
}

}  // namespace

void setHashCacheFolder(std::string folder, std::string version) {
  std::lock_guard lock(folderMutex);
  folderName = std::move(folder);
  programVersion = std::move(version);
}

std::string hashCacheFolder() {
  std::lock_guard lock(folderMutex);
  return folderName;
}

std::string hashCacheVersion() {
  std::lock_guard lock(folderMutex);
  return programVersion;
}

std::uint64_t rowFingerprint(std::string_view bytes) { return murmur64(bytes, 0x5265706c6963ULL); }

// The file: the magic line, the key's length and bytes, the entries' count
// and the entries (fingerprint, hash) by fingerprint, then a fingerprint of
// everything before it, so that a file cut short or damaged is not read.
HashCache HashCache::load(const std::string& folder, const std::string& key) {
  HashCache c;
  if (folder.empty()) return c;
  std::ifstream in(fileFor(folder, key), std::ios::binary);
  if (!in) return c;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view body(all);
  if (body.size() < kMagic.size() + 8) return c;
  std::uint64_t check;
  std::string_view tail = body.substr(body.size() - 8);
  getWord(tail, check);
  body.remove_suffix(8);
  if (rowFingerprint(body) != check || body.substr(0, kMagic.size()) != kMagic) return c;
  body.remove_prefix(kMagic.size());
  std::uint64_t keyLength, count;
  if (!getWord(body, keyLength) || keyLength > body.size() || body.substr(0, keyLength) != key) return c;
  body.remove_prefix(keyLength);
  if (!getWord(body, count) || count != body.size() / 16 || body.size() % 16) return c;
  c.entries_.resize(count);
  for (auto& [fingerprint, hash] : c.entries_) {
    getWord(body, fingerprint);
    getWord(body, hash);
  }
  if (!std::is_sorted(c.entries_.begin(), c.entries_.end())) c.entries_.clear();
  return c;
}

std::optional<std::uint64_t> HashCache::find(std::uint64_t fingerprint) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(fingerprint, std::uint64_t{0}));
  if (it == entries_.end() || it->first != fingerprint) return std::nullopt;
  return it->second;
}

void HashCache::save(const std::string& folder, const std::string& key,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>> entries) {
  namespace fs = std::filesystem;
  if (folder.empty()) return;
  std::sort(entries.begin(), entries.end());
  // A fingerprint twice with two hashes (identical rows hash alike, so only
  // by a collision of fingerprints): neither can be trusted.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    bool same = true;
    for (; j < entries.size() && entries[j].first == entries[i].first; ++j) same = same && entries[j] == entries[i];
    if (same) kept.push_back(entries[i]);
    i = j;
  }
  std::string out(kMagic);
  out.reserve(out.size() + 32 + key.size() + kept.size() * 16);
  putWord(out, key.size());
  out += key;
  putWord(out, kept.size());
  for (const auto& [fingerprint, hash] : kept) {
    putWord(out, fingerprint);
    putWord(out, hash);
  }
  putWord(out, rowFingerprint(out));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  const std::string path = fileFor(folder, key);
  // Written aside and renamed over: a reader, or a run at the same time,
  // sees the old file or the new one, whole.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool written = done == out.size();
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace replication
