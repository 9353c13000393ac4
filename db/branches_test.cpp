#include "db/branches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/endpoints.h"
#include "db/error.h"
#include "db/settings.h"
#include "testing/scratch_dir.h"
#include "testing/test_servers.h"

namespace {

// Joining group and name lets one comparison cover both fields and the order.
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
      {"a name taken already, accents and separators aside",
       "[filial-são-josé]\n[filial-sao_jose]\n",
       {"juazeiro=Juazeiro", "filial-são-josé=São-josé"}},
      {"nome names it, the last one winning; a blank one does not",
       "[filial-sao-jose-do-belmonte]\nnome=Sao Jose\nnome = \"São José do Belmonte\"\n[filial-exu]\nnome=\n"
       "[juazeiro]\nnome=Juazeiro do Norte\n",
       {"juazeiro=Juazeiro do Norte", "filial-sao-jose-do-belmonte=São José do Belmonte", "filial-exu=Exu"}},
      {"nome of another group, or of [client], names no branch",
       "[client]\nnome=Todas\n[central]\nnome=Centro\n[filial-crato]\n",
       {"juazeiro=Juazeiro", "filial-crato=Crato"}},
      {"a nome taken already: the later group is left out",
       "[filial-crato]\n[filial-barbalha]\nnome=CRATO\n",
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
}

// --branch NAME: the branch's name or its group's suffix, letter case,
// accents and the separators aside; a name before another group's suffix.
TEST(Branches, FoundByNameOrGroupWhateverTheCaseAccentsAndSeparators) {
  const std::vector<db::Branch> branches{{"juazeiro", "Juazeiro do Norte"},
                                         {"filial-sao-jose-do-belmonte", "São José do Belmonte"},
                                         {"filial-agua-branca", "Água-branca"},
                                         {"filial-crato", "Exu"},
                                         {"filial-exu", "Cabrobó"}};
  struct Case {
    const char* asked;
    const char* group;  // null: none
  };
  const Case cases[] = {
      {"São José do Belmonte", "filial-sao-jose-do-belmonte"},
      {"SÃO-JOSÉ-DO-BELMONTE", "filial-sao-jose-do-belmonte"},
      {"sao jose do belmonte", "filial-sao-jose-do-belmonte"},
      {"sao_jose__do  belmonte", "filial-sao-jose-do-belmonte"},
      {" sao-jose-do-belmonte ", "filial-sao-jose-do-belmonte"},
      {"ÁGUA BRANCA", "filial-agua-branca"},
      {"agua-branca", "filial-agua-branca"},
      {"juazeiro", "juazeiro"},
      {"JUAZEIRO DO NORTE", "juazeiro"},
      {"Cabrobo", "filial-exu"},
      {"exu", "filial-crato"},  // the name Exu, not the group [filial-exu]
      {"crato", "filial-crato"},
      {"filial-crato", nullptr},
      {"sao jose", nullptr},
      {"são josé do belmonte x", nullptr},
      {"", nullptr},
      {" - ", nullptr},
  };
  for (const Case& c : cases) {
    const db::Branch* b = db::findBranch(branches, c.asked);
    EXPECT_EQ(b ? b->group : "none", c.group ? c.group : "none") << c.asked;
  }
}

TEST(Branches, UpperAndFoldedKeepEveryLatin1LetterApart) {
  struct Case {
    std::string text, upper, folded;
  };
  const Case cases[] = {
      {"Filial Água-branca ção", "FILIAL ÁGUA-BRANCA ÇÃO", "filial-agua-branca-cao"},
      {"São José do Belmonte", "SÃO JOSÉ DO BELMONTE", "sao-jose-do-belmonte"},
      {"ÀÁÂÃÄÅ àáâãäå", "ÀÁÂÃÄÅ ÀÁÂÃÄÅ", "aaaaaa-aaaaaa"},
      {"ÈÉÊËÌÍÎÏ èéêëìíîï", "ÈÉÊËÌÍÎÏ ÈÉÊËÌÍÎÏ", "eeeeiiii-eeeeiiii"},
      {"ÒÓÔÕÖØÙÚÛÜ òóôõöøùúûü", "ÒÓÔÕÖØÙÚÛÜ ÒÓÔÕÖØÙÚÛÜ", "oooooouuuu-oooooouuuu"},
      {"ÇÑÝ çñýÿ", "ÇÑÝ ÇÑÝÿ", "cny-cnyy"},
      {"Æ æ ß Ð ð Þ þ", "Æ Æ ß Ð Ð Þ Þ", "ae-ae-ss-d-d-th-th"},
      // Not letters, and letters beyond Latin-1: kept as they are.
      {"2×3÷1 €ẞŒ", "2×3÷1 €ẞŒ", "2×3÷1-€ẞŒ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::upper(c.text), c.upper) << c.text;
    EXPECT_EQ(db::folded(c.text), c.folded) << c.text;
  }
}

// A `nome` line is the program's: the settings check refuses one that
// cannot name the branch, and the library never reads it.
TEST(Branches, NameLinesAreCheckedAndKeptFromTheLibrary) {
  testing_support::ScratchDir dir("replicador-nome");
  const std::string path = (dir.path() / "replicador.cnf").string();
  std::ofstream(path) << "[central]\nhost=c\n[filial-exu]\nhost=e\nnome=Exu do Sertão\nport=3307\n";
  const std::string options = db::checkSettings(path, "filial-exu").libraryOptions;
  EXPECT_EQ(options, "[filial-exu]\nhost=e\nport=3307\n");

  struct Case {
    const char* name;
    std::string body;
    std::string group;  // checked
    std::string says;
  };
  const Case cases[] = {
      {"blank", "[filial-exu]\nnome=  \n", "filial-exu",
       "linha 2: grupo [filial-exu]: nome=: falta o nome da filial depois de '='"},
      {"bare", "[juazeiro]\nnome\n", "juazeiro", "linha 2: grupo [juazeiro]: nome: falta o nome da filial"},
      {"control characters", "[filial-exu]\nnome=Exu\\tNovo\n", "filial-exu",
       "grupo [filial-exu]: nome=Exu\\tNovo: o nome da filial tem caracteres de controle"},
      {"in [client], read for every group", "[client]\nnome=Todas\n[filial-exu]\n", "filial-exu",
       "grupo [client]: nome=Todas: nome só vale no grupo da própria filial, [juazeiro] ou [filial-…]"},
      {"in [central]", "[central]\nnome=Centro\n", "central",
       "grupo [central]: nome=Centro: nome só vale no grupo da própria filial"},
  };
  for (const Case& c : cases) {
    std::ofstream(path) << c.body;
    try {
      db::checkSettings(path, c.group);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const db::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// On the real server: Juazeiro named by its group connects, and speaks of
// itself by that name.
TEST(Branches, ANamedBranchConnectsUnderItsName) {
  namespace ts = testing_support;
  const std::string path = ts::settingsCopy("nome.cnf", {{"juazeiro", "nome", "São José do Belmonte"}});
  EXPECT_NO_THROW(db::checkEndpointSettings(path, std::vector<std::string>{"juazeiro"}));
  db::Endpoints e(path);
  EXPECT_EQ(e.Juazeiro.label(), "Filial São José do Belmonte");
  ASSERT_NO_THROW(e.Juazeiro.SetConnected(true));
  EXPECT_EQ(ts::rows(e.Juazeiro, "select database()"), std::vector<std::string>{ts::database()});
  try {
    ts::exec(e.Juazeiro, "select * from tabela_que_nao_existe");
    ADD_FAILURE() << "no error";
  } catch (const db::Error& ex) {
    EXPECT_EQ(std::string(ex.what()).rfind("Filial São José do Belmonte: ", 0), 0u) << ex.what();
  }
}

}  // namespace
