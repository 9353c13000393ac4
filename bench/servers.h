// The pair of servers the benchmark measures on: starting them, reaching them
// directly or through delaying proxies, and its own connections to them.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/proxy.h"
#include "db/connection.h"

namespace bench {

struct Servers {
  std::string dir;
  std::string settings;  // [central] and [juazeiro]
  std::string password;
  int centralPort = 0;
  int branchPort = 0;
};

// The servers that scripts/servers.sh runs in `dir`. Throws std::runtime_error.
Servers readServers(const std::string& dir);

// Starts scripts/servers.sh in a folder of ours and stops it when destroyed;
// an interrupt stops it too and removes `work`.
class OwnedServers {
 public:
  OwnedServers(const std::string& script, const std::string& dir, const std::string& work);
  ~OwnedServers() { stop(); }
  OwnedServers(const OwnedServers&) = delete;
  OwnedServers& operator=(const OwnedServers&) = delete;

 private:
  void stop();
  std::string script_, dir_;
  bool stopped_ = false;
};

// Writes a file only its owner can read: the benchmark's files hold the password.
void writePrivateFile(const std::string& path, const std::string& text);

// One way to reach the pair: loopback, or through proxies that count the
// client's round trips.
struct Link {
  std::string name;
  bool slow = false;
  std::string settings;
  int centralPort = 0, branchPort = 0;
  DelayProxy* centralProxy = nullptr;
  DelayProxy* branchProxy = nullptr;
};

Link loopbackLink(const Servers& s);

// How a link is named in the tables, e.g. "10 ms, 1,000 kB/s each way".
std::string linkName(const LinkSpec& spec);

// The branch behind a proxy that delays every packet and limits the
// bandwidth as `spec` says, the central server behind one that only counts
// (the tool runs beside it, at the head office), with a settings file of its
// own at `settingsFile`. The proxies live as long as this object.
class SlowLink {
 public:
  // `compress`: whether the real run's connections through it compress.
  SlowLink(const Servers& s, const LinkSpec& spec, const std::string& settingsFile, bool compress);
  const Link& link() const { return link_; }

 private:
  DelayProxy central_;
  DelayProxy branch_;
  Link link_;
};

// A connection of the benchmark's own to one server, for preparing tables
// and reading figures. Failed statements throw std::runtime_error with the SQL.
class Admin {
 public:
  Admin(const std::string& settings, const std::string& group, const std::string& label);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;
  db::Connection& connection() { return c_; }
  void exec(const std::string& sql);
  // Every value as text, "NULL" for NULL.
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // The first value of the first row, "" when there is none.
  std::string one(const std::string& sql);

  // Waits until the server has flushed its dirty pages and merged what earlier
  // writes left behind, so that no run pays for the one before it.
  void settle();

  // Requests the server has answered so far (Questions leaves out prepares).
  long long requests();

 private:
  // A private copy of the settings, with long limits; removed with it, also
  // when the connection cannot be made.
  struct PrivateCopy {
    std::string path;
    ~PrivateCopy();
  } settings_;
  db::Connection c_;
};

}  // namespace bench
