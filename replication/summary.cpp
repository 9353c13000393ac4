#include "replication/summary.h"

#include <cstdio>

#include "db/printable.h"

namespace replication {

std::string thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ".");
  return n < 0 ? "-" + digits : digits;
}

namespace {

// One decimal place, a comma for the point.
std::string decimal(double v, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, v);
  std::string s = text;
  if (const auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

}  // namespace

std::string resultText(BranchSummary::Result r) {
  switch (r) {
    case BranchSummary::Result::Done: return "concluído";
    case BranchSummary::Result::Failed: return "falhou";
    case BranchSummary::Result::Interrupted: return "interrompido";
    case BranchSummary::Result::NotConnected: return "não conectou";
  }
  return "?";
}

std::string linkText(const db::Connection::Link& link) {
  if (!link.opened) return "";
  if (!link.encrypted) return "conexão sem TLS (texto puro)";
  return std::string("conexão com TLS, certificado do servidor ") + (link.verified ? "verificado" : "não verificado");
}

std::string summaryLine(const BranchSummary& s) {
  const double seconds = std::chrono::duration<double>(s.end - s.start).count();
  // One line each, whatever a name or a server's text holds.
  std::string line = db::printable(s.label) + ": " + resultText(s.result) + " em " + decimal(seconds, 1) + " s";
  if (!s.failure.empty()) line += " (" + db::printable(s.failure) + ")";
  if (s.result != BranchSummary::Result::NotConnected)
    line += "; " + thousands(s.inserted) + " inseridos, " + thousands(s.updated) + " atualizados, " +
            thousands(s.unchanged) + " sem mudança";
  if (s.nonTransactional)
    line += "; a filial não suporta transações (motor " + s.engine + "): gravada produto a produto";
  if (s.reconnections > 0)
    line += "; reconectou " + std::to_string(s.reconnections) + (s.reconnections == 1 ? " vez" : " vezes");
  if (s.bytes >= 0) line += "; " + decimal(static_cast<double>(s.bytes) / 1e6, 2) + " MB trafegados";
  if (const std::string l = linkText(s.link); !l.empty()) line += "; " + l;
  return line;
}

}  // namespace replication
