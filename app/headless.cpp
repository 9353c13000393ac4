#include "app/headless.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>

#include "app/history.h"
#include "db/branches.h"
#include "db/endpoints.h"
#include "db/printable.h"
#include "db/settings.h"
#include "platform/platform.h"
#include "replication/preview.h"
#include "replication/run.h"

HeadlessRun::HeadlessRun(std::ostream& out, std::ostream& err, bool branch, bool terminal,
                         std::function<Clock::time_point()> now)
    : out_(out), err_(err), branch_(branch), terminal_(terminal), now_(std::move(now)) {}

bool HeadlessRun::ask(const std::string&, const std::string&) { return true; }

void HeadlessRun::warn(const std::string& text, const std::string&) {
  endLine();
  err_ << text << std::endl;
}

void HeadlessRun::connectionFailed(const std::string& reason) {
  endLine();
  err_ << reason << std::endl;
}

void HeadlessRun::setStatus(const std::string& text) {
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

void HeadlessRun::print(const std::string& text) {
  printedAny_ = true;
  hasPending_ = false;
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
  for (const auto& b : branches) {
    out_ << replication::summaryLine(b) << std::endl;
    if (const std::string w = plainTextWarning(b.label, b.group, b.link); !w.empty()) err_ << w << std::endl;
  }
  if (!historyPath_.empty())
    if (const std::string why = appendHistory(historyPath_, branches); !why.empty()) err_ << why << std::endl;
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

int runHeadless(const Options& options, std::ostream& out, std::ostream& err, bool terminal) {
  const std::string path = db::settingsPath(options.config);
  const auto chosen = chooseBranches(options, path, err);
  if (!chosen) return 2;

  db::Endpoints endpoints(path);
  const Chosen branches = endpointsFor(*chosen, path);
  HeadlessRun window(out, err, branches.juazeiro, terminal);
  window.setOtherBranches(branches.pointers());
  window.setHistoryPath(historyPath());
  replication::Outcome outcome;
  try {
    outcome = replication::btnAtualizarClick(endpoints, window);
  } catch (const std::exception& e) {
    window.finish();
    err << e.what() << std::endl;
    return 1;
  }
  window.finish();
  switch (outcome) {
    case replication::Outcome::Done: return 0;
    case replication::Outcome::DoneWithChanges:
      return 3;  // every product written; the list of those the branch changed is on err
    case replication::Outcome::Aborted:
    case replication::Outcome::LeftOut: return 1;  // the warnings are already on err
    case replication::Outcome::Interrupted:
      err << "Interrompido entre dois produtos: os anteriores à parada estão gravados por inteiro." << std::endl;
      return 1;
  }
  return 1;
}
