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

// The key of a branch group that gives its name ("nome=São José do
// Belmonte"): the program's own, never handed to the client library.
inline constexpr std::string_view kNameKey = "nome";

// [juazeiro] first, always (the window's JUAZEIRO box stands without a
// file), then every group whose name starts with "filial-", in the order the
// file (and what it includes) first names them. A group's name is its last
// `nome` line, when it has one that is not blank; else the rest of the group
// name, first letter upper-case ("Juazeiro" for [juazeiro]). A group whose
// name is taken already, as findBranch compares names, is left out, as is
// "filial-" alone. A missing or unreadable file gives Juazeiro alone (opening
// it reports why).
std::vector<Branch> branchesIn(const std::string& settingsPath);

struct OptionFile;

// Refuses (db::Error, naming the file, the line and the nearest valid
// spelling) a group that is none of [central], [juazeiro], [filial-NAME] (a
// NAME of ASCII letters, digits and '-') or the client library's own
// ([client], [client-server], [client-mariadb]); and two branches that
// findBranch could not tell apart (a name or group suffix of one that folds
// to a name or suffix of the other), naming both.
void checkGroups(const OptionFile& f);

// The branch that `name` names: its name, else the rest of its group's name
// after "filial-" ("juazeiro" for [juazeiro]), compared as `folded`; null
// when none is.
const Branch* findBranch(const std::vector<Branch>& branches, std::string_view name);

// Upper-case as the window's boxes and the status line write names: ASCII and
// the accented letters of Latin-1 ("Água-branca" -> "ÁGUA-BRANCA").
std::string upper(std::string text);

// A name as a person typing it may mean it, for comparing names: lower-case
// ASCII, the letters of Latin-1 without their accents in either case ("Ã",
// "ã" -> "a"; "Ç" -> "c"; "ß" -> "ss"), and each run of '-', '_' and spaces
// one '-', none at the ends ("São José_do-Belmonte" -> "sao-jose-do-belmonte").
std::string folded(std::string_view text);

}  // namespace db
