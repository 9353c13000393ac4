#include "replication/row_hash.h"

#include <zlib.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/platform.h"
#include "replication/stored_form.h"

namespace replication {

namespace {

constexpr char kSeparator = '\xff';

// Odd multipliers of the mix's two rounds.
constexpr std::uint64_t kMixA = 2654435761, kMixB = 2246822519;

// Two rounds of a Feistel network over the CRC-32 `a` and the CRC-32C `b`: a
// bijection, so the pair's collisions are its only ones, and not linear, so
// that rows changed alike do not change their sum alike. The products stay
// below 2^64, as the server's unsigned arithmetic needs.
std::uint64_t mixCrcs(std::uint64_t a, std::uint64_t b) {
  b ^= (a * kMixA >> 16) & 0xffffffff;
  a ^= (b * kMixB >> 16) & 0xffffffff;
  return a << 32 | b;
}

std::uint32_t crc32cSoftware(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82f63b78 : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32cHardware(std::uint32_t crc, const unsigned char* p,
                                                               std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  for (; n > 0; ++p, --n) c = __builtin_ia32_crc32qi(static_cast<std::uint32_t>(c), *p);
  return static_cast<std::uint32_t>(c);
}
#endif

// One column of the hashed text: its value as the client would read it.
// With `binaryMarks` the separator and NULL mark are binary strings, which
// make the whole text binary on MariaDB: a utf8mb4 column then goes in as
// its bytes without a cast of its own (an eighth of the row hash's cost).
std::string valueSql(const db::Column& c, const std::string& name, bool binaryMarks) {
  const std::string q = "`" + name + "`";
  std::string v;
  // Converting what is already utf8mb4 changes no byte but costs the server
  // about a seventh of the hash.
  if (c.isText())
    v = c.charsetnr == 63 ? "hex(" + q + ")"
        : c.storedUtf8mb4 ? (binaryMarks ? q : "cast(" + q + " as binary)")
                          : "cast(convert(" + q + " using utf8mb4) as binary)";
  else if (readsAsDouble(c))
    v = "cast(" + q + " as double)";
  else
    v = q;
  if (c.notNull) return v;
  return "ifnull(" + v + (binaryMarks ? ",cast(0xfe as binary))" : ",0xfe)");
}

// The hashed text: in bytes, the floating columns go last, as the points of
// one LINESTRING(POINT(`a`, `b`), ...) taken two by two, the last point's
// second coordinate +0.0 when they are odd in number.
std::string textSql(const std::vector<db::Column>& declared, const std::vector<std::string>& names, FloatForm form) {
  // MariaDB only: MySQL's rules for mixing binary and text are its own.
  const bool binaryMarks = form == FloatForm::Bytes;
  std::string sql = binaryMarks ? "concat_ws(cast(0xff as binary)" : "concat_ws(0xff", points;
  int n = 0;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (form == FloatForm::Bytes && declared[i].isFloating()) {
      const std::string q = "`" + names[i] + "`";
      points += n % 2 ? "," : n ? "),point(" : "point(";
      points += declared[i].isFloat() ? "cast(" + q + " as double)" : q;
      ++n;
    } else {
      sql += "," + valueSql(declared[i], names[i], binaryMarks);
    }
  }
  if (n) sql += ",linestring(" + points + (n % 2 ? ",0e0))" : "))");
  return sql + ")";
}

// The mix of the two CRCs, as mixCrcs does it. The text is hashed once, kept
// in a user variable for the second CRC (the operands go left to right); a
// user variable takes part in a product as a double, hence the casts.
std::string crcSql(const std::string& text) {
  const std::string a = "(@replicador_a:=crc32(@replicador_t:=" + text + "))";
  const std::string b = "(@replicador_b:=crc32c(@replicador_t)^((cast(@replicador_a as unsigned)*" +
                        std::to_string(kMixA) + ">>16)&4294967295))";
  return "(" + a + "*0+((@replicador_a^((cast(" + b + " as unsigned)*" + std::to_string(kMixB) +
         ">>16)&4294967295))<<32|@replicador_b))";
}

void putLittleEndian(char*& at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *at++ = static_cast<char>(v >> (8 * i) & 0xff);
}

void appendLineString(std::string& out, const std::vector<double>& values) {
  // As the server holds a geometry: its SRID (0), then the WKB, little
  // endian: the byte order (1), the type (2), the points' count, their
  // coordinates' 8 bytes each.
  const std::size_t points = (values.size() + 1) / 2;
  const std::size_t start = out.size();
  out.resize(start + 13 + points * 16);
  char* at = out.data() + start;
  putLittleEndian(at, 0, 4);
  putLittleEndian(at, 1, 1);
  putLittleEndian(at, 2, 4);
  putLittleEndian(at, points, 4);
  for (double d : values) putLittleEndian(at, std::bit_cast<std::uint64_t>(d), 8);
  if (values.size() % 2) putLittleEndian(at, 0, 8);
}

}  // namespace

Digest digestFor(const db::Connection& branch) {
  return branch.isMariaDB() && branch.serverVersion() >= 100800 ? Digest::Crc : Digest::Md5;
}

std::string rowHashSql(const std::vector<db::Column>& declared, const std::vector<std::string>& names, FloatForm form,
                       Digest digest) {
  const std::string text = textSql(declared, names, form);
  if (digest == Digest::Crc) return crcSql(text);
  return "cast(conv(left(md5(" + text + "),16),16,10) as unsigned)";
}

std::string rowHashHexSql(const std::vector<db::Column>& declared, const std::vector<std::string>& names,
                          FloatForm form, Digest digest) {
  if (digest == Digest::Crc) return "lpad(hex(" + rowHashSql(declared, names, form, digest) + "),16,'0')";
  return "left(md5(" + textSql(declared, names, form) + "),16)";
}

std::uint64_t rowHash(Digest digest, const std::vector<std::string>& texts, const std::vector<double>& doubles) {
  thread_local RowHasher row;  // kept: its buffers serve every row of a run
  row.clear();
  for (const std::string& t : texts) row.addText(t);
  for (double d : doubles) row.addDouble(d);
  return row.hash(digest);
}

void RowHasher::clear() {
  joined_.clear();
  doubles_.clear();
  anyText_ = false;
}

bool RowHasher::addStoredText(const db::Column& declared, std::string_view text) {
  if (anyText_) joined_ += kSeparator;
  anyText_ = true;
  return appendStoredText(joined_, declared, text);
}

bool RowHasher::addStoredTextAsIs(std::string_view text) {
  if (anyText_) joined_ += kSeparator;
  anyText_ = true;
  return appendStoredTextAsIs(joined_, text);
}

void RowHasher::addText(std::string_view text) {
  if (anyText_) joined_ += kSeparator;
  anyText_ = true;
  joined_ += text;
}

bool RowHasher::addStored(const db::Column& declared, const Value& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return addStoredText(declared, *s);
  if (anyText_) joined_ += kSeparator;
  anyText_ = true;
  const std::optional<std::string> t = storedText(declared, v);
  if (t) joined_ += *t;
  return t.has_value();
}

std::uint64_t RowHasher::hash(Digest digest) {
  if (!doubles_.empty()) {
    if (anyText_) joined_ += kSeparator;
    appendLineString(joined_, doubles_);
  }
  if (digest == Digest::Crc) {
    const auto* bytes = reinterpret_cast<const Bytef*>(joined_.data());
    return mixCrcs(crc32_z(0, bytes, joined_.size()), crc32c(joined_));
  }
  return platform::md5Prefix(joined_);
}

std::uint32_t crc32c(std::string_view bytes, bool hardware) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (hardware && sse42) return ~crc32cHardware(~0u, p, bytes.size());
#else
  (void)hardware;
#endif
  return ~crc32cSoftware(~0u, p, bytes.size());
}

std::optional<std::uint64_t> parseHexHash(std::string_view hex) {
  std::uint64_t h = 0;
  const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), h, 16);
  if (hex.size() != 16 || r.ec != std::errc() || r.ptr != hex.data() + hex.size()) return std::nullopt;
  return h;
}

}  // namespace replication
