// One replication run in a child process: its time, peak memory and window gaps.

#pragma once

#include <string>

#include "replication/run.h"

namespace bench {

// What one replication run measured about itself.
struct RunReport {
  bool ok = false;
  double seconds = 0;        // from opening the connections to the run's end
  long peakRssKb = 0;        // ru_maxrss of the process that ran it
  long startRssKb = 0;       // resident size before the run began
  double maxEventGapMs = 0;  // longest time without processing window events,
                             // from the controls' disabling to the run's end
  int statusUpdates = 0;
  std::string message;  // why it failed
};

// Runs btnAtualizarClick with `algorithm` in a child process (so that its
// peak memory is its own) against the [central] and [juazeiro] endpoints of
// `settingsFile`, qryProduto reading `productSql`. The window answers Yes,
// keeps the branch ticked and ignores the status. The child is killed after
// `timeoutSeconds`. The run keeps its hashes of the central products in
// `keptHashes`, as the program does in its data folder (empty: none kept).
// Never throws for a failed run: see RunReport::ok.
RunReport runMeasured(const std::string& settingsFile, replication::Algorithm algorithm, const std::string& productSql,
                      int timeoutSeconds, const std::string& keptHashes = "");

}  // namespace bench
