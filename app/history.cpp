#include "app/history.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string_view>

#include "db/printable.h"
#include "platform/platform.h"
#include "replication/local_files.h"

namespace {

// A name or a message in one field of one line: its control characters
// shown, as everywhere else, so that none can end the field or the line.
std::string oneLine(const std::string& s) { return db::printable(s); }

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  platform::localTime(seconds, tm);
  // The offset is what the local clock reads ahead of UTC: computed, as
  // strftime's %z names the zone instead on Windows.
  using namespace std::chrono;
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  const long long local = duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + tm.tm_hour * 3600LL +
                          tm.tm_min * 60LL + tm.tm_sec;
  const long long offset = (local - static_cast<long long>(seconds)) / 60;
  const long long minutes = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

std::string newRunId() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  platform::localTime(now, tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  std::random_device random;
  char tail[8];
  std::snprintf(tail, sizeof tail, "-%04x", static_cast<unsigned>(random() & 0xffff));
  return std::string(text) + tail;
}

std::string historyPath() {
  return (std::filesystem::path(platform::dataHome()) / "ReplicadorMarivel" / "runs.log").string();
}

std::string historyLine(const replication::BranchSummary& s, const std::string& runId) {
  std::string branch = s.label;
  if (branch.rfind("Filial ", 0) == 0) branch = branch.substr(7);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(s.end - s.start).count());
  std::string line = "início=" + isoTime(s.start) + "\tfim=" + isoTime(s.end) + "\texecução=" + runId +
                     "\tfilial=" + oneLine(branch) + "\tresultado=" + replication::resultText(s.result) +
                     "\tinseridos=" + std::to_string(s.inserted) + "\tatualizados=" + std::to_string(s.updated) +
                     "\tsem_mudança=" + std::to_string(s.unchanged) +
                     "\tbytes=" + (s.bytes >= 0 ? std::to_string(s.bytes) : "-") + "\tsegundos=" + seconds +
                     "\treconexões=" + std::to_string(s.reconnections);
  if (s.link.opened)
    line += std::string("\ttls=") + (s.link.encrypted ? "sim" : "não") +
            "\tcertificado=" + (s.link.verified ? "verificado" : "não verificado");
  if (s.nonTransactional) line += "\ttransações=não";
  if (!s.failure.empty()) line += "\tfalha=" + oneLine(s.failure);
  return line;
}

namespace {

std::string appendLines(const std::string& path, const std::string& lines) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty())
    if (const std::string why = replication::ownFolder(folder); !why.empty()) return "histórico: " + why;
  const replication::OwnFile file(path, replication::OwnFile::Use::Append);
  if (!file.open()) return "histórico: " + file.why();
  if (const std::string why = file.append(lines); !why.empty()) return "histórico " + path + ": " + why;
  return "";
}

}  // namespace

std::string appendHistory(const std::string& path, const std::vector<replication::BranchSummary>& branches,
                          const std::string& runId) {
  std::string lines;
  for (const auto& b : branches) lines += historyLine(b, runId) + '\n';
  return appendLines(path, lines);
}

std::string appendRunFailure(const std::string& path, std::chrono::system_clock::time_point start,
                             const std::string& failure, const std::string& runId) {
  return appendLines(path, "início=" + isoTime(start) + "\tfim=" + isoTime(std::chrono::system_clock::now()) +
                               "\texecução=" + runId + "\tfilial=Central\tresultado=falhou\tfalha=" + oneLine(failure) +
                               '\n');
}
