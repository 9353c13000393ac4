#pragma once

#include <string>
#include <vector>

#include "replication/summary.h"

// The run history: one line per branch and run, window or headless, appended
// to runs.log in the per-user data folder. Never the password: the lines hold
// counts, times and the run's own messages.

// ($XDG_DATA_HOME or ~/.local/share)/ReplicadorMarivel/runs.log
std::string historyPath();

// "início=2026-12-13T18:20:01 fim=… filial=Juazeiro resultado=concluído
// inseridos=120 atualizados=45 sem_mudança=9835 bytes=1203456
// tls=sim certificado=não_verificado falha=…", fields separated by tabs.
std::string historyLine(const replication::BranchSummary& s);

// Appends a line per branch, creating the folder (mode 0700) and the file
// (0600) as replication::ownFolder and OwnFile do: never through a link,
// never into a pipe. Returns why it could not, or an empty string.
std::string appendHistory(const std::string& path, const std::vector<replication::BranchSummary>& branches);
