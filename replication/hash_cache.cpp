#include "replication/hash_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "replication/local_files.h"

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

// The file: the magic line, the key's length and bytes, the entries' count,
// the entries (fingerprint, hash) by fingerprint, then a fingerprint of the
// head and one of the entries, so that a file cut short or damaged is not
// read. Entries go as they lie in memory: the file never leaves this machine.
namespace {

using Entries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::string head(const std::string& key, std::uint64_t count) {
  std::string out(kMagic);
  putWord(out, key.size());
  out += key;
  putWord(out, count);
  return out;
}

std::string_view bytesOf(const Entries& entries) {
  return {reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(Entries::value_type)};
}

std::uint64_t check(std::string_view head, const Entries& entries) {
  return rowFingerprint(head) ^ (rowFingerprint(bytesOf(entries)) * 0x9e3779b97f4a7c15ULL);
}

}  // namespace

HashCache HashCache::load(const std::string& folder, const std::string& key) {
  HashCache c;
  if (folder.empty()) return c;
  // Trusted only from a file no one else could have made or changed.
  if (const std::string why = checkOwnFolder(folder); !why.empty()) {
    warnLocalFile(why);
    return c;
  }
  const OwnFile file(fileFor(folder, key), OwnFile::Use::Read);
  if (!file.open()) {
    if (!file.why().empty()) warnLocalFile(file.why());
    return c;
  }
  const std::uint64_t size = file.size();
  std::string start(kMagic.size() + 8 + key.size() + 8, '\0');
  if (size < start.size() + 8 || !file.read(start.data(), start.size())) return c;
  std::string_view counted = std::string_view(start).substr(start.size() - 8);
  std::uint64_t count = 0;
  getWord(counted, count);
  // Compared whole: a file for another key (a collision of names) or
  // another form has another head.
  if (start != head(key, count)) return c;
  // The count first bounded by the size: a damaged one must not wrap the product.
  if (count > (size - start.size() - 8) / sizeof(Entries::value_type) ||
      size != start.size() + count * sizeof(Entries::value_type) + 8)
    return c;
  Entries entries(count);
  std::uint64_t stored = 0;
  if (!file.read(reinterpret_cast<char*>(entries.data()), bytesOf(entries).size()) ||
      !file.read(reinterpret_cast<char*>(&stored), 8))
    return c;
  if (stored != check(start, entries) || !std::is_sorted(entries.begin(), entries.end())) return c;
  c.entries_ = std::move(entries);
  return c;
}

std::optional<std::uint64_t> HashCache::find(std::uint64_t fingerprint) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(fingerprint, std::uint64_t{0}));
  if (it == entries_.end() || it->first != fingerprint) return std::nullopt;
  return it->second;
}

void HashCache::save(const std::string& folder, const std::string& key, Entries entries) {
  if (folder.empty()) return;
  std::sort(entries.begin(), entries.end());
  // A fingerprint twice with two hashes (identical rows hash alike, so only
  // by a collision of fingerprints): neither can be trusted.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    bool same = true;
    for (; j < entries.size() && entries[j].first == entries[i].first; ++j) same = same && entries[j] == entries[i];
    if (same) entries[kept++] = entries[i];
    i = j;
  }
  entries.resize(kept);
  const std::string start = head(key, entries.size());
  const std::uint64_t sum = check(start, entries);

  const std::string why =
      replaceOwnFile(folder, fileFor(folder, key),
                     {start, bytesOf(entries), std::string_view(reinterpret_cast<const char*>(&sum), 8)});
  if (!why.empty()) warnLocalFile(why);
}

}  // namespace replication
