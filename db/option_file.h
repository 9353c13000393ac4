#pragma once

#include <optional>
#include <set>
#include <string>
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
  std::vector<Entry> entries;       // in reading order: a later one wins
  // What keeps the file from being read as written, in Portuguese and
  // printable: a missing, unreadable or looping file, a malformed line.
  std::vector<std::string> problems;
};

// Reads `path` and what it includes. Never throws for the file's content or
// absence: what goes wrong lands in `problems`.
OptionFile readOptionFile(const std::string& path);

// The groups that Connector/C applies for a connection's `group`.
std::vector<std::string> groupsReadFor(const std::string& group);

}  // namespace db
