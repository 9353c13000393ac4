#include "replication/comparison_time.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "replication/hash_cache.h"
#include "replication/local_files.h"

namespace replication {

namespace {

// One line a comparison, "branch<TAB>milliseconds", appended: the last one of a
// branch counts.
std::string fileIn(const std::string& folder) { return (std::filesystem::path(folder) / "comparacoes.log").string(); }

// Tabs and line ends would break the line.
std::string oneField(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

namespace {

// The file's lines, branch by branch, the last value of each; nothing when
// it cannot be read as this user's own.
std::vector<std::pair<std::string, long long>> readAll(const std::string& folder) {
  std::vector<std::pair<std::string, long long>> all;
  if (!checkOwnFolder(folder).empty()) return all;
  const OwnFile file(fileIn(folder), OwnFile::Use::Read);
  if (!file.open()) return all;
  const std::uint64_t size = file.size();
  if (size == 0 || size > (1u << 20)) return all;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!file.read(text.data(), text.size())) return all;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    char* rest = nullptr;
    const long long ms = std::strtoll(line.c_str() + tab + 1, &rest, 10);
    if (rest == line.c_str() + tab + 1 || *rest != '\0' || ms < 0 || ms >= 1000LL * 1000 * 1000) continue;
    const std::string branch = line.substr(0, tab);
    const auto known = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == branch; });
    if (known != all.end())
      known->second = ms;
    else
      all.emplace_back(branch, ms);
  }
  return all;
}

}  // namespace

std::optional<double> lastComparison(const std::string& branch) {
  const std::string folder = hashCacheFolder();
  if (folder.empty()) return std::nullopt;
  for (const auto& [name, ms] : readAll(folder))
    if (name == oneField(branch)) return ms / 1000.0;
  return std::nullopt;
}

void keepComparison(const std::string& branch, double seconds) {
  const std::string folder = hashCacheFolder();
  if (folder.empty() || !ownFolder(folder).empty()) return;
  const std::string path = fileIn(folder);
  std::string lines;
  bool grown = false;
  {
    const OwnFile old(path, OwnFile::Use::Read);
    grown = old.open() && old.size() > (64u << 10);
  }
  // Grown past a few thousand runs: written again, a line a branch (closed
  // first: Windows deletes no open file).
  if (grown) {
    for (const auto& [name, ms] : readAll(folder)) lines += name + '\t' + std::to_string(ms) + '\n';
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  const OwnFile file(path, OwnFile::Use::Append);
  if (!file.open()) return;
  // Milliseconds, an integer: the window's locale may write decimals otherwise.
  lines += oneField(branch) + '\t' + std::to_string(static_cast<long long>(seconds * 1000 + 0.5)) + '\n';
  (void)file.append(lines);
}

}  // namespace replication
