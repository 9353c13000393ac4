#pragma once

#include <optional>
#include <string>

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
struct ConnectionSettings {
  std::string tlsKey;     // the first key that asks for TLS; empty when none does
  std::string verifyKey;  // the key that asks to verify the server's certificate, or empty
};

// Checks the settings file for a connection from `group` and says what TLS it
// asks for. Throws db::Error (Portuguese, printable) when the path is not a
// readable file, an include is missing or loops, a line is malformed, a
// password is readable by others, the group is missing from every file read,
// or a `port` the connection reads is not a number from 1 to 65535.
ConnectionSettings checkSettings(const std::string& path, const std::string& group);

// What the window and the headless run check before a run: the password rule,
// and for an existing file everything checkSettings checks for [central] and,
// when `branch`, for [juazeiro]; so a wrong file is named in its own error
// rather than behind the fixed connection warning. Throws db::Error.
void checkEndpointSettings(const std::string& path, bool branch);

}  // namespace db
