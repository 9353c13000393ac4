// Fills cadprod with the sample catalogue, column by column from information_schema.

#include "sample/seed.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/query.h"
#include "sample/cadprod_schema.h"

namespace sample {
namespace {

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t nameHash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char ch : name) {
    h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(ch)));
    h *= 1099511628211ULL;
  }
  return h;
}

// A stream of numbers for one (seed, product, column): a column's values do not
// depend on which other columns the table has or on their order.
class Rng {
 public:
  Rng(std::uint64_t seed, std::int64_t i, std::uint64_t salt)
      : state_(mix(seed * 0x9E3779B97F4A7C15ULL ^ mix(static_cast<std::uint64_t>(i) + salt))) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    return mix(state_);
  }
  std::int64_t range(std::int64_t lo, std::int64_t hi) {  // inclusive
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[next() % N];
  }

 private:
  std::uint64_t state_;
};

struct ColumnInfo {
  std::string name;
  std::string lower;
  std::string type;  // information_schema data_type
  int precision = 0;
  int scale = 0;
  int maxLength = 0;
  bool nullable = true;
  std::uint64_t salt = 0;
};

std::string lowerOf(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Hex literals need no quoting rules and survive any sql_mode.
std::string textLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (text.empty()) return "''";
  std::string out = "X'";
  out.reserve(text.size() * 2 + 3);
  for (unsigned char ch : text) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  out += '\'';
  return out;
}

// Cuts UTF-8 text to at most `chars` characters.
std::string fit(std::string text, int chars) {
  if (chars <= 0) return text;
  int count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == chars) {
      text.resize(i);
      break;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A number with `decimals` fractional digits from integer units.
std::string decimalLiteral(std::int64_t units, int decimals) {
  std::string digits = std::to_string(units < 0 ? -units : units);
  const std::string sign = units < 0 ? "-" : "";
  if (decimals <= 0) return sign + digits;
  if (static_cast<int>(digits.size()) <= decimals)
    digits = std::string(static_cast<std::size_t>(decimals) + 1 - digits.size(), '0') + digits;
  const std::size_t point = digits.size() - static_cast<std::size_t>(decimals);
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

constexpr std::array<std::string_view, 28> kTipos = {
    "Shampoo",         "Condicionador",       "Máscara Capilar",    "Creme para Pentear",   "Leave-in",
    "Óleo Capilar",    "Esmalte Cremoso",     "Esmalte Cintilante", "Tintura Coloração",    "Batom Matte",
    "Base Líquida",    "Pó Compacto",         "Sabonete Líquido",   "Hidratante Corporal",  "Desodorante Aerosol",
    "Perfume Colônia", "Gel Fixador",         "Pomada Modeladora",  "Removedor de Esmalte", "Escova Térmica",
    "Pente Anatômico", "Tesoura Fio Navalha", "Lixa de Unha",       "Algodão Hidrófilo",    "Protetor Solar FPS 50",
    "Loção Pós-Barba", "Kit Manicure",        "Água Micelar"};
constexpr std::array<std::string_view, 27> kAtributos = {
    "Hidratação Intensa", "Reparação",        "Nutrição Profunda",
    "Óleo de Argan",      "Cachos Definidos", "Liso Perfeito",
    "Antiqueda",          "Anticaspa",        "Vermelho Paixão",
    "Rosé Clássico",      "Nude Aveludado",   "Lavanda & Alecrim",
    "Karité d'Oliva",     "Maçã Verde",       "Coco e Baunilha",
    "Extra Forte",        "Pós-Química",      "Cabelos Loiros",
    "Matizador Violeta",  "Sem Sal",          "Açaí & Pitaya",
    "Camomila",           "Proteção Térmica", "Efeito Gel",
    "Classic®",           "7.0 Louro Médio",  "6.1 Louro Escuro Acinzentado"};
constexpr std::array<std::string_view, 8> kMarcas = {"Marivel",     "Bela Flor", "Naturalle", "Cor & Brilho",
                                                     "Dona Ângela", "São Jorge", "Salon Pró", "Jequitibá"};
constexpr std::array<std::string_view, 15> kTamanhos = {"300ml", "250ml", "500ml", "1L",   "8ml",
                                                        "9ml",   "120g",  "200g",  "500g", "1kg",
                                                        "60ml",  "100ml", "4,5\"", "un",   "c/ 12"};
constexpr std::array<std::string_view, 7> kUnidades = {"UN", "UN", "UN", "CX", "KG", "FR", "PC"};
constexpr std::array<std::string_view, 6> kCfop = {"5.102", "5.102", "5.405", "6.102", "1.102", "5.403"};
constexpr std::array<std::string_view, 7> kNcm = {"3304.99.90", "3305.10.00", "3305.90.00", "3304.10.00",
                                                  "3401.11.90", "9603.29.00", "3303.00.20"};
constexpr std::array<std::string_view, 6> kCest = {"20.001.00", "20.038.00", "20.040.00",
                                                   "20.064.00", "20.033.00", "20.025.00"};
constexpr std::array<std::string_view, 5> kCst = {"000", "060", "060", "040", "010"};
constexpr std::array<std::string_view, 4> kCstIpi = {"50", "99", "53", "52"};
constexpr std::array<std::string_view, 5> kCstPis = {"01", "04", "49", "06", "01"};
constexpr std::array<std::string_view, 6> kTributEcf = {"T18", "T12", "F1", "I1", "N1", "T17"};
constexpr std::array<std::string_view, 4> kGenero = {"33", "34", "96", "39"};

std::string descricao(Rng& r) {
  std::string d(r.pick(kTipos));
  d += ' ';
  d += r.pick(kAtributos);
  if (r.chance(0.6)) {
    d += ' ';
    d += r.pick(kMarcas);
  }
  d += ' ';
  d += r.pick(kTamanhos);
  return d;
}

bool isRate(const std::string& lower) {
  return lower.rfind("per", 0) == 0 || lower.rfind("markup", 0) == 0 || lower == "lucrozero";
}

bool isPrice(const std::string& lower) {
  return lower == "pcompra" || lower == "pcusto" || lower == "punit" || lower == "vlmenorpreco" ||
         lower == "prconcorrente";
}

std::string dateTime(Rng& r) {
  const int year = static_cast<int>(r.range(2005, 2024));
  const int month = static_cast<int>(r.range(1, 12));
  const int day = static_cast<int>(r.range(1, 28));
  char buf[32];
  std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d'", year, month, day, static_cast<int>(r.range(7, 19)),
                static_cast<int>(r.range(0, 59)), static_cast<int>(r.range(0, 59)));
  return buf;
}

// A number with 2 to `scale` decimals in [lo, hi) whole units.
std::string decimal(Rng& r, double lo, double hi, int scale, double factor = 1.0) {
  const int decimals = scale <= 2 ? scale : static_cast<int>(r.range(2, scale));
  const double step = std::pow(10.0, decimals);
  auto units = static_cast<std::int64_t>(
      std::llround((lo + (hi - lo) * static_cast<double>(r.next() >> 11) * 0x1.0p-53) * step * factor));
  return decimalLiteral(units, decimals);
}

std::string text(std::string_view s) { return textLiteral(s); }

// The value of one column of product i as an SQL literal; nullopt for NULL.
std::optional<std::string> value(const ColumnInfo& col, std::uint64_t seed, std::int64_t i, std::int64_t key,
                                 bool perturb) {
  const std::string& n = col.lower;
  if (n == "codprod") return std::to_string(key);
  Rng r(seed, i, col.salt);
  if (col.nullable && r.chance(0.05)) return std::nullopt;

  if (n == "descricao") return text(fit(descricao(r), col.maxLength));
  if (n == "und") return text(r.pick(kUnidades));
  if (n == "ean13") return text("789" + std::to_string(r.range(1000000000LL, 9999999999LL)));
  if (n == "referencia") {
    char buf[32];
    std::snprintf(buf, sizeof buf, "REF-%05d/%c", static_cast<int>(r.range(1, 99999)),
                  static_cast<char>('A' + r.range(0, 5)));
    return text(fit(buf, col.maxLength));
  }
  if (n == "codgrupo") return text(fit(std::to_string(r.range(100, 999)), col.maxLength));
  if (n == "codsubsecao") {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d.%02d", static_cast<int>(r.range(1, 99)), static_cast<int>(r.range(1, 20)));
    return text(fit(buf, col.maxLength));
  }
  if (n == "codfabricante") return text(fit("FAB-" + std::to_string(r.range(100, 99999)), col.maxLength));
  if (n.rfind("cfop", 0) == 0) return text(r.pick(kCfop));
  if (n == "nomenclaturamercosul") return text(r.pick(kNcm));
  if (n == "cest") return text(r.pick(kCest));
  if (n == "cst") return text(r.pick(kCst));
  if (n == "cstipisai") return text(r.pick(kCstIpi));
  if (n == "cstpissai" || n == "cstcofinssai") return text(r.pick(kCstPis));
  if (n == "tributecf") return text(r.pick(kTributEcf));
  if (n == "codgenero") return text(r.pick(kGenero));
  if (n == "peso") return decimal(r, 0.010, 5.0, col.scale);
  if (n == "cubagem") return decimal(r, 0.0001, 0.5, col.scale);

  const std::string& t = col.type;
  if (t == "datetime" || t == "timestamp" || t == "date") {
    if (r.chance(0.002)) return "'0000-00-00 00:00:00'";
    return dateTime(r);
  }
  if (t == "decimal" || t == "double" || t == "float") {
    // FLOAT keeps 6 significant digits exactly, so its values have no more
    // (rates below 100 with 4 decimals, prices below 1,000 with 3).
    const int scale = t == "decimal" ? col.scale : t == "float" && !isRate(n) ? 3 : 4;
    const double factor = perturb && isPrice(n) ? 1.1 : 1.0;
    if (isRate(n)) return decimal(r, 0.0, 40.0, scale, factor);
    return decimal(r, 0.5, 500.0, scale, factor);
  }
  if (t == "int" || t == "bigint" || t == "smallint" || t == "mediumint") {
    if (n == "codsecao") return std::to_string(r.range(1, 999));
    if (n == "codfornec") return std::to_string(r.range(1, 3000));
    return std::to_string(r.range(1, 500));
  }
  if (t == "tinyint") return std::to_string(r.range(0, 1));
  if (t == "char" || t == "varchar" || t == "text") {
    if (col.maxLength == 1) return text(r.chance(0.25) ? "S" : "N");
    return text(fit(std::to_string(r.range(1, 99999)), col.maxLength));
  }
  return std::nullopt;
}

std::vector<ColumnInfo> columnsOf(db::Connection& c, const std::string& table) {
  db::Query q(c);
  q.SQL.Add(
      "select column_name, data_type, coalesce(numeric_precision,0), coalesce(numeric_scale,0),"
      " coalesce(character_maximum_length,0), is_nullable from information_schema.columns"
      " where table_schema = database() and table_name = " +
      textLiteral(table) + " order by ordinal_position");
  q.Open();
  std::vector<ColumnInfo> cols;
  for (; !q.Eof(); q.Next()) {
    ColumnInfo col;
    col.name = std::string(q.Fields(0).raw());
    col.lower = lowerOf(col.name);
    col.type = lowerOf(q.Fields(1).raw());
    col.precision = std::stoi(std::string(q.Fields(2).raw()));
    col.scale = std::stoi(std::string(q.Fields(3).raw()));
    col.maxLength = static_cast<int>(std::stoll(std::string(q.Fields(4).raw())));
    col.nullable = q.Fields(5).raw() == "YES";
    col.salt = nameHash(col.name);
    cols.push_back(std::move(col));
  }
  if (cols.empty()) throw db::Error("seeding " + table + ": the table has no columns or does not exist");
  return cols;
}

}  // namespace

void createCadprod(db::Connection& c, const std::string& table, bool primaryKey, CadprodSchema schema) {
  const std::string ddl = cadprodCreateTable(table, primaryKey ? "PRIMARY KEY (codprod)" : "", schema);
  c.execute("CREATE TABLE IF NOT EXISTS" + ddl.substr(std::string_view("CREATE TABLE").size()));
}

std::int64_t seedCadprod(db::Connection& c, const SeedOptions& o, const std::function<void(std::int64_t)>& progress) {
  const std::vector<ColumnInfo> cols = columnsOf(c, o.table);
  std::string head = "INSERT INTO `" + o.table + "` (";
  for (std::size_t k = 0; k < cols.size(); ++k) head += (k ? ",`" : "`") + cols[k].name + "`";
  head += ") VALUES ";

  const std::int64_t every = o.every > 0 ? o.every : 1;
  std::int64_t written = 0;
  int inStatement = 0;
  int statements = 0;
  std::string sql;
  auto flush = [&] {
    if (inStatement == 0) return;
    c.execute(sql);
    inStatement = 0;
    if (++statements % o.statementsPerCommit == 0) c.commit();
    if (progress) progress(written);
  };

  c.setAutocommit(false);
  for (std::int64_t i = 0; i < o.rows; i += every) {
    if (inStatement == 0) sql = head;
    sql += inStatement ? ",(" : "(";
    for (std::size_t k = 0; k < cols.size(); ++k) {
      if (k) sql += ',';
      const auto v = value(cols[k], o.seed, i, o.firstKey + i, o.perturb);
      sql += v ? *v : "NULL";
    }
    sql += ')';
    ++written;
    if (++inStatement == o.rowsPerStatement) flush();
  }
  flush();
  c.commit();
  c.setAutocommit(true);
  return written;
}

}  // namespace sample
