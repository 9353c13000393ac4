#include "db/settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "db/error.h"

namespace db {

std::string settingsPath(const std::optional<std::string>& explicitPath) {
  if (explicitPath && !explicitPath->empty()) return *explicitPath;
  if (const char* env = std::getenv("REPLICADOR_CONFIG"); env && *env) return env;
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = home;
    base += "/.config";
  } else {
    base = ".";
  }
  return base + "/ReplicadorMarivel/replicador.cnf";
}

namespace {

bool holdsPassword(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::string key;
    while (i < line.size() && line[i] != '=' && !std::isspace(static_cast<unsigned char>(line[i])))
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
    if (key == "password" || key == "passwd") return true;
  }
  return false;
}

}  // namespace

void checkSettingsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && holdsPassword(path)) {
    throw Error("settings file " + path +
                " holds a password but can be read by other users; "
                "restrict it with: chmod 600 " + path);
  }
}

}  // namespace db
