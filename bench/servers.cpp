// Starting and reaching the benchmark's servers.

#include "bench/servers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bench/process.h"
#include "bench/report.h"
#include "db/error.h"
#include "db/query.h"
#include "sample/servers_env.h"

namespace bench {
namespace {

// The value of `key` in `[group]` of a MySQL option file.
std::string optionValue(const std::string& path, const std::string& group, const std::string& key) {
  // Matching is exact, with no trimming: "password = x" would not be found under "password". The
  // first match wins, and a file that cannot be opened ends in the same exception as a missing
  // key.
  std::ifstream in(path);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      // For "[central]" the bracket is at 8, so 7 characters are taken from index 1.
      current = line.substr(1, line.find(']') - 1);
      continue;
    }
    const auto eq = line.find('=');
    // Only the first '=' separates, so a password may contain others.
    if (current == group && eq != std::string::npos && line.substr(0, eq) == key) return line.substr(eq + 1);
  }
  throw std::runtime_error("no " + key + " in [" + group + "] of " + path);
}

// `compress` for the branch's link only: the central server sits beside the
// tool, where compressing its rows would cost more than it saves.
std::string settingsText(int centralPort, int branchPort, const std::string& password, bool compress) {
  std::string t;
  for (auto [group, port] : {std::pair{"central", centralPort}, std::pair{"juazeiro", branchPort}})
    t += std::string("[") + group + "]\nhost=127.0.0.1\nport=" + std::to_string(port) +
         "\ndatabase=beleza\nuser=root\npassword=" + password +
         "\ncompress=" + (compress && std::string_view(group) == "juazeiro" ? "1" : "0") + "\n\n";
  return t;
}

}  // namespace

// The password is read from the central group, and settingsText() later writes it for both
// servers.
Servers readServers(const std::string& dir) {
  const sample::ServersEnv env = sample::readServersEnv(dir);
  Servers s;
  s.dir = env.dir;
  s.settings = env.settingsFile;
  s.centralPort = env.centralPort;
  s.branchPort = env.branchPort;
  s.password = optionValue(s.settings, "central", "password");
  return s;
}

OwnedServers::OwnedServers(const std::string& script, const std::string& dir, const std::string& work)
    : script_(script), dir_(dir) {
  // Installed before the start, so an interrupt while the servers come up still stops them and
  // removes the work folder. The paths are passed as $0, $1 and $2, which spares them any quoting
  // inside the command.
  installInterruptCleanup({"/bin/bash", "-c", "bash \"$0\" stop \"$1\"; rm -rf \"$2\"", script_, dir_, work});
  std::fprintf(stderr, "starting test servers in %s\n", dir_.c_str());
  const ShellResult r =
      runShell("bash " + shellQuote(script_) + " start " + shellQuote(dir_), 300, dir_ + ".start.log");
  if (r.exitCode != 0) {
    // A constructor that throws gets no destructor call, so whatever the script did start has to
    // be stopped here.
    stop();
    throw std::runtime_error("scripts/servers.sh start failed:\n" + r.output);
  }
}

void OwnedServers::stop() {
  if (stopped_) return;
  // Set before the script runs, so a second call returns at once and a failed stop is not
  // repeated.
  stopped_ = true;
  runShell("bash " + shellQuote(script_) + " stop " + shellQuote(dir_), 120, dir_ + ".stop.log");
}

void writePrivateFile(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), 0600);
}

Link loopbackLink(const Servers& s) { return Link{"loopback", false, s.settings, s.centralPort, s.branchPort}; }

// The result is also the key under which printTargets() looks up its limits: 10 ms and 1000 give
// "10 ms, 1,000 kB/s each way". A change of wording has to be made there too.
std::string linkName(const LinkSpec& spec) {
  if (spec.loopback) return "loopback";
  return std::to_string(spec.delayMs) + " ms, " +
         (spec.kBytesPerSecond > 0 ? thousands(static_cast<double>(spec.kBytesPerSecond)) + " kB/s"
                                   : std::string("no bandwidth limit")) +
         " each way";
}

// The central proxy adds no delay and no limit. link_ takes the proxies' ports and addresses, so
// both must be initialised before it, and a Link copied from it must not outlive this object.
SlowLink::SlowLink(const Servers& s, const LinkSpec& spec, const std::string& settingsFile, bool compress)
    : central_(s.centralPort, std::chrono::milliseconds(0), 0),
      branch_(s.branchPort, std::chrono::milliseconds(spec.delayMs), spec.kBytesPerSecond),
      link_{linkName(spec), true, settingsFile, central_.port(), branch_.port(), &central_, &branch_} {
  // The file names the proxies' ports, so whoever connects through it crosses the link.
  writePrivateFile(settingsFile, settingsText(link_.centralPort, link_.branchPort, s.password, compress));
}

namespace {

// The benchmark's own statements read, sum or copy whole tables: a minute or
// more at a million products, past the read limit a run's connection has.
std::string withLongLimits(const std::string& settings, const std::string& group) {
  std::ifstream in(settings);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open has failed without reaching its end; this reports it instead of
  // passing on an empty text.
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + settings);
  char path[] = "/tmp/replication-bench-admin-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  ::close(fd);
  // The group appears a second time, after the original text, so its limits are the last ones
  // given for it.
  writePrivateFile(path, text + "\n[" + group + "]\nread-timeout=3600\nwrite-timeout=3600\n");
  return path;
}

}  // namespace

// settings_ has to be initialised before c_, which reads the file at its path. PrivateCopy removes
// that file on destruction, also when connecting throws.
Admin::Admin(const std::string& settings, const std::string& group, const std::string& label)
    : settings_{withLongLimits(settings, group)}, c_(settings_.path, group, label) {
  c_.SetConnected(true);
}

Admin::PrivateCopy::~PrivateCopy() { std::remove(path.c_str()); }

void Admin::exec(const std::string& sql) {
  try {
    c_.execute(sql);
  } catch (const db::Error& e) {
    // The statement is cut to 300 characters to keep a long one from flooding the message.
    throw std::runtime_error(std::string(e.what()) + "\n  in: " + sql.substr(0, 300));
  }
}

// A NULL field comes back as the text "NULL", so callers cannot tell it from a string with that
// content.
std::vector<std::vector<std::string>> Admin::rows(const std::string& sql) {
  db::Query q(c_);
  q.SQL.Add(sql);
  q.Open();
  std::vector<std::vector<std::string>> out;
  for (; !q.Eof(); q.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < q.FieldCount(); ++i)
      row.push_back(q.Fields(i).IsNull() ? "NULL" : std::string(q.Fields(i).raw()));
    out.push_back(std::move(row));
  }
  return out;
}

std::string Admin::one(const std::string& sql) {
  const auto r = rows(sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

void Admin::settle() {
  exec("SET GLOBAL innodb_max_dirty_pages_pct_lwm = 0");
  exec("SET GLOBAL innodb_max_dirty_pages_pct = 0");
  for (int i = 0; i < 300; ++i) {
    const std::string dirty =
        one("SELECT variable_value FROM information_schema.global_status "
            "WHERE variable_name = 'INNODB_BUFFER_POOL_PAGES_DIRTY'");
    if (dirty.empty() || std::stoll(dirty) < 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  exec("SET GLOBAL innodb_max_dirty_pages_pct = 90");
  exec("SET GLOBAL innodb_max_dirty_pages_pct_lwm = 0");
}

// Questions leaves out prepare commands, hence the second counter. Both cover the whole server
// since its start, so only the difference between two calls is meaningful, and it includes other
// clients and this query itself.
long long Admin::requests() {
  long long n = 0;
  for (const auto& r : rows("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions','Com_stmt_prepare')"))
    n += std::stoll(r[1]);
  return n;
}

}  // namespace bench
