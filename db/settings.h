#pragma once

#include <optional>
#include <string>

namespace db {

// Where the settings file is: the explicit path if given, else the environment
// variable REPLICADOR_CONFIG, else the per-user configuration folder
// ($XDG_CONFIG_HOME or ~/.config)/ReplicadorMarivel/replicador.cnf.
std::string settingsPath(const std::optional<std::string>& explicitPath = {});

// Throws db::Error when the file holds a password and can be read by group or others.
// A missing file is not checked here (opening the connection reports it).
void checkSettingsFile(const std::string& path);

}  // namespace db
