#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace db {

// A branch the settings file configures: its group and its name.
struct Branch {
  std::string group;                                      // "juazeiro", "filial-petrolina"
  std::string name;                                       // "Juazeiro", "Petrolina"
  std::string label() const { return "Filial " + name; }  // in messages
};

// [juazeiro] first, always (the window's JUAZEIRO box stands without a
// file), then every group whose name starts with "filial-", in the order the
// file (and what it includes) first names them: the rest of the group name,
// first letter upper-case, is the branch's name. A group whose name is taken
// already, letter case aside, is left out, as is "filial-" alone. A missing
// or unreadable file gives Juazeiro alone (opening it reports why).
std::vector<Branch> branchesIn(const std::string& settingsPath);

// The branch named `name`, letter case aside ("juazeiro" for the first);
// null when none is.
const Branch* findBranch(const std::vector<Branch>& branches, std::string_view name);

// Upper-case as the window's boxes and the status line write names: ASCII and
// the accented letters of Latin-1 ("Água-branca" -> "ÁGUA-BRANCA").
std::string upper(std::string text);

}  // namespace db
