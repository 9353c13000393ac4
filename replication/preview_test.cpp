// The preview against the run it foretells: on branch tables whose codprod
// is batched (an integer) and on those written product by product (YEAR,
// text, decimals), the counts and the keys it shows are what the run then
// does.

#include "replication/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "replication/run_fixture.h"

namespace replication {
namespace {

using testing_support::exec;
using testing_support::rows;

class Preview : public RunFixture {
 protected:
  BranchPreview preview() {
    Origem.SetConnected(true);
    Juazeiro.SetConnected(true);
    qryProduto.Close();
    qryProduto.Open();
    return previewBranch(endpoints, 0);
  }
};

TEST_F(Preview, ForetellsTheRunWhateverTheBranchKey) {
  struct Case {
    const char* key;       // the branch's codprod
    const char* central;   // central keys
    const char* branch;    // a branch key already there, as an SQL literal
    int inserts, updates;  // what the run does
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"INT", "7, 8", "7", 1, 1, {"atualizar codprod=7", "inserir codprod=8"}},
      // YEAR is written product by product, as a number it reads its own way.
      {"YEAR", "2024, 2025", "'2024'", 1, 1, {"atualizar codprod=2024", "inserir codprod=2025"}},
      // A text key compared with the number the run writes: '1e1' is 10.
      {"VARCHAR(10)", "10, 11", "'1e1'", 1, 1, {"atualizar codprod=10", "inserir codprod=11"}},
      {"DECIMAL(6,1)", "5, 6", "5.0", 1, 1, {"atualizar codprod=5", "inserir codprod=6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    testing_support::recreateCadprod();
    exec("juazeiro", std::string("alter table cadprod modify codprod ") + c.key);
    std::string values;
    for (const std::string& key : {std::string(c.central).substr(0, std::string(c.central).find(',')),
                                   std::string(c.central).substr(std::string(c.central).find(',') + 2)})
      values += (values.empty() ? "(" : ",(") + key + ", 'x')";
    exec("central", "insert into cadprod (codprod, descricao) values " + values);
    exec("juazeiro", std::string("insert into cadprod (codprod, descricao) values (") + c.branch + ", 'velho')");
    const BranchPreview p = preview();
    EXPECT_EQ(p.inserts, c.inserts);
    EXPECT_EQ(p.updates, c.updates);
    std::vector<std::string> lines = p.lines;
    for (std::string& l : lines) l = l.substr(0, l.find(':'));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.lines);

    FakeWindow w;
    ASSERT_EQ(btnAtualizarClick(endpoints, w), Outcome::Done) << w.status();
    ASSERT_EQ(w.summaries.size(), 1u);
    EXPECT_EQ(w.summaries[0].inserted, c.inserts);
    EXPECT_EQ(w.summaries[0].updated, c.updates);
    EXPECT_EQ(rows("juazeiro", "select count(*) from cadprod"), std::vector<std::string>{"2"});
  }
}

}  // namespace
}  // namespace replication
