// Where the pair of throwaway servers that scripts/servers.sh started listens.

#pragma once

#include <string>

namespace sample {

struct ServersEnv {
  std::string dir;
  std::string settingsFile;  // [central] and [juazeiro], written by the script
  int centralPort = 0;
  int branchPort = 0;
  int lonePort = 0;  // 0 unless started with the lone branch
};

// Reads DIR/servers.env. Throws std::runtime_error naming the file when it is
// missing or lacks a port or the settings file.
ServersEnv readServersEnv(const std::string& dir);

}  // namespace sample
