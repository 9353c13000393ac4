// Reads the KEY=VALUE lines that scripts/servers.sh writes to servers.env.

#include "sample/servers_env.h"

#include <fstream>
#include <map>
#include <stdexcept>

namespace sample {

ServersEnv readServersEnv(const std::string& dir) {
  const std::string path = dir + "/servers.env";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path + " (did scripts/servers.sh start run?)");
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  auto value = [&](const std::string& key) {
    const auto it = env.find(key);
    if (it == env.end() || it->second.empty()) throw std::runtime_error(path + " has no " + key);
    return it->second;
  };
  ServersEnv s;
  s.dir = dir;
  s.settingsFile = value("CONFIG");
  s.centralPort = std::stoi(value("CENTRAL_PORT"));
  s.branchPort = std::stoi(value("BRANCH_PORT"));
  if (const auto it = env.find("LONE_PORT"); it != env.end() && !it->second.empty()) s.lonePort = std::stoi(it->second);
  return s;
}

}  // namespace sample
