#include "app/headless.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "app/history.h"
#include "db/branches.h"
#include "db/endpoints.h"
#include "db/printable.h"
#include "db/settings.h"
#include "platform/platform.h"
#include "replication/preview.h"
#include "replication/run.h"
#include "replication/texts.h"

HeadlessRun::HeadlessRun(std::ostream& out, std::ostream& err, bool branch, bool terminal,
                         std::function<Clock::time_point()> now, Speech speech)
    : out_(out), err_(err), branch_(branch), terminal_(terminal), now_(std::move(now)), speech_(speech) {}

bool HeadlessRun::ask(const std::string&, const std::string&) { return true; }

void HeadlessRun::say(const std::string& line) {
  endLine();
  err_ << line << std::endl;
  said_ += line + '\n';
}

void HeadlessRun::warn(const std::string& text, const std::string&) { say(text); }

void HeadlessRun::connectionFailed(const std::string& reason) { say(reason); }

void HeadlessRun::runBegins() { setStatus(std::string(replication::kConectando)); }

void HeadlessRun::setGaugeMax(int value) { rate_.restart(value, now_()); }

void HeadlessRun::setGaugeProgress(int value) {
  compare_.end();
  rate_.at(value, now_());
}

void HeadlessRun::failedBeforeBranches(std::chrono::system_clock::time_point start, const std::string& why) {
  if (!historyPath_.empty())
    if (const std::string no = appendRunFailure(historyPath_, start, why, runId_); !no.empty()) say(no);
}

void HeadlessRun::comparing(std::optional<double> lastSeconds, int products) {
  compare_.begin(lastSeconds, products, now_());
  rateShown_ = now_();
}

void HeadlessRun::processEvents() {
  if (speech_ != Speech::Normal || !compare_.going()) return;
  const Clock::time_point now = now_();
  if (now - rateShown_ < kRateInterval) return;
  if (const std::string text = compare_.text(now); !text.empty()) {
    rateShown_ = now;
    print(status_ + " (" + text + ")");
  }
}

void HeadlessRun::setStatus(const std::string& text) {
  status_ = text;
  if (speech_ != Speech::Normal) return;
  const Clock::time_point now = now_();
  if (!printedAny_ || now - lastPrint_ >= kStatusInterval) {
    lastPrint_ = now;
    print(text);
  } else {
    pending_ = text;
    hasPending_ = true;
  }
}

bool HeadlessRun::closing() { return platform::stopRequested(); }

void HeadlessRun::finish() {
  if (hasPending_) print(pending_);
  endLine();
}

void HeadlessRun::print(const std::string& status) {
  printedAny_ = true;
  hasPending_ = false;
  std::string text = status;
  // A product's status carries the rate now and then: a cron log shows how
  // the run went without a line per product.
  if (text.rfind(std::string(replication::kProdutos) + " ", 0) == 0) {
    const Clock::time_point now = now_();
    if (const std::string rate = rate_.text(); !rate.empty() && (terminal_ || now - rateShown_ >= kRateInterval)) {
      rateShown_ = now;
      text += " (" + rate + ")";
    }
  }
  if (terminal_) {
    // Carriage return, the text, then erase what a longer text left behind.
    out_ << '\r' << text << "\x1b[K" << std::flush;
    lineOpen_ = true;
  } else {
    out_ << text << std::endl;
  }
}

void HeadlessRun::endLine() {
  if (lineOpen_) {
    out_ << std::endl;
    lineOpen_ = false;
  }
}

std::string plainTextWarning(const std::string& label, const std::string& group, const db::Connection::Link& link) {
  if (!link.opened || link.encrypted || !link.remote) return "";
  return "Aviso: a " + label +
         " está em outra máquina e foi alcançada sem TLS: produtos e preços passaram legíveis pela "
         "rede. Ative TLS no servidor da filial, ou ponha ssl-ca e ssl-verify-server-cert no grupo [" +
         group + "] do arquivo de configuração.";
}

void HeadlessRun::summary(const std::vector<replication::BranchSummary>& branches) {
  finish();
  summaries_ = branches;
  for (const auto& b : branches) {
    if (speech_ != Speech::Json) out_ << replication::summaryLine(b) << std::endl;
    if (const std::string w = plainTextWarning(b.label, b.group, b.link); !w.empty()) say(w);
  }
  if (!historyPath_.empty())
    if (const std::string why = appendHistory(historyPath_, branches, runId_); !why.empty()) say(why);
}

namespace {

// The branches to work on: all those configured, those named, or none; and
// their settings checked. Nothing (the reason on `err`) when a name is
// unknown or the settings are refused.
std::optional<std::vector<db::Branch>> chooseBranches(const Options& options, const std::string& path,
                                                      std::ostream& err) {
  const std::vector<db::Branch> configured = db::branchesIn(path);
  std::vector<db::Branch> chosen;
  if (!options.noBranch && options.branches.empty()) chosen = configured;
  for (const std::string& name : options.branches) {
    const db::Branch* b = db::findBranch(configured, name);
    if (!b) {
      std::string known;
      for (const db::Branch& c : configured) known += (known.empty() ? "" : ", ") + c.name;
      err << "filial desconhecida: " << db::printable(name) << " (as filiais configuradas em " << db::printable(path)
          << " são: " << known << ")" << std::endl;
      return std::nullopt;
    }
    if (std::none_of(chosen.begin(), chosen.end(), [&](const db::Branch& c) { return c.group == b->group; }))
      chosen.push_back(*b);
  }
  std::vector<std::string> groups;
  for (const db::Branch& b : chosen) groups.push_back(b.group);
  try {
    db::checkEndpointSettings(path, groups);
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return std::nullopt;
  }
  return chosen;
}

}  // namespace

namespace {

// The preview's window: no question and no status, warnings and the
// reasons beside them on `err`; closing when SIGINT or SIGTERM arrived.
class PreviewWindow : public replication::RunWindow {
 public:
  PreviewWindow(std::ostream& err, bool juazeiro, std::vector<db::Endpoints*> others)
      : err_(err), juazeiro_(juazeiro), others_(std::move(others)) {}
  bool ask(const std::string&, const std::string&) override { return true; }
  void warn(const std::string& text, const std::string&) override { err_ << text << std::endl; }
  void connectionFailed(const std::string& reason) override { err_ << reason << std::endl; }
  void setStatus(const std::string&) override {}
  void setGaugeMax(int) override {}
  void setGaugeMin(int) override {}
  void setGaugeProgress(int) override {}
  void setControlsEnabled(bool) override {}
  bool branchTicked() override { return juazeiro_; }
  std::vector<db::Endpoints*> otherBranches() override { return others_; }
  void processEvents() override {}
  bool closing() override { return platform::stopRequested(); }
  bool keepsConnections() override { return false; }

 private:
  std::ostream& err_;
  bool juazeiro_;
  std::vector<db::Endpoints*> others_;
};

// Endpoints for each chosen branch besides Juazeiro, and whether Juazeiro is chosen.
struct Chosen {
  bool juazeiro = false;
  std::vector<std::unique_ptr<db::Endpoints>> others;
  std::vector<db::Endpoints*> pointers() const {
    std::vector<db::Endpoints*> out;
    for (const auto& e : others) out.push_back(e.get());
    return out;
  }
};

Chosen endpointsFor(const std::vector<db::Branch>& chosen, const std::string& path) {
  Chosen c;
  for (const db::Branch& b : chosen) {
    if (b.group == "juazeiro") {
      c.juazeiro = true;
      continue;
    }
    c.others.push_back(std::make_unique<db::Endpoints>(path, b));
  }
  return c;
}

}  // namespace

int runPreview(const Options& options, std::ostream& out, std::ostream& err) {
  const std::string path = db::settingsPath(options.config);
  const auto chosen = chooseBranches(options, path, err);
  if (!chosen) return 2;
  db::Endpoints central(path);
  const Chosen branches = endpointsFor(*chosen, path);
  PreviewWindow window(err, branches.juazeiro, branches.pointers());
  std::vector<replication::BranchForetold> foretold;
  try {
    foretold = replication::previewBranches(central, window, options.all ? 0 : 50);
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return 1;
  }
  if (window.closing()) {
    err << "Previsão interrompida: nada foi escrito." << std::endl;
    return 1;
  }
  if (foretold.empty()) return 1;  // the central server did not open (its warning on err)
  bool failed = false, writes = false;
  for (const replication::BranchForetold& f : foretold) {
    if (!f.preview) {
      // Most of a branch's errors name it already; the label only for the others.
      if (!f.warned)
        err << (f.failure.find(f.label) == std::string::npos ? f.label + ": " : std::string()) << f.failure
            << std::endl;
      failed = true;
      continue;
    }
    const replication::BranchPreview& p = *f.preview;
    out << f.label << ": " << replication::thousands(p.inserts) << " a inserir, " << replication::thousands(p.updates)
        << " a atualizar, " << replication::thousands(p.unchanged) << " sem mudança" << std::endl;
    for (const std::string& line : p.lines) out << "  " << line << std::endl;
    if (p.more > 0) out << "  … e mais " << replication::thousands(p.more) << " (--all mostra todos)" << std::endl;
    writes |= p.inserts + p.updates > 0 || !p.lines.empty();
  }
  return failed ? 1 : writes ? 3 : 0;
}

namespace {

// JSON text: the few characters JSON escapes; bytes that are not UTF-8 (a
// server's message may hold any) become U+FFFD.
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out += code;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out + "\"";
}

std::string jsonOrNull(const std::string& s) { return s.empty() ? "null" : jsonText(s); }

}  // namespace

std::string runJson(const std::string& runId, std::chrono::system_clock::time_point start, int status,
                    const std::vector<replication::BranchSummary>& branches, const std::string& failure) {
  std::string j = "{\"execucao\":" + jsonText(runId) + ",\"inicio\":" + jsonText(isoTime(start)) +
                  ",\"fim\":" + jsonText(isoTime(std::chrono::system_clock::now())) +
                  ",\"codigo_saida\":" + std::to_string(status) + ",\"falha\":" + jsonOrNull(failure) +
                  ",\"filiais\":[";
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const replication::BranchSummary& b = branches[i];
    std::string name = b.label;
    if (name.rfind("Filial ", 0) == 0) name = name.substr(7);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(b.end - b.start).count());
    j += std::string(i ? "," : "") + "{\"filial\":" + jsonText(name) + ",\"grupo\":" + jsonText(b.group) +
         ",\"resultado\":" + jsonText(replication::resultText(b.result)) +
         ",\"inseridos\":" + std::to_string(b.inserted) + ",\"atualizados\":" + std::to_string(b.updated) +
         ",\"sem_mudanca\":" + std::to_string(b.unchanged) +
         ",\"bytes\":" + (b.bytes >= 0 ? std::to_string(b.bytes) : "null") + ",\"segundos\":" + seconds +
         ",\"reconexoes\":" + std::to_string(b.reconnections) +
         ",\"tls\":" + (b.link.opened ? (b.link.encrypted ? "true" : "false") : "null") +
         ",\"certificado_verificado\":" + (b.link.opened ? (b.link.verified ? "true" : "false") : "null") +
         ",\"falha\":" + jsonOrNull(b.failure) + "}";
  }
  return j + "]}";
}

int runHeadless(const Options& options, std::ostream& out, std::ostream& err, bool terminal, std::string* report) {
  const auto start = std::chrono::system_clock::now();
  const std::string path = db::settingsPath(options.config);
  const HeadlessRun::Speech speech = options.json    ? HeadlessRun::Speech::Json
                                     : options.quiet ? HeadlessRun::Speech::Quiet
                                                     : HeadlessRun::Speech::Normal;
  std::ostringstream refusal;
  const auto chosen = chooseBranches(options, path, refusal);
  if (!chosen) {
    // Refused before any branch: said, and kept as the run's failure.
    std::string why = refusal.str();
    err << why << std::flush;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    const std::string runId = newRunId();
    if (const std::string no = appendRunFailure(historyPath(), start, why, runId); !no.empty()) err << no << std::endl;
    if (options.json) out << runJson(runId, start, 2, {}, why) << std::endl;
    if (report) *report = why;
    return 2;
  }

  db::Endpoints endpoints(path);
  const Chosen branches = endpointsFor(*chosen, path);
  HeadlessRun window(out, err, branches.juazeiro, terminal, HeadlessRun::Clock::now, speech);
  window.setOtherBranches(branches.pointers());
  window.setHistoryPath(historyPath());
  int status = 1;
  try {
    switch (replication::btnAtualizarClick(endpoints, window)) {
      case replication::Outcome::Done: status = 0; break;
      // Every product written; the list of those the branch changed is on err.
      case replication::Outcome::DoneWithChanges: status = 3; break;
      // The warnings are already on err.
      case replication::Outcome::Aborted:
      case replication::Outcome::LeftOut: status = 1; break;
      case replication::Outcome::Interrupted:
        window.finish();
        window.say("Interrompido entre dois produtos: os anteriores à parada estão gravados por inteiro.");
        status = 1;
        break;
    }
  } catch (const std::exception& e) {
    window.finish();
    window.say(e.what());
  }
  window.finish();
  std::string failure = status == 0 || status == 3 ? std::string() : window.said();
  while (!failure.empty() && failure.back() == '\n') failure.pop_back();
  if (options.json) out << runJson(window.runId(), start, status, window.summaries(), failure) << std::endl;
  if (report) {
    *report = window.said();
    for (const auto& b : window.summaries()) *report += replication::summaryLine(b) + '\n';
  }
  return status;
}
