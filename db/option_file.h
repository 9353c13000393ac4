#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace db {

// A MySQL option file as MariaDB Connector/C reads it: `[group]` lines,
// `key[=value]` lines, `!include FILE` and `!includedir DIR` (each readable
// *.cnf in DIR), followed recursively.
struct OptionFile {
  struct Entry {
    std::string file;  // the file it is written in
    int line = 0;
    std::string group;                 // empty for a line before any group
    std::string key;                   // '_' read as '-', as the library matches keys
    std::optional<std::string> value;  // unquoted and unescaped; none for a bare key
    std::string text;                  // the line as written, spaces around it trimmed
  };
  std::vector<std::string> files;       // every file read, the given one first
  std::set<std::string> groups;         // every group name seen, exactly as written
  std::vector<std::string> groupOrder;  // the same, each once, in reading order
  // Where each of groupOrder is first written: file (as read) and line.
  std::vector<std::pair<std::string, int>> groupPlace;
  std::vector<Entry> entries;           // in reading order: a later one wins
  // What keeps the file from being read as written, in Portuguese and
  // printable: a missing, unreadable or looping file, a malformed line.
  std::vector<std::string> problems;
};

// Reads `path` and what it includes. Never throws for the file's content or
// absence: what goes wrong lands in `problems`.
OptionFile readOptionFile(const std::string& path);

// What the library reads for a connection from `group`: exactly the entries
// of `f` in the groups it applies (groupsReadFor), in reading order, less
// the `dropped` lines (file as readOptionFile names it, line), as one group
// of one file without includes. So what was checked is what connects: the
// library's own reading of includes is never involved.
std::string optionsFor(const OptionFile& f, const std::string& group,
                       const std::set<std::pair<std::string, int>>& dropped = {});

// `text` as a file for the library to read that no other user can read: in
// memory on Linux, a private file on Windows (gone with the object). Throws
// db::Error when it cannot be made.
class OptionText {
 public:
  explicit OptionText(const std::string& text);
  const std::string& path() const { return file_.path(); }

 private:
  platform::PrivateTextFile file_;
};

// The groups that Connector/C applies for a connection's `group`.
std::vector<std::string> groupsReadFor(const std::string& group);

}  // namespace db
