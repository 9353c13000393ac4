#pragma once

// What a branch's walk has landed so far, counted by the writers as their
// statements and commits land: the summary and a failure's report go by it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace replication {

struct Landed {
  // The products before `settled` (a RecNo) are on the branch or needed
  // nothing; among them those inserted and updated.
  int settled = 0;
  int inserted = 0, updated = 0;
  // The products the branch stored with changes of its own (a value cut,
  // replaced or clamped by a server without strict mode), one line each
  // naming the product and the server's words.
  std::vector<std::string> changed;
  // A batch committed whose answer never came (RecNo of its first and last
  // rows): it may or may not be on the branch until a comparison says.
  std::optional<std::pair<int, int>> uncertain;
};

}  // namespace replication
