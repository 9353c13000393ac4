#pragma once

// The run's hashes of the central products, kept from one run to the next:
// most of a catalogue is the same tomorrow, and turning every value into the
// form the branch stores costs the run more than reading it. A hash is taken
// from here only for a row whose bytes, as the central server sent them, are
// exactly those it was computed from (by a 64-bit fingerprint), and only
// under the same central and branch columns, conversion settings and
// program; anything else is computed again. Losing the files costs one run's
// hashing, nothing more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace replication {

// Where the kept hashes go ($XDG_DATA_HOME/ReplicadorMarivel or the like),
// and the program's version, which they are kept for; an empty folder, as
// it starts, keeps none. Set once, before any run.
void setHashCacheFolder(std::string folder, std::string version);
std::string hashCacheFolder();
std::string hashCacheVersion();

// A 64-bit fingerprint of a row's bytes.
std::uint64_t rowFingerprint(std::string_view bytes);

// The hashes kept for one set of columns and settings (`key`, compared
// whole), by row fingerprint.
class HashCache {
 public:
  // What the folder holds for `key`; empty when nothing, and when the file
  // is damaged or is not one only this user could have written (see
  // local_files.h: a line on standard error then), which is ignored.
  static HashCache load(const std::string& folder, const std::string& key);

  std::optional<std::uint64_t> find(std::uint64_t fingerprint) const;
  std::size_t size() const { return entries_.size(); }

  // Replaces what the folder holds for `key` with `entries` (fingerprint,
  // hash); a failure leaves the old file, or none, with a line on standard
  // error, and is not an error.
  static void save(const std::string& folder, const std::string& key,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>> entries);

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries_;  // by fingerprint
};

}  // namespace replication
