#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// Where the settings file is: the explicit path if given, else the environment
// variable REPLICADOR_CONFIG, else the per-user configuration folder
// ($XDG_CONFIG_HOME or ~/.config)/ReplicadorMarivel/replicador.cnf.
std::string settingsPath(const std::optional<std::string>& explicitPath = {});

// Throws db::Error when the file, or a file it includes, holds a password and
// can be read by group or others. A missing file is not checked here (opening
// the connection reports it).
void checkSettingsFile(const std::string& path);

// What opening a connection needs to know beyond what the library applies.
// Defaults of the limits below: the longest a branch answer took in the
// benchmark on a 50 ms, 250 kB/s link is under 3 s (a batch of a thousand
// new products while the other lane sends the next), so 45 s leaves a wide
// margin and still notices a dead link within a minute; a lock wait ends
// before a read does, so that it is reported as a lock.
inline constexpr unsigned kDefaultReadTimeout = 45;
inline constexpr unsigned kDefaultWriteTimeout = 45;
inline constexpr unsigned kDefaultLockWaitTimeout = 30;
// A session of ours that the server hears nothing from is ended after this
// long, so that a run whose link died lets go of the branch table's lock
// within minutes, not the server's hours; a connection kept idle between
// runs is then opened again when next used.
inline constexpr unsigned kDefaultIdleTimeout = 600;
inline constexpr std::array<unsigned, 3> kDefaultReconnectWaits{2, 10, 30};

struct ConnectionSettings {
  std::string tlsKey;     // the first key that asks for TLS; empty when none does
  std::string verifyKey;  // the key that asks to verify the server's certificate, or empty
  // `ssl`, `ssl-enforce` or `tls-enforce` set to false and no key asking for
  // TLS: plain text even with a server that offers TLS. Otherwise TLS is used
  // whenever the server offers it.
  bool tlsOff = false;
  bool pinned = false;          // a certificate fingerprint to check (ssl-fp, tls-fplist…)
  bool ownAuthorities = false;  // ssl-ca, ssl-capath, tls-ca or tls-capath given
  bool remote = false;          // the host is neither local nor a loopback address
  bool compress = false;        // compress the client protocol's traffic
  // `compress=...` lines (file, line) that the library reads as "on" whatever
  // their value; when `compress` is false they must not reach it.
  std::set<std::pair<std::string, int>> compressLines;
  // Limits in seconds, so that no wait on a silent link lasts for ever: each
  // read and each write on the connection, and a lock held by another session.
  unsigned readTimeout = kDefaultReadTimeout;
  unsigned writeTimeout = kDefaultWriteTimeout;
  unsigned lockWaitTimeout = kDefaultLockWaitTimeout;
  unsigned idleTimeout = kDefaultIdleTimeout;  // the session's wait_timeout
  // Seconds to wait before each new attempt when the connection is lost in
  // the middle of a run (`reconnect-waits=2,10,30`; empty: no new attempt).
  std::vector<unsigned> reconnectWaits{kDefaultReconnectWaits.begin(), kDefaultReconnectWaits.end()};
  // What the connection will use, as the library reads it (the last line
  // wins) over the program's defaults, for a failure to name.
  std::string host;  // empty: the local socket
  std::string port = "3306";
  std::string user = "root";
  std::string database = "beleza";
  unsigned connectTimeout = 10;
  // What the library is given to read instead of the file (optionsFor): the
  // entries checked here, less the `compress` lines when it is off.
  std::string libraryOptions;
};

// Whether a connection made with `s` checks the server's certificate against
// the system's certificate authorities (verifying, with none of its own).
inline bool needsSystemAuthorities(const ConnectionSettings& s) {
  return !s.tlsOff && !s.verifyKey.empty() && !s.ownAuthorities;
}

// Whether some connection the settings file configures ([central] and every
// branch) would; true when a group cannot be read, which its connection
// reports.
bool anyNeedsSystemAuthorities(const std::string& path);

// Whether a connection compresses: as the group says (`setting`), else on for
// a server on another machine, off for `localhost`, a loopback address or no
// host (the library's local socket). Names are not resolved.
bool compressionFor(std::string_view host, std::optional<bool> setting);

// Checks the settings file for a connection from `group` and says what TLS it
// asks for. Throws db::Error (Portuguese, printable) when the path is not a
// readable file, an include is missing or loops, a line is malformed, a
// password is readable by others, the group is missing from every file read,
// a `port` the connection reads is not a number from 1 to 65535, or a
// `compress` it reads is not bare, 1/on/true/yes or 0/off/false/no.
ConnectionSettings checkSettings(const std::string& path, const std::string& group);

// What the headless run checks before a run: everything checkSettings checks
// (a missing file included) for [central] and, when `branch`, for
// [juazeiro]; so a wrong file is named in its own error rather than behind
// the fixed connection warning. Throws db::Error.
void checkEndpointSettings(const std::string& path, bool branch);
// The same for [central] and each of `branchGroups`.
void checkEndpointSettings(const std::string& path, const std::vector<std::string>& branchGroups);

}  // namespace db
