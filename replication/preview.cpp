#include "replication/preview.h"

#include <charconv>
#include <map>
#include <optional>

#include "db/printable.h"
#include "replication/batches.h"
#include "replication/branch_table.h"
#include "replication/columns.h"
#include "replication/row_hash.h"
#include "replication/statement.h"
#include "replication/stored_form.h"
#include "replication/survey.h"

namespace replication {
namespace {

constexpr std::size_t kKeysPerQuery = 500;

// A central value as the branch would give it back, or as it travels when
// that cannot be told.
std::string newText(const db::Column& declared, const Value& v) {
  if (std::optional<std::string> t = storedText(declared, v)) return db::printable(*t);
  if (const double* d = std::get_if<double>(&v)) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, *d);
    return std::string(text, r.ptr);
  }
  if (const std::string* s = std::get_if<std::string>(&v)) return db::printable(*s);
  return std::to_string(std::get<DateTime>(v).value);
}

using BranchRows = std::map<std::int64_t, std::vector<std::optional<std::string>>>;

// The branch rows of `keys`, each column as the comparison reads it.
BranchRows branchRows(db::Connection& branch, const std::vector<db::Column>& declared,
                      const std::vector<std::int64_t>& keys) {
  std::string columns;
  for (int i = 0; i < kColumnCount; ++i)
    columns += readExpression(declared[static_cast<std::size_t>(i)], kColumns[static_cast<std::size_t>(i)].name) + ",";
  BranchRows out;
  for (std::size_t at = 0; at < keys.size(); at += kKeysPerQuery) {
    std::string in;
    for (std::size_t i = at; i < keys.size() && i < at + kKeysPerQuery; ++i)
      in += (in.empty() ? "" : ",") + std::to_string(keys[i]);
    db::Query q(branch);
    q.SQL.setText("select " + columns + "codprod from cadprod where codprod in (" + in + ")");
    q.Open();
    for (; !q.Eof(); q.Next()) {
      const std::int64_t key = std::stoll(std::string(q.Fields(kColumnCount).raw()));
      if (out.count(key)) continue;  // a repeated key: the first row
      auto& row = out[key];
      for (int i = 0; i < kColumnCount; ++i) {
        const db::Field f = q.Fields(i);
        row.push_back(f.IsNull() ? std::nullopt : std::optional<std::string>(std::string(f.raw())));
      }
    }
  }
  return out;
}

// "pcompra 10.2500 → 11.0000; descricao a → b": the columns the write changes.
std::string differences(const std::vector<db::Column>& declared, const std::vector<std::optional<std::string>>& row,
                        const Product& p) {
  std::string out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kColumnCount); ++i) {
    const Value& v = p.values[i];
    if (holdsAlready(declared[i], row[i], v)) continue;
    out += (out.empty() ? "" : "; ") + std::string(kColumns[i].name) + " " +
           (row[i] ? db::printable(*row[i]) : std::string("NULL")) + " → " + newText(declared[i], v);
  }
  return out.empty() ? "o valor gravado não pode ser previsto; será reescrito" : out;
}

}  // namespace

BranchPreview previewBranch(db::Endpoints& b, std::size_t limit) {
  BranchPreview out;
  db::Query& P = b.qryProduto;
  const int total = P.RecordCount();
  if (total == 0) return out;
  const BranchTable table = readBranchTable(b.Juazeiro);
  const std::vector<db::Column>& declared = table.declared;
  CentralReader reader;
  const bool batchable = !declared.empty() && batchableKey(declared.back()) && reader.prepare(P, table);
  P.SetRecNo(1);
  Survey survey;
  if (batchable) {
    survey = surveyBranch(P, reader, b.Juazeiro, declared, SurveyOptions{table.maxPacket});
  } else {
    survey.need.assign(static_cast<std::size_t>(total), Need::Alone);
  }

  // The products in central order, what each needs; those alone are looked
  // up as the per-product run does (it rewrites whatever it finds), by the
  // key as it writes it.
  struct Entry {
    int recNo;
    std::optional<std::int64_t> key;  // for the batched run's products
    std::string literal;              // the key as the run writes it; empty: refused
    Need need;
  };
  std::vector<Entry> entries;
  std::vector<std::size_t> lookUp;  // entries alone, with a key
  for (P.SetRecNo(1); !P.Eof(); P.Next()) {
    const Need need = survey.at(P.RecNo());
    if (need == Need::Nothing) {
      ++out.unchanged;
      continue;
    }
    Entry e{P.RecNo(), batchable ? reader.key(P) : std::nullopt, {}, need};
    const db::Field k = P.FieldByName("codprod");
    if (const std::string text = k.IsNull() ? std::string() : k.AsString();
        isPlainNumber(text) && keyRefusal(text, table).empty())
      e.literal = text;
    if (need == Need::Alone && !e.literal.empty()) lookUp.push_back(entries.size());
    entries.push_back(std::move(e));
  }
  // One question a key, as the run's existence check asks it.
  for (std::size_t at = 0; at < lookUp.size(); at += kKeysPerQuery) {
    std::string sql;
    for (std::size_t i = at; i < lookUp.size() && i < at + kKeysPerQuery; ++i)
      sql += (sql.empty() ? "" : " union all ") + std::string("select ") + std::to_string(i) +
             " from dual where exists (select 1 from cadprod where codprod =" + entries[lookUp[i]].literal + ")";
    db::Query q(b.Juazeiro);
    q.SQL.setText(sql);
    q.Open();
    for (; !q.Eof(); q.Next()) entries[lookUp[std::stoul(std::string(q.Fields(0).raw()))]].need = Need::Update;
  }

  // Lines up to the limit; the updates' branch rows fetched for those only.
  std::vector<std::int64_t> shownUpdates;
  std::size_t shown = 0;
  for (Entry& e : entries) {
    if (e.need == Need::Alone && !e.literal.empty()) e.need = Need::Insert;
    if (e.need == Need::Insert)
      ++out.inserts;
    else if (e.need == Need::Update)
      ++out.updates;
    if (limit && shown >= limit) {
      ++out.more;
      continue;
    }
    ++shown;
    if (e.need == Need::Update && batchable && e.key) shownUpdates.push_back(*e.key);
  }
  const BranchRows rows = batchable ? branchRows(b.Juazeiro, declared, shownUpdates) : BranchRows{};

  shown = 0;
  for (const Entry& e : entries) {
    if (limit && shown >= limit) break;
    ++shown;
    P.SetRecNo(e.recNo);
    if (e.literal.empty()) {
      out.lines.push_back("linha " + std::to_string(e.recNo) + ": codprod '" +
                          db::printable(P.FieldByName("codprod").raw()) + "' seria recusado");
      continue;
    }
    const std::string name = "codprod=" + e.literal;
    if (e.need == Need::Insert) {
      out.lines.push_back("inserir " + name);
      continue;
    }
    std::string line = "atualizar " + name;
    const auto row = e.key ? rows.find(*e.key) : rows.end();
    const std::optional<Product> p = batchable && e.key ? reader.product(P) : std::nullopt;
    if (row != rows.end() && p) line += ": " + differences(declared, row->second, *p);
    out.lines.push_back(line);
  }
  P.SetRecNo(1);
  return out;
}

}  // namespace replication
