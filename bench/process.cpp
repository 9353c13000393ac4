#include "bench/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

volatile sig_atomic_t gActiveChild = 0;
// Prepared before any signal, since the handler may not allocate.
std::vector<std::string> gCleanup;
std::vector<char*> gCleanupArgv;
volatile sig_atomic_t gCleanupReady = 0;

void onInterrupt(int sig) {
  if (gActiveChild > 0) ::kill(-gActiveChild, SIGKILL);
  if (gCleanupReady) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::execv(gCleanupArgv[0], gCleanupArgv.data());
      ::_exit(127);
    }
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
  ::_exit(128 + sig);
}

}  // namespace

void setActiveChild(pid_t group) { gActiveChild = group; }

void installInterruptCleanup(const std::vector<std::string>& cleanup) {
  gCleanupReady = 0;
  gCleanup = cleanup;
  gCleanupArgv.clear();
  for (auto& s : gCleanup) gCleanupArgv.push_back(s.data());
  gCleanupArgv.push_back(nullptr);
  gCleanupReady = gCleanup.empty() ? 0 : 1;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void clearInterruptCleanup() { gCleanupReady = 0; }

std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

ShellResult runShell(const std::string& command, double timeoutSeconds, const std::string& logFile) {
  using Clock = std::chrono::steady_clock;
  ShellResult r;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.output = "fork failed";
    return r;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execl("/bin/bash", "bash", "-o", "pipefail", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  setActiveChild(pid);
  int status = 0;
  const auto deadline = start + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    rusage usage{};
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) r.peakRssKb = usage.ru_maxrss;
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  setActiveChild(0);
  if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);

  std::ifstream in(logFile);
  std::stringstream text;
  text << in.rdbuf();
  r.output = text.str();
  if (r.output.size() > 4096) r.output.erase(0, r.output.size() - 4096);
  return r;
}

}  // namespace bench
