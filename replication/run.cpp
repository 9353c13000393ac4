#include "replication/run.h"

#include <exception>
#include <optional>

#include "replication/batched_run.h"
#include "replication/product_step.h"
#include "replication/statement.h"

namespace replication {

namespace {

// Opens one endpoint; a failure is only the fixed warning (and the reason,
// beside it, for whoever reads it).
bool open(db::Connection& c, std::string_view warning, RunWindow& window) {
  try {
    offThread(window, [&c] { c.SetConnected(true); });
    return true;
  } catch (const std::exception& ex) {
    window.connectionFailed(ex.what());
    window.warn(std::string(warning), std::string(kAtencao));
    return false;
  }
}

// The products the branch stored with changes of its own, for the end-of-run
// warning; a long list is cut, the count always whole.
std::string changedSummary(const std::vector<std::string>& changed) {
  constexpr std::size_t kShown = 30;
  std::string text = std::string(kFilialAlterou) + " " + std::to_string(changed.size()) + " " +
                     (changed.size() == 1 ? "produto" : "produtos") + ":";
  for (std::size_t i = 0; i < changed.size() && i < kShown; ++i) text += "\n" + changed[i];
  if (changed.size() > kShown) text += "\n… e mais " + std::to_string(changed.size() - kShown);
  return text;
}

}  // namespace

Outcome btnAtualizarClick(db::Endpoints& e, RunWindow& window, Algorithm algorithm) {
  if (!window.ask(std::string(kPergunta), std::string(kAtencao))) return Outcome::Aborted;
  if (!open(e.Origem, kSemCentral, window)) return Outcome::Aborted;
  const bool branch = window.branchTicked();
  if (branch && !open(e.Juazeiro, kSemFilial, window)) return Outcome::Aborted;
  // A branch group that reaches the central server would overwrite the
  // master catalogue with the copy's conversions.
  if (branch) {
    if (const std::string same = offThread(window, [&e] { return e.sameServerAndDatabase(); });
        !same.empty()) {
      window.warn(std::string(kMesmoBanco) + " (" + same + "): " + std::string(kNadaEscrito) + ".",
                  std::string(kAtencao));
      return Outcome::Aborted;
    }
  }
  window.setControlsEnabled(false);

  db::Query& qryProduto = e.qryProduto;
  qryProduto.Close();
  // A large catalogue takes a while to arrive: keep the window painting.
  qryProduto.setFetchProgress([&window] { window.processEvents(); });
  try {
    qryProduto.Open();
  } catch (...) {
    qryProduto.setFetchProgress(nullptr);
    throw;
  }
  qryProduto.setFetchProgress(nullptr);
  const int QtRegistros = qryProduto.RecordCount();
  window.setStatus(std::string(kProdutos));
  window.setGaugeMax(qryProduto.RecordCount());
  window.setGaugeMin(0);

  std::optional<BranchSide> side;
  if (branch) side = BranchSide{offThread(window, [&e] { return readBranchTable(e.Juazeiro); }), {}};
  std::optional<Outcome> outcome;
  if (algorithm != Algorithm::PerProduct && side)
    outcome = walkBatched(e, window, QtRegistros, *side, algorithm == Algorithm::Batched);
  if (!outcome) outcome = walkProducts(e, window, QtRegistros, side ? &*side : nullptr, -1);
  if (outcome == Outcome::Interrupted) return Outcome::Interrupted;

  window.setControlsEnabled(true);
  window.setStatus(std::string(kConcluido));
  if (side && !side->changed.empty()) {
    window.warn(changedSummary(side->changed), std::string(kAtencao));
    return Outcome::DoneWithChanges;
  }
  return Outcome::Done;
}

}  // namespace replication
