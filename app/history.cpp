#include "app/history.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "platform/platform.h"
#include "replication/local_files.h"

namespace {

std::string localTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  platform::localTime(seconds, tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// A message on one line of its own field.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

std::string word(std::string s) {
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}

}  // namespace

std::string historyPath() {
  return (std::filesystem::path(platform::dataHome()) / "ReplicadorMarivel" / "runs.log").string();
}

std::string historyLine(const replication::BranchSummary& s) {
  std::string branch = s.label;
  if (branch.rfind("Filial ", 0) == 0) branch = branch.substr(7);
  std::string line = "início=" + localTime(s.start) + "\tfim=" + localTime(s.end) + "\tfilial=" + branch +
                     "\tresultado=" + word(replication::resultText(s.result)) +
                     "\tinseridos=" + std::to_string(s.inserted) + "\tatualizados=" + std::to_string(s.updated) +
                     "\tsem_mudança=" + std::to_string(s.unchanged) +
                     "\tbytes=" + (s.bytes >= 0 ? std::to_string(s.bytes) : "-");
  if (s.link.opened)
    line += std::string("\ttls=") + (s.link.encrypted ? "sim" : "não") +
            "\tcertificado=" + (s.link.verified ? "verificado" : "não_verificado");
  if (s.nonTransactional) line += "\ttransações=não";
  if (!s.failure.empty()) line += "\tfalha=" + oneLine(s.failure);
  return line;
}

std::string appendHistory(const std::string& path, const std::vector<replication::BranchSummary>& branches) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty())
    if (const std::string why = replication::ownFolder(folder); !why.empty()) return "histórico: " + why;
  const replication::OwnFile file(path, replication::OwnFile::Use::Append);
  if (!file.open()) return "histórico: " + file.why();
  std::string lines;
  for (const auto& b : branches) lines += historyLine(b) + '\n';
  if (const std::string why = file.append(lines); !why.empty()) return "histórico " + path + ": " + why;
  return "";
}
