#include "replication/local_files.h"

#include <iostream>
#include <mutex>

namespace replication {

std::string named(const std::string& path, const std::string& why) { return "arquivo local " + path + ": " + why; }

void warnLocalFile(const std::string& why) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::cerr << why << "; deixado de lado" << std::endl;
}

}  // namespace replication
