#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace db {

// A MySQL option file as MariaDB Connector/C reads it: `[group]` lines,
// `key[=value]` lines, `!include FILE` and `!includedir DIR` (each readable
// *.cnf in DIR), followed recursively.
struct OptionFile {
  struct Entry {
    std::string file;  // the file it is written in
    int line = 0;
    std::string group;  // empty for a line before any group
    std::string key;    // '_' read as '-', as the library matches keys
    std::optional<std::string> value;  // unquoted and unescaped; none for a bare key
  };
  std::vector<std::string> files;   // every file read, the given one first
  std::set<std::string> groups;     // every group name seen, exactly as written
  std::vector<std::string> groupOrder;  // the same, each once, in reading order
  std::vector<Entry> entries;       // in reading order: a later one wins
  // What keeps the file from being read as written, in Portuguese and
  // printable: a missing, unreadable or looping file, a malformed line.
  std::vector<std::string> problems;
};

// Reads `path` and what it includes. Never throws for the file's content or
// absence: what goes wrong lands in `problems`.
OptionFile readOptionFile(const std::string& path);

// An in-memory copy of `path` and of every file it includes, for the library
// to read instead of the file itself: the `blanked` lines (file as
// readOptionFile names it, line) are left empty, every other byte is kept and
// includes point at the copies. Nothing is written to disk. Throws db::Error
// when a copy cannot be made (and on systems without anonymous files).
class OptionFileCopy {
 public:
  OptionFileCopy(const std::string& path, const std::set<std::pair<std::string, int>>& blanked);
  ~OptionFileCopy();
  OptionFileCopy(const OptionFileCopy&) = delete;
  OptionFileCopy& operator=(const OptionFileCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  int copy(const std::string& file, const std::set<std::pair<std::string, int>>& blanked, int depth);
  std::vector<int> fds_;
  std::string path_;
};

// The groups that Connector/C applies for a connection's `group`.
std::vector<std::string> groupsReadFor(const std::string& group);

}  // namespace db
