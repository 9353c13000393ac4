#include "db/branches.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scratch_dir.h"

namespace {

std::vector<std::string> names(const std::vector<db::Branch>& branches) {
  std::vector<std::string> out;
  for (const auto& b : branches) out.push_back(b.group + "=" + b.name);
  return out;
}

TEST(Branches, JuazeiroThenTheFilialGroupsInTheirOrder) {
  testing_support::ScratchDir dir("replicador-filiais");
  const std::string included = (dir.path() / "mais.cnf").string();
  std::ofstream(included) << "[filial-crato]\nhost=c\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Juazeiro alone", "[central]\n[juazeiro]\n", {"juazeiro=Juazeiro"}},
      {"no [juazeiro] group: still first", "[filial-petrolina]\n", {"juazeiro=Juazeiro", "filial-petrolina=Petrolina"}},
      {"in the file's order, an empty group too",
       "[filial-petrolina]\nhost=p\n[central]\n[filial-barbalha]\n[juazeiro]\n",
       {"juazeiro=Juazeiro", "filial-petrolina=Petrolina", "filial-barbalha=Barbalha"}},
      {"a group named twice counts once",
       "[filial-crato]\n[central]\n[filial-crato]\n",
       {"juazeiro=Juazeiro", "filial-crato=Crato"}},
      {"from an included file",
       "[filial-exu]\n!include " + included + "\n",
       {"juazeiro=Juazeiro", "filial-exu=Exu", "filial-crato=Crato"}},
      {"accented first letter", "[filial-água-branca]\n", {"juazeiro=Juazeiro", "filial-água-branca=Água-branca"}},
      {"not branches", "[filial-]\n[filial]\n[Filial-x]\n[client]\n", {"juazeiro=Juazeiro"}},
      {"a name taken already, letter case aside",
       "[filial-Juazeiro]\n[filial-crato]\n[filial-Crato]\n",
       {"juazeiro=Juazeiro", "filial-crato=Crato"}},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / "replicador.cnf").string();
    std::ofstream(path) << c.body;
    EXPECT_EQ(names(db::branchesIn(path)), c.want) << c.name;
  }
  EXPECT_EQ(names(db::branchesIn((dir.path() / "ausente.cnf").string())),
            std::vector<std::string>{"juazeiro=Juazeiro"});
  EXPECT_EQ(db::Branch({"filial-crato", "Crato"}).label(), "Filial Crato");
  EXPECT_EQ(db::upper("Filial Água-branca ção"), "FILIAL ÁGUA-BRANCA ÇÃO");
}

}  // namespace
