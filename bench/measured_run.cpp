// The replication run measured in a child process of its own.

#include "bench/measured_run.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/process.h"
#include "db/branches.h"
#include "db/connection.h"
#include "db/endpoints.h"
#include "replication/hash_cache.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

class SilentWindow : public replication::RunWindow {
 public:
  bool ask(const std::string&, const std::string&) override { return true; }
  void warn(const std::string& text, const std::string&) override { warning_ = text; }
  void connectionFailed(const std::string& reason) override { reason_ = reason; }
  void setStatus(const std::string& text) override {
    status_ = text;
    ++statusUpdates_;
  }
  void setGaugeMax(int) override {}
  void setGaugeMin(int) override {}
  void setGaugeProgress(int) override {}
  // The clock starts when the controls go off, once the connections are open
  // (connecting is a few round trips by design); reading the central rows
  // counts as time without events.
  void setControlsEnabled(bool enabled) override {
    if (!enabled) {
      lastEvents_ = Clock::now();
      maxGap_ = {};
    }
  }
  bool branchTicked() override { return true; }
  std::vector<db::Endpoints*> otherBranches() override { return others_; }
  void setOthers(std::vector<db::Endpoints*> others) { others_ = std::move(others); }
  void processEvents() override {
    const auto now = Clock::now();
    maxGap_ = std::max(maxGap_, now - lastEvents_);
    lastEvents_ = now;
  }
  void finish() { processEvents(); }
  // As --run: the child ends with the run.
  bool keepsConnections() override { return false; }

  std::string problem() const {
    std::string p = warning_;
    if (!reason_.empty()) p += (p.empty() ? "" : ": ") + reason_;
    return p;
  }
  const std::string& status() const { return status_; }
  int statusUpdates() const { return statusUpdates_; }
  double maxGapMs() const { return std::chrono::duration<double, std::milli>(maxGap_).count(); }

 private:
  std::string warning_, reason_, status_;
  // Not owned: child() holds the objects and keeps them alive during the run.
  std::vector<db::Endpoints*> others_;
  int statusUpdates_ = 0;
  Clock::time_point lastEvents_ = Clock::now();
  Clock::duration maxGap_{};
};

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The number follows the six characters of the label; atol skips the blanks before it and stops
  // at the unit. If the file or the line is missing, the result is 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// What the child sends back: fixed size, so one write, one read.
struct Wire {
  // Plain values and a fixed array only, because a pointer, such as the one inside a std::string,
  // would mean nothing in the parent.
  int ok;
  double seconds;
  long peakRssKb, startRssKb;
  double maxEventGapMs;
  int statusUpdates;
  char message[2048];
};

// Runs in the forked process and never returns. Default signal actions replace those inherited
// from the parent, and the alarm ends a run that takes too long; the parent recognises that by
// SIGALRM.
[[noreturn]] void child(int fd, const std::string& settingsFile, replication::Algorithm algorithm,
                        const std::string& productSql, int timeoutSeconds, const std::string& keptHashes) {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  ::alarm(static_cast<unsigned>(timeoutSeconds));
  Wire w{};
  // Taken before anything is connected or loaded, as the base to compare the peak with.
  w.startRssKb = residentKb();
  // As the program does first thing.
  db::skipSystemAuthoritiesUnlessNeeded(settingsFile);
  replication::setHashCacheFolder(keptHashes, "bench");
  std::string message;
  {
    // Declared outside the try block so that its status can still be read in the handler.
    SilentWindow window;
    try {
      const auto start = Clock::now();
      db::Endpoints e(settingsFile);
      e.qryProduto.SQL.Clear();
      e.qryProduto.SQL.Add(productSql);
      // Every further branch of the file, ticked.
      std::vector<std::unique_ptr<db::Endpoints>> others;
      std::vector<db::Endpoints*> ticked;
      for (const db::Branch& b : db::branchesIn(settingsFile)) {
        // This group is the branch that `e` already stands for; adding it again would update it
        // twice.
        if (b.group == "juazeiro") continue;
        others.push_back(std::make_unique<db::Endpoints>(settingsFile, b));
        ticked.push_back(others.back().get());
      }
      window.setOthers(ticked);
      const replication::Outcome outcome = replication::btnAtualizarClick(e, window, algorithm);
      window.finish();
      // Read before the connections are closed at the end of the block, so the time covers opening
      // them and the run but not closing.
      w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (outcome == replication::Outcome::Done || outcome == replication::Outcome::DoneWithChanges) {
        w.ok = 1;
      } else {
        message = "the run did not finish: " + window.problem();
      }
    } catch (const std::exception& ex) {
      message = std::string(ex.what()) + " (status: " + window.status() + ")";
    }
    w.maxEventGapMs = window.maxGapMs();
    w.statusUpdates = window.statusUpdates();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives this in kilobytes, as the highest value over the process's life, so the order of
  // the work before it does not matter.
  w.peakRssKb = usage.ru_maxrss;
  // A longer message is cut to 2,047 characters and is still terminated.
  std::snprintf(w.message, sizeof w.message, "%s", message.c_str());
  [[maybe_unused]] const ssize_t n = ::write(fd, &w, sizeof w);
  // _exit: the parent's inherited connections and threads are not ours to close.
  ::_exit(0);
}

}  // namespace

RunReport runMeasured(const std::string& settingsFile, replication::Algorithm algorithm, const std::string& productSql,
                      int timeoutSeconds, const std::string& keptHashes) {
  RunReport r;
  int fds[2];
  if (::pipe(fds) != 0) {
    r.message = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.message = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::setpgid(0, 0);
    child(fds[1], settingsFile, algorithm, productSql, timeoutSeconds, keptHashes);
  }
  ::setpgid(pid, pid);
  setActiveChild(pid);
  ::close(fds[1]);

  // The report fits in the pipe, so the child never blocks on it; reading
  // until end of file also waits for the child's end.
  Wire w{};
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&w) + got, sizeof w - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof w) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  setActiveChild(0);

  if (got != sizeof w) {
    r.message = WIFSIGNALED(status) ? "the run's process died of signal " + std::to_string(WTERMSIG(status)) +
                                          (WTERMSIG(status) == SIGALRM ? " (time limit)" : "")
                                    : "the run's process ended without a report";
    return r;
  }
  r.ok = w.ok != 0;
  r.seconds = w.seconds;
  r.peakRssKb = w.peakRssKb;
  r.startRssKb = w.startRssKb;
  r.maxEventGapMs = w.maxEventGapMs;
  r.statusUpdates = w.statusUpdates;
  r.message = w.message;
  return r;
}

}  // namespace bench
