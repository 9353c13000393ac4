#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// The child process group that the benchmark waits on, so that an interrupt
// can end it; 0 when none.
void setActiveChild(pid_t group);

// On SIGINT, SIGTERM or SIGHUP: kill the active child's group, run `cleanup`
// (an argv, e.g. the command that stops the test servers) and exit.
// Replaces any earlier cleanup.
void installInterruptCleanup(const std::vector<std::string>& cleanup);
void clearInterruptCleanup();

struct ShellResult {
  int exitCode = -1;  // -1 when killed or not started
  bool timedOut = false;
  double seconds = 0;  // wall time
  long peakRssKb = 0;  // largest resident size among the command's processes
  std::string output;  // standard output and error, at most the last 4 KiB
};

// Runs `command` with bash (pipefail) in its own process group, killing the
// group after `timeoutSeconds`. Output goes through `logFile`.
ShellResult runShell(const std::string& command, double timeoutSeconds, const std::string& logFile);

// Quotes a word for bash.
std::string shellQuote(const std::string& word);

}  // namespace bench
