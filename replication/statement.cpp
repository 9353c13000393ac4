#include "replication/statement.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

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

std::vector<std::string> valueWarnings(db::Connection& branch) {
  const unsigned count = branch.warningCount();
  if (count == 0) return {};
  const std::vector<std::string> all = branch.warnings();
  std::vector<std::string> about;
  for (const std::string& w : all) {
    if (w.rfind("Note ", 0) == 0) continue;
    if (w.find("column") != std::string::npos || w.find("Column") != std::string::npos) about.push_back(w);
  }
  if (all.size() < count)
    about.push_back("mais " + std::to_string(count - all.size()) + " avisos além dos que o servidor guarda");
  return about;
}

std::int64_t sessionBytes(db::Connection& c) {
  try {
    if (!c.Connected()) return -1;
    // The socket's own count costs no round trip; the server's, one.
    if (const std::int64_t wire = c.wireBytes(); wire >= 0) return wire;
    db::Query q(c);
    q.SQL.setText(
        "select sum(variable_value) from information_schema.session_status "
        "where variable_name in ('BYTES_RECEIVED', 'BYTES_SENT')");
    q.Open();
    if (q.Eof()) return -1;
    return std::strtoll(std::string(q.Fields(0).raw()).c_str(), nullptr, 10);
  } catch (const db::Error&) {
    return -1;
  }
}

}  // namespace replication
