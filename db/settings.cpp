#include "db/settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/branches.h"
#include "db/error.h"
#include "db/messages.h"
#include "db/names.h"
#include "db/option_file.h"
#include "db/printable.h"
#include "platform/platform.h"

namespace db {

std::string settingsPath(const std::optional<std::string>& explicitPath) {
  if (explicitPath && !explicitPath->empty()) return *explicitPath;
  if (const char* env = std::getenv("REPLICADOR_CONFIG"); env && *env) return env;
  return (std::filesystem::path(platform::configHome()) / "ReplicadorMarivel" / "replicador.cnf").string();
}

namespace {

void checkPasswords(const OptionFile& f) {
  for (const std::string& file : f.files) {
    const bool holds = std::any_of(f.entries.begin(), f.entries.end(), [&](const auto& e) {
      const std::string k = detail::lowerName(e.key);
      return e.file == file && (k == "password" || k == "passwd");
    });
    if (holds && platform::othersMayAccess(file)) throw Error(msg::passwordReadableByOthers(printable(file)));
  }
}

bool isPort(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 5) return false;
  if (!std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(*v);
  return n >= 1 && n <= 65535;
}

// Every TLS key that Connector/C reads from an option file, and `ssl`, which
// the command-line client reads. Each asks for TLS unless set to false.
// clang-format off
constexpr std::array<std::string_view, 27> kTlsKeys = {
    "ssl",         "ssl-ca",         "ssl-capath",    "ssl-cert",   "ssl-cipher",
    "ssl-crl",     "ssl-crlpath",    "ssl-enforce",   "ssl-fp",     "ssl-fp-list",
    "ssl-fplist",  "ssl-key",        "ssl-passphrase", "ssl-verify-server-cert",
    "tls-ca",      "tls-capath",     "tls-cert",      "tls-cipher", "tls-crl",
    "tls-crlpath", "tls-enforce",    "tls-fp",        "tls-fplist", "tls-key",
    "tls-passphrase", "tls-verify-peer", "tls-version"};
constexpr std::array<std::string_view, 5> kSwitches = {"ssl", "ssl-enforce", "tls-enforce",
                                                       "ssl-verify-server-cert", "tls-verify-peer"};
// clang-format on

template <std::size_t N>
bool among(const std::array<std::string_view, N>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The program's own keys: read here and never handed to the library, so
// that no version of it can take one for a key of its own.
constexpr std::array<std::string_view, 1> kOwnKeys = {kNameKey};

// Refuses a `nome` line that cannot name the branch of `group`: outside the
// branch's own group, blank, or with control characters.
void checkName(const OptionFile::Entry& e, const std::string& group) {
  const std::string where =
      msg::settingsLine(printable(e.file), e.line) + ": grupo [" + printable(e.group) + "]: " + printable(e.text);
  constexpr std::string_view kFilial = "filial-";
  const bool branchGroup = group == "juazeiro" || (group.rfind(kFilial, 0) == 0 && group.size() > kFilial.size());
  if (!branchGroup || e.group != group)
    throw Error(where + ": nome só vale no grupo da própria filial, [juazeiro] ou [filial-…]");
  const std::string value = e.value.value_or("");
  if (value.empty()) throw Error(where + ": falta o nome da filial depois de '=', como em nome=São José do Belmonte");
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    throw Error(where + ": o nome da filial tem caracteres de controle");
}

// As the command-line client reads a switch: bare means on.
bool switchedOn(const std::optional<std::string>& v) {
  if (!v) return true;
  const std::string s = detail::lowerName(*v);
  return s != "0" && s != "off" && s != "false" && s != "no";
}

// Seconds from 1 to a day, as plain digits; none otherwise.
std::optional<unsigned> timeoutValue(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 86400) return std::nullopt;
  return n;
}

// Up to ten waits of 0 to 3600 seconds, comma-separated; none when malformed.
std::optional<std::vector<unsigned>> waitsValue(const std::optional<std::string>& v) {
  std::vector<unsigned> out;
  if (!v) return std::nullopt;
  if (v->empty()) return out;
  std::size_t at = 0;
  while (at <= v->size()) {
    const std::size_t comma = std::min(v->find(',', at), v->size());
    const std::string item = v->substr(at, comma - at);
    if (item.empty() || item.size() > 4 || out.size() == 10) return std::nullopt;
    unsigned n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 3600) return std::nullopt;
    out.push_back(n);
    at = comma + 1;
  }
  return out;
}

// The value of a `compress` line: none when it is neither on nor off.
std::optional<bool> compressValue(const std::optional<std::string>& v) {
  if (!v) return true;
  const std::string s = detail::lowerName(*v);
  if (s == "1" || s == "on" || s == "true" || s == "yes") return true;
  if (s == "0" || s == "off" || s == "false" || s == "no") return false;
  return std::nullopt;
}

bool loopback(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return platform::loopbackAddress(h);
}

}  // namespace

bool compressionFor(std::string_view host, std::optional<bool> setting) {
  if (setting) return *setting;
  return !host.empty() && detail::lowerName(std::string(host)) != "localhost" && !loopback(host);
}

void checkSettingsFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return;
  checkPasswords(readOptionFile(path));
}

ConnectionSettings checkSettings(const std::string& path, const std::string& group) {
  const OptionFile f = readOptionFile(path);
  checkPasswords(f);
  if (!f.problems.empty()) throw Error(f.problems.front());
  checkGroups(f);
  if (!f.groups.count(group)) throw Error(msg::groupMissing(printable(path), printable(group)));

  const std::vector<std::string> read = groupsReadFor(group);
  // The last value of each TLS key wins, as it does in the library.
  std::vector<const OptionFile::Entry*> tls;
  ConnectionSettings s;
  std::string host;
  std::optional<bool> compress;
  std::set<std::pair<std::string, int>> own;
  for (const auto& e : f.entries) {
    if (std::find(read.begin(), read.end(), e.group) == read.end()) continue;
    if (among(kOwnKeys, e.key)) {
      if (e.key == kNameKey) checkName(e, group);
      own.emplace(e.file, e.line);
      continue;
    }
    if (e.key == "port" && !isPort(e.value))
      throw Error(msg::badPort(printable(e.file), printable(e.group), printable(e.value.value_or(""))));
    if (e.key == "host") host = e.value.value_or("");
    if (e.key == "port") s.port = *e.value;
    if (e.key == "user") s.user = printable(e.value.value_or(""));
    if (e.key == "database") s.database = printable(e.value.value_or(""));
    if (e.key == "connect-timeout")
      if (const auto seconds = timeoutValue(e.value)) s.connectTimeout = *seconds;
    if (unsigned* limit = e.key == "read-timeout" || e.key == "read_timeout"             ? &s.readTimeout
                          : e.key == "write-timeout" || e.key == "write_timeout"         ? &s.writeTimeout
                          : e.key == "lock-wait-timeout" || e.key == "lock_wait_timeout" ? &s.lockWaitTimeout
                          : e.key == "idle-timeout"                                      ? &s.idleTimeout
                                                                                         : nullptr) {
      const std::optional<unsigned> seconds = timeoutValue(e.value);
      if (!seconds)
        throw Error(
            msg::badTimeout(printable(e.file), printable(e.group), printable(e.key), printable(e.value.value_or(""))));
      *limit = *seconds;
    }
    if (e.key == "reconnect-waits" || e.key == "reconnect_waits") {
      const auto waits = waitsValue(e.value);
      if (!waits) throw Error(msg::badWaits(printable(e.file), printable(e.group), printable(e.value.value_or(""))));
      s.reconnectWaits = *waits;
    }
    if (e.key == "compress") {
      compress = compressValue(e.value);
      if (!compress) throw Error(msg::badCompress(printable(e.file), printable(e.group), printable(*e.value)));
      // The library skips a bare key and reads any value as "on".
      if (e.value) s.compressLines.emplace(e.file, e.line);
    }
    if (!among(kTlsKeys, e.key)) continue;
    const auto same = std::find_if(tls.begin(), tls.end(), [&](auto* t) { return t->key == e.key; });
    if (same != tls.end())
      *same = &e;
    else
      tls.push_back(&e);
  }
  s.host = printable(host);
  s.compress = compressionFor(host, compress);
  s.remote = compressionFor(host, std::nullopt);
  for (const auto* e : tls) {
    if (among(kSwitches, e->key) && !switchedOn(e->value)) {
      if (e->key == "ssl" || e->key == "ssl-enforce" || e->key == "tls-enforce") s.tlsOff = true;
      continue;
    }
    if (s.tlsKey.empty()) s.tlsKey = e->key;
    if (e->key.find("-fp") != std::string::npos) s.pinned = true;
    if (e->key == "ssl-verify-server-cert" || e->key == "tls-verify-peer") s.verifyKey = e->key;
    if (e->key == "ssl-ca" || e->key == "ssl-capath" || e->key == "tls-ca" || e->key == "tls-capath")
      s.ownAuthorities = true;
  }
  if (!s.tlsKey.empty()) s.tlsOff = false;
  if (!s.compress) own.insert(s.compressLines.begin(), s.compressLines.end());
  s.libraryOptions = optionsFor(f, group, own);
  return s;
}

bool anyNeedsSystemAuthorities(const std::string& path) {
  std::vector<std::string> groups{"central"};
  for (const Branch& b : branchesIn(path)) groups.push_back(b.group);
  try {
    return std::any_of(groups.begin(), groups.end(),
                       [&](const std::string& g) { return needsSystemAuthorities(checkSettings(path, g)); });
  } catch (const Error&) {
    return true;
  }
}

void checkEndpointSettings(const std::string& path, bool branch) {
  checkEndpointSettings(path, branch ? std::vector<std::string>{"juazeiro"} : std::vector<std::string>{});
}

void checkEndpointSettings(const std::string& path, const std::vector<std::string>& branchGroups) {
  checkSettingsFile(path);
  // A missing file too: refused as any other that cannot be read.
  checkSettings(path, "central");
  for (const std::string& group : branchGroups) checkSettings(path, group);
}

}  // namespace db
