#pragma once

// The program's own files on this machine (the run history, the kept
// hashes) and their folder, opened so that nothing planted there can steer
// them: folders 0700 and files 0600 of this user only, never through a
// symbolic link, never blocking on a pipe or a device. On Windows "of this
// user only" is the access list: the owner, SYSTEM and the Administrators.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace replication {

// A file of this user's, open; closed with the object.
class OwnFile {
 public:
  enum class Use { Read, Append };

  // Opens `path` to read it, or to append to it (made 0600 when missing; an
  // existing one readable by others is brought to 0600). Never follows a
  // symbolic link and never waits on a pipe or a device. Not open, and
  // why() says so in Portuguese naming the path, when it is not a regular
  // file owned by this user; to read, also when group or others may touch it.
  OwnFile(const std::string& path, Use use);
  ~OwnFile();
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;

  bool open() const { return handle_ != -1; }
  std::uint64_t size() const;
  // Reads exactly `n` bytes at the current place; false when fewer are there.
  bool read(char* to, std::size_t n) const;
  // Appends `bytes` whole; why not, or an empty text.
  std::string append(std::string_view bytes) const;
  // Empty when open; also when the file is simply missing (to read).
  const std::string& why() const { return why_; }
  bool missing() const { return missing_; }

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
  bool missing_ = false;
  std::string why_;
};

// Makes `folder` (and any missing folder above it) 0700 when missing; an
// existing one must be a folder of this user's, not a symbolic link, and
// loses any access by group and others. Returns why it cannot be used, in
// Portuguese naming it, or an empty text.
std::string ownFolder(const std::string& folder);

// The same checks without making anything: empty when `folder` is missing too.
std::string checkOwnFolder(const std::string& folder);

// Writes `parts`, one after another, to `path` in `folder` (made as
// ownFolder makes it), whole or not at all: into a new file of its own
// (0600) beside it, then renamed over it, so that a reader sees the old file
// or the new one. Why not, or an empty text.
std::string replaceOwnFile(const std::string& folder, const std::string& path,
                           const std::vector<std::string_view>& parts);

// "arquivo local PATH: WHY", the form of every text above.
std::string named(const std::string& path, const std::string& why);

// One line on standard error about a local file left aside; the run goes on.
void warnLocalFile(const std::string& why);

}  // namespace replication
