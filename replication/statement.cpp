#include "replication/statement.h"

#include <string>

#include "replication/columns.h"
#include "replication/values.h"

namespace replication {

void PreencherSQLJuazeiro(db::Query& qryProduto, db::Query& qryJuazeiro) {
  // Every line must be in before binding: a marker exists only once its line does.
  bool first = true;
  for (const CopiedColumn& c : kColumns) {
    std::string line = first ? "" : ",";
    line.append(c.name).append("=:").append(c.name);
    qryJuazeiro.SQL.Add(line);
    first = false;
  }
  for (const CopiedColumn& c : kColumns)
    bindValue(qryJuazeiro.ParamByName(c.name), readValue(qryProduto.FieldByName(c.name), c.transfer));
}

bool isPlainNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == frac) return false;
  }
  return i == s.size();
}

}  // namespace replication
