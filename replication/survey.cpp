#include "replication/survey.h"

#include "replication/range_descent.h"

namespace replication {

Survey surveyBranch(db::Query& P, const CentralReader& reader, db::Connection& branch,
                    const std::vector<db::Column>& declared, const SurveyOptions& options) {
  Survey out;
  const int total = P.RecordCount();
  out.need.assign(static_cast<std::size_t>(total), Need::Alone);
  out.rows.assign(static_cast<std::size_t>(total), 0);
  if (total == 0) return out;

  // The run hashes its products (what it would write, as the branch would
  // hold them) from the start, while the keys are gathered and the branch
  // answers the first query. The geometry's bytes are known on MariaDB.
  const HashShape shape{declared, branch.isMariaDB() ? FloatForm::Bytes : FloatForm::Text, digestFor(branch)};
  CentralHashing hashing(P, reader, shape, options.shared, branch);

  // The products that can be batched, by key.
  const int from = P.Eof() ? total + 1 : P.RecNo();
  KeyHashes entries;
  entries.reserve(static_cast<std::size_t>(total - from + 1));
  for (; !P.Eof(); P.Next()) {
    const std::optional<std::int64_t> key = reader.key(P);
    if (!key) continue;  // stays Alone
    entries.push_back(KeyHash{*key, 0, P.RecNo(), false});
    out.need[static_cast<std::size_t>(P.RecNo() - 1)] = Need::Update;
  }

  BranchHashes branchSide(branch, shape, options.maxPacket, options.second, options.early, options.spread);
  descend(entries, branchSide, out, [&](bool needed) {
    // A branch without any of these keys needs no hashes at all.
    if (!needed) hashing.stop();
    if (!hashing.wait()) return;
    out.keptHashes = hashing.reused();
    for (KeyHash& e : entries) {
      const std::optional<std::uint64_t> h = hashing.hash(e.recNo);
      e.predictable = h.has_value();
      e.hash = h.value_or(0);
    }
  });
  branchSide.finish();
  out.queries = branchSide.queries();
  out.hashedOnce = branchSide.hashedOnce();
  out.secondChunks = branchSide.secondChunks();
  if (from <= total) P.SetRecNo(from);

  for (auto n = out.need.begin() + (from - 1); n != out.need.end(); ++n) {
    if (*n == Need::Insert)
      ++out.inserts;
    else if (*n == Need::Update)
      ++out.updates;
    else if (*n == Need::Nothing)
      ++out.unchanged;
    else
      ++out.alone;
  }
  return out;
}

}  // namespace replication
