#include "replication/central_hashes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <random>
#include <vector>

#include "db/value_text.h"
#include "platform/platform.h"
#include "replication/columns.h"
#include "replication/hash_cache.h"
#include "replication/local_files.h"
#include "replication/stored_form.h"

namespace replication {

namespace {

constexpr int kHashChunk = 512;  // products one thread takes at a time

// How productHash takes each copied column of a row: a binary double copied
// as a number into a floating column of the bytes form (its 8 bytes); text
// that plainText or digitsText may give (unless the form makes it a double);
// anything else through CentralReader::value.
struct ColumnWay {
  enum class Take : std::uint8_t { Double, Text, Value } take;
  int field;
  bool asIs;       // the branch column keepsTextAsIs
  bool anyDouble;  // the branch column keepsEveryDouble: storedDouble not asked at every value
};

std::vector<ColumnWay> columnWays(const CentralReader& reader, const HashShape& shape) {
  std::vector<ColumnWay> ways;
  for (int i = 0; i < kColumnCount; ++i) {
    const bool bytes = shape.form == FloatForm::Bytes && shape.declared[static_cast<std::size_t>(i)].isFloating();
    const ColumnWay::Take take = bytes && reader.binaryNumber(i) ? ColumnWay::Take::Double
                                 : !bytes && reader.plain(i)     ? ColumnWay::Take::Text
                                                                 : ColumnWay::Take::Value;
    const db::Column& declared = shape.declared[static_cast<std::size_t>(i)];
    ways.push_back({take, reader.field(i), keepsTextAsIs(declared), declared.keepsEveryDouble()});
  }
  return ways;
}

// The hash of the product on P's current row, as the branch would hold it;
// nothing when it cannot be read or a value's stored form cannot be told.
// `row`, `held` and `scratch` are kept between products: a thread hashes
// thousands.
std::optional<std::uint64_t> productHash(const db::Query& P, const CentralReader& reader, const HashShape& shape,
                                         const std::vector<ColumnWay>& ways, RowHasher& row,
                                         std::vector<std::string_view>& held, std::string& scratch) {
  const std::optional<std::int64_t> key = reader.key(P);
  if (!key) return std::nullopt;
  row.clear();
  P.rowValues(held);
  try {
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      const db::Column& declared = shape.declared[i];
      const ColumnWay way = ways[i];
      const std::string_view value = held[static_cast<std::size_t>(way.field)];
      if (way.take == ColumnWay::Take::Double) {
        // What value() reads of it (never -0.0), as storedDouble takes it.
        const double number = db::heldDouble(value);
        if (way.anyDouble) {
          if (!std::isfinite(number)) return std::nullopt;
          row.addDouble(number);
          continue;
        }
        const std::optional<double> d = declared.storedDouble(number);
        if (!d) return std::nullopt;
        row.addDouble(*d);
        continue;
      }
      const bool bytes = shape.form == FloatForm::Bytes && declared.isFloating();
      // Punctuated codes (CFOPs) and weights copied through SoNumeros need
      // no Field either.
      std::optional<std::string_view> t;
      if (way.take == ColumnWay::Take::Text) t = reader.plainText(static_cast<int>(i), value);
      if (!t && !bytes) t = reader.digitsText(static_cast<int>(i), value, scratch);
      if (t) {
        if (!(way.asIs ? row.addStoredTextAsIs(*t) : row.addStoredText(declared, *t))) return std::nullopt;
        continue;
      }
      const Value v = reader.value(P, static_cast<int>(i));
      if (bytes) {
        const std::optional<double> d = storedDouble(declared, v);
        if (!d) return std::nullopt;
        row.addDouble(*d);
      } else if (!row.addStored(declared, v)) {
        return std::nullopt;
      }
    }
  } catch (const db::Error&) {
    return std::nullopt;  // unreadable: written alone, which reports it
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, *key).ptr;
  row.addText(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  return row.hash(shape.digest);
}

// A column as far as a value's conversion can tell it.
std::string describe(const db::Column& c) {
  return c.name + ":" + std::to_string(c.type) + "," + std::to_string(c.decimals) + "," + std::to_string(c.length) +
         "," + std::to_string(c.charsetnr) + "," + (c.isUnsigned ? "u" : "s") + (c.notNull ? "n" : "z") +
         (c.binary ? "b" : "t") + ";";
}

std::string signature(const HashShape& shape) {
  std::string s = shape.form == FloatForm::Bytes ? "bytes," : "text,";
  s += shape.digest == Digest::Crc ? "crc;" : "md5;";
  for (const db::Column& c : shape.declared) s += describe(c);
  return s;
}

// Bumped whenever what a product's hash is made of changes in a way the probe
// below might miss: hashes kept by an older program are then not used.
constexpr int kKeptHashesForm = 1;

// What the kept hashes of `shape` depend on besides the rows' bytes: the
// branch's columns, the central result's, the decimal separator, and this
// program's conversions, probed on a few values of every column.
std::string keptHashesKey(const HashShape& shape, const std::vector<db::Column>& central) {
  std::string key =
      "form " + std::to_string(kKeptHashesForm) + " " + hashCacheVersion() + ";" + signature(shape) + "|central:";
  for (const db::Column& c : central) key += describe(c);
  const char separator = db::decimalSeparator();
  key += "|separator:";
  key += separator;
  key += "|probe:";
  const Value samples[] = {
      std::string("0012"), std::string("-1.5"), std::string("Ab \xc3\xa7 "), 0.1, -1234.56789012345678, 1e300,
      DateTime{45000.5},   DateTime{45000}};
  for (const db::Column& c : shape.declared) {
    for (const Value& v : samples) key += storedText(c, v).value_or("-") + ",";
    const std::optional<double> d = storedDouble(c, Value(0.1));
    key += d ? db::formatGeneral(*d, '.') : "-";
    key += ";";
  }
  key += db::formatGeneral(0.1 + 0.2, separator) + db::formatGeneral(-1e-7, separator) + db::serverDoubleText(1.0 / 3) +
         ";" + std::to_string(rowHash(shape.digest, {"a", "1.5"}, {0.5, -2.25}));
  return key;
}

}  // namespace

struct SharedHashes::Set {
  explicit Set(int total)
      : hash(static_cast<std::size_t>(total)),
        ok(static_cast<std::size_t>(total)),
        chunks(static_cast<std::size_t>((total + kHashChunk - 1) / kHashChunk)),
        chunkTookKept(chunks.size(), 0) {}
  std::vector<std::uint64_t> hash;                // by RecNo - 1
  std::vector<char> ok;                           // by RecNo - 1: the hash is known
  std::vector<std::atomic<std::uint8_t>> chunks;  // 0 free, 1 being hashed, 2 done
  std::mutex m;
  std::condition_variable done;
  // Hashes of an earlier run, taken for rows of the same bytes; empty key:
  // none kept.
  std::string keptKey;
  HashCache kept;
  std::vector<std::uint64_t> fingerprints;  // by RecNo - 1, with a key
  // A kept hash is a hint: a share of those taken (1 %, 100 at least) is
  // computed again, rows picked at random each run. One that differs (a
  // file changed by hand, a bad disk, a bug) discards the file, and every
  // row is hashed afresh.
  double recheckShare = 0;
  std::uint64_t recheckSeed = 0;
  std::atomic<bool> distrusted{false};
  std::vector<char> chunkTookKept;  // by chunk: it took a kept hash
  std::atomic<int> reused{0};
  std::atomic<bool> saved{false};
  std::future<void> saving;
  ~Set() {
    if (saving.valid()) saving.wait();
  }

  // Keeps the hashes for the next run, once, when there is a folder for them.
  void keep();
  // Whether this run computes again the kept hash of `row` (by RecNo - 1).
  bool recheck(std::size_t row) const;
  // A kept hash differed: no more are taken, those taken are computed again.
  void distrust();

  // Hashes the chunks no one has taken, waits for those others hash. False
  // when `enough` came first (a chunk begun is still finished, so that no
  // chunk stays taken for ever).
  bool fill(db::Query& P, const CentralReader& reader, const HashShape& shape, const std::atomic<bool>& enough) {
    RowHasher row;
    std::vector<std::string_view> held;
    std::string scratch;
    const std::vector<ColumnWay> ways = columnWays(reader, shape);
    const int total = static_cast<int>(hash.size());
    for (;;) {
      bool all = true, others = false;
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        if (enough) return false;
        std::uint8_t state = chunks[c].load();
        if (state == 2) continue;
        all = false;
        if (state == 1 || !chunks[c].compare_exchange_strong(state, 1)) {
          others = true;
          continue;
        }
        const int last = std::min(total, static_cast<int>(c + 1) * kHashChunk);
        int taken = 0;
        bool tookKept = false;
        for (int r = static_cast<int>(c) * kHashChunk + 1; r <= last; ++r) {
          P.SetRecNo(r);
          const auto i = static_cast<std::size_t>(r - 1);
          if (!keptKey.empty()) {
            fingerprints[i] = rowFingerprint(P.rowBytes());
            if (const std::optional<std::uint64_t> h = distrusted ? std::nullopt : kept.find(fingerprints[i])) {
              if (!recheck(i)) {
                hash[i] = *h;
                ok[i] = 1;
                ++taken;
                tookKept = true;
                continue;
              }
              const std::optional<std::uint64_t> again = productHash(P, reader, shape, ways, row, held, scratch);
              if (again != h) distrust();
              hash[i] = again.value_or(0);
              ok[i] = again.has_value();
              continue;
            }
          }
          const std::optional<std::uint64_t> h = productHash(P, reader, shape, ways, row, held, scratch);
          hash[i] = h.value_or(0);
          ok[i] = h.has_value();
        }
        {
          std::lock_guard lock(m);
          // Distrusted meanwhile: what it took from the file is hashed again.
          if (tookKept && distrusted) {
            chunks[c] = 0;
          } else {
            chunks[c] = 2;
            chunkTookKept[c] = tookKept;
            reused += taken;
          }
        }
        done.notify_all();
      }
      if (all) {
        keep();
        return true;
      }
      if (others) {
        std::unique_lock lock(m);
        done.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
  }
};

bool SharedHashes::Set::recheck(std::size_t row) const {
  if (recheckShare >= 1) return true;
  // A mix of the row and this run's seed, as a fraction of one.
  std::uint64_t x = (row + 1) * 0x9e3779b97f4a7c15ULL ^ recheckSeed;
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  return static_cast<double>(x >> 11) * 0x1.0p-53 < recheckShare;
}

void SharedHashes::Set::distrust() {
  if (distrusted.exchange(true)) return;
  // The comparison then hashes every row itself.
  warnLocalFile("o arquivo de hashes guardados em " + hashCacheFolder() +
                " não confere com os produtos calculados de novo agora");
  HashCache::save(hashCacheFolder(), keptKey, {});
  std::lock_guard lock(m);
  // The chunks done already, from the file, are done again.
  for (std::size_t c = 0; c < chunks.size(); ++c)
    if (chunks[c] == 2 && chunkTookKept[c]) {
      chunks[c] = 0;
      chunkTookKept[c] = 0;
    }
  reused = 0;
}

void SharedHashes::Set::keep() {
  if (keptKey.empty() || saved.exchange(true)) return;
  // Beside the comparison, not before it: waited for when the set goes.
  saving = std::async(std::launch::async, [this] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    entries.reserve(hash.size());
    for (std::size_t i = 0; i < hash.size(); ++i)
      if (ok[i]) entries.emplace_back(fingerprints[i], hash[i]);
    HashCache::save(hashCacheFolder(), keptKey, std::move(entries));
  });
}

SharedHashes::SharedHashes() = default;
SharedHashes::~SharedHashes() = default;

SharedHashes::Set& SharedHashes::forShape(const HashShape& shape, const db::Query& central) {
  std::lock_guard lock(m_);
  auto& set = sets_[signature(shape)];
  if (!set) {
    set = std::make_unique<Set>(central.RecordCount());
    if (const std::string folder = hashCacheFolder(); !folder.empty()) {
      set->keptKey = keptHashesKey(shape, central.columns());
      set->kept = HashCache::load(folder, set->keptKey);
      set->fingerprints.resize(set->hash.size());
      if (const std::size_t n = set->kept.size(); n > 0)
        set->recheckShare = std::min(1.0, std::max(0.01, 100.0 / static_cast<double>(n)));
      set->recheckSeed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    }
  }
  return *set;
}

CentralHashing::CentralHashing(db::Query& central, const CentralReader& reader, const HashShape& shape,
                               SharedHashes* shared, db::Connection& cursors) {
  const int total = central.RecordCount();
  // The set is found on the hashing threads: the kept hashes load there.
  const auto fill = [this, &central, &reader, shape, shared, &cursors](bool spare) {
    if (spare) platform::lowerThreadPriority();  // this thread only, which ends here
    SharedHashes::Set* set;
    {
      std::lock_guard lock(m_);
      if (!set_) set_ = &(shared ? *shared : own_).forShape(shape, central);
      set = set_;
    }
    db::Query cursor(cursors);  // runs nothing: a cursor over the central rows
    cursor.OpenSharing(central);
    return set->fill(cursor, reader, shape, enough_);
  };
  filled_ = std::async(std::launch::async, fill, false);
  if (!shared && total >= 2 * kHashChunk) second_ = std::async(std::launch::async, fill, true);
}

CentralHashing::~CentralHashing() {
  enough_ = true;
  if (second_.valid()) second_.wait();
  if (filled_.valid()) filled_.wait();
}

void CentralHashing::stop() { enough_ = true; }

bool CentralHashing::wait() {
  if (second_.valid()) second_.get();
  return filled_.get();
}

std::optional<std::uint64_t> CentralHashing::hash(int recNo) const {
  const auto i = static_cast<std::size_t>(recNo - 1);
  if (!set_->ok[i]) return std::nullopt;
  return set_->hash[i];
}

int CentralHashing::reused() const { return set_->reused; }

}  // namespace replication
