#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "replication/summary.h"

// The run history: one line per branch and run, window or headless, appended
// to runs.log in the per-user data folder. Never the password: the lines hold
// counts, times and the run's own messages.

// ($XDG_DATA_HOME or ~/.local/share)/ReplicadorMarivel/runs.log
std::string historyPath();

// A run's id, shared by its branches' lines: its start and a few random
// digits, "20261213T182001-3f9a".
std::string newRunId();

// ISO 8601 local time with its offset: "2026-12-13T18:20:01-03:00".
std::string isoTime(std::chrono::system_clock::time_point t);

// "início=2026-12-13T18:20:01-03:00 fim=… execução=ID filial=Juazeiro
// resultado=concluído inseridos=120 atualizados=45 sem_mudança=9835
// bytes=1203456 segundos=12.3 reconexões=0 tls=sim certificado=não_verificado
// falha=…", fields separated by tabs.
std::string historyLine(const replication::BranchSummary& s, const std::string& runId);

// Appends a line per branch, creating the folder (mode 0700) and the file
// (0600) as replication::ownFolder and OwnFile do: never through a link,
// never into a pipe. Returns why it could not, or an empty string.
std::string appendHistory(const std::string& path, const std::vector<replication::BranchSummary>& branches,
                          const std::string& runId);

// A run that failed before any branch (the central server, the settings):
// one line, filial=Central, resultado=falhou and why.
std::string appendRunFailure(const std::string& path, std::chrono::system_clock::time_point start,
                             const std::string& failure, const std::string& runId);
