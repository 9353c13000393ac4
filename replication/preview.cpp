#include "replication/preview.h"

#include <charconv>
#include <map>
#include <optional>

#include "db/printable.h"
#include "db/value_text.h"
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

// Text and dates are shown quoted, as SQL writes them; numbers bare.
bool quotedColumn(const db::Column& c) { return (c.isText() && c.charsetnr != 63) || c.isTemporal(); }
bool binaryColumn(const db::Column& c) { return c.isText() && c.charsetnr == 63; }

// 'D''ÁGUA': a quote inside doubled, so that where the value ends is plain.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return db::printable(out + "'");
}

// Bytes as 0x and their hex, as SQL writes them; `hex` when they are in hex already.
std::string bytes(std::string_view raw, bool hex = false) {
  if (hex) return "0x" + db::printable(raw);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (unsigned char b : raw) out.append({kHex[b >> 4], kHex[b & 15]});
  return out;
}

// A branch value as the comparison read it (readExpression).
std::string oldText(const db::Column& declared, const std::optional<std::string>& held) {
  if (!held) return "NULL";
  if (binaryColumn(declared)) return bytes(*held);
  return quotedColumn(declared) ? quoted(*held) : db::printable(*held);
}

// A central value as the branch would give it back, or as it travels when
// that cannot be told.
std::string newText(const db::Column& declared, const Value& v) {
  if (std::optional<std::string> t = storedText(declared, v)) {
    if (binaryColumn(declared)) return bytes(*t, true);  // storedText gives a binary column's hex
    return quotedColumn(declared) ? quoted(*t) : db::printable(*t);
  }
  if (const double* d = std::get_if<double>(&v)) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, *d);
    const std::string number(text, r.ptr);
    return quotedColumn(declared) ? quoted(number) : number;
  }
  if (const std::string* s = std::get_if<std::string>(&v)) {
    if (binaryColumn(declared)) return bytes(*s);
    return quotedColumn(declared) || !isPlainNumber(*s) ? quoted(*s) : db::printable(*s);
  }
  // A TIMESTAMP, or a date the column may not keep as it is: as it travels.
  return quoted(db::formatDateTime(db::decodeDateTime(std::get<DateTime>(v).value)));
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

// "pcompra 10.2500 → 11.0000; descricao 'a' → 'b'": the columns the write changes.
std::string differences(const std::vector<db::Column>& declared, const std::vector<std::optional<std::string>>& row,
                        const Product& p) {
  std::string out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kColumnCount); ++i) {
    const Value& v = p.values[i];
    if (holdsAlready(declared[i], row[i], v)) continue;
    out += (out.empty() ? "" : "; ") + std::string(kColumns[i].name) + " " + oldText(declared[i], row[i]) + " → " +
           newText(declared[i], v);
  }
  return out.empty() ? "o valor gravado não pode ser previsto; será reescrito" : out;
}

// A product the run would write, in central order, and what it needs.
struct Foretelling {
  int recNo;
  std::optional<std::int64_t> key;  // for the batched run's products
  std::string literal;              // the key as the run writes it; empty: refused
  Need need;
};

// What the survey found, the unchanged counted apart; those alone are
// looked up as the per-product run does (it rewrites whatever it finds), by
// the key as it writes it.
std::vector<Foretelling> entriesOf(db::Query& P, CentralReader* reader, const Survey& survey, const BranchTable& table,
                                   BranchPreview& out) {
  std::vector<Foretelling> entries;
  for (P.SetRecNo(1); !P.Eof(); P.Next()) {
    const Need need = survey.at(P.RecNo());
    if (need == Need::Nothing) {
      ++out.unchanged;
      continue;
    }
    Foretelling e{P.RecNo(), reader ? reader->key(P) : std::nullopt, {}, need};
    const db::Field k = P.FieldByName("codprod");
    if (const std::string text = k.IsNull() ? std::string() : k.AsString();
        isPlainNumber(text) && keyRefusal(text, table).empty())
      e.literal = text;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Those alone become updates or inserts, by one question a key as the
// run's existence check asks it.
void lookUpAlone(db::Connection& branch, std::vector<Foretelling>& entries) {
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].need == Need::Alone && !entries[i].literal.empty()) alone.push_back(i);
  for (std::size_t at = 0; at < alone.size(); at += kKeysPerQuery) {
    std::string sql;
    for (std::size_t i = at; i < alone.size() && i < at + kKeysPerQuery; ++i)
      sql += (sql.empty() ? "" : " union all ") + std::string("select ") + std::to_string(i) +
             " from dual where exists (select 1 from cadprod where codprod =" + entries[alone[i]].literal + ")";
    db::Query q(branch);
    q.SQL.setText(sql);
    q.Open();
    for (; !q.Eof(); q.Next()) entries[alone[std::stoul(std::string(q.Fields(0).raw()))]].need = Need::Update;
  }
  for (Foretelling& e : entries)
    if (e.need == Need::Alone && !e.literal.empty()) e.need = Need::Insert;
}

// Counts them all; the keys of the updates within the limit, whose branch
// rows the lines show.
std::vector<std::int64_t> countAll(const std::vector<Foretelling>& entries, std::size_t limit, BranchPreview& out) {
  std::vector<std::int64_t> shownUpdates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Foretelling& e = entries[i];
    if (e.need == Need::Insert)
      ++out.inserts;
    else if (e.need == Need::Update)
      ++out.updates;
    if (limit && i >= limit)
      ++out.more;
    else if (e.need == Need::Update && e.key)
      shownUpdates.push_back(*e.key);
  }
  return shownUpdates;
}

std::string line(db::Query& P, const Foretelling& e, CentralReader* reader, const std::vector<db::Column>& declared,
                 const BranchRows& rows) {
  P.SetRecNo(e.recNo);
  if (e.literal.empty())
    return "linha " + std::to_string(e.recNo) + ": codprod '" + db::printable(P.FieldByName("codprod").raw()) +
           "' seria recusado";
  const std::string name = "codprod=" + e.literal;
  if (e.need == Need::Insert) return "inserir " + name;
  std::string text = "atualizar " + name;
  const auto row = e.key ? rows.find(*e.key) : rows.end();
  const std::optional<Product> p = reader && e.key ? reader->product(P) : std::nullopt;
  if (row != rows.end() && p) text += ": " + differences(declared, row->second, *p);
  return text;
}

}  // namespace

BranchPreview previewBranch(db::Endpoints& b, const BranchTable& table, const BranchPlan& plan, std::size_t limit) {
  BranchPreview out;
  db::Query& P = b.qryProduto;
  const int total = P.RecordCount();
  if (total == 0) return out;
  const std::vector<db::Column>& declared = table.declared;
  CentralReader central;
  CentralReader* reader = plan.batched && central.prepare(P, table) ? &central : nullptr;
  P.SetRecNo(1);
  Survey survey;
  if (reader)
    survey = surveyBranch(P, *reader, b.Juazeiro, declared,
                          SurveyOptions{table.maxPacket});
  else
    survey.need.assign(static_cast<std::size_t>(total), Need::Alone);

  std::vector<Foretelling> entries = entriesOf(P, reader, survey, table, out);
  lookUpAlone(b.Juazeiro, entries);
  const std::vector<std::int64_t> shownUpdates = countAll(entries, limit, out);
  const BranchRows rows = reader ? branchRows(b.Juazeiro, declared, shownUpdates) : BranchRows{};
  for (std::size_t i = 0; i < entries.size() && (!limit || i < limit); ++i)
    out.lines.push_back(line(P, entries[i], reader, declared, rows));
  P.SetRecNo(1);
  return out;
}

BranchPreview previewBranch(db::Endpoints& b, std::size_t limit) {
  const BranchTable table = readBranchTable(b.Juazeiro);
  return previewBranch(b, table, planBranch(Algorithm::Batched, table, b.Juazeiro, false), limit);
}

}  // namespace replication
