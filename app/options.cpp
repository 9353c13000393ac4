#include "app/options.h"

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--run") {
      o.run = true;
    } else if (a == "--no-branch") {
      o.noBranch = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--config") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        o.error = "--config needs a file name";
        return o;
      }
      o.config = args[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      o.config = a.substr(9);
      if (o.config->empty()) {
        o.error = "--config needs a file name";
        return o;
      }
    } else {
      o.rest.push_back(a);
    }
  }
  if (o.help) return o;
  if (o.run && !o.rest.empty()) {
    o.error = "unknown argument: " + o.rest.front();
  } else if (o.noBranch && !o.run) {
    o.error = "--no-branch goes with --run (in the window, untick JUAZEIRO)";
  }
  return o;
}

std::string usage() {
  return R"(Usage: ReplicadorMarivel [--config FILE]
       ReplicadorMarivel --run [--no-branch] [--config FILE]

Copies the product table cadprod from the central server to the branch
Juazeiro: inserts the products the branch lacks and updates the others.

Without --run the window opens; its button "Atualizar" starts the copy.

  --run          copy without a window and without the question: status on
                 standard output, warnings and failures on standard error;
                 Ctrl-C stops between products
  --no-branch    with --run: walk the central products without opening or
                 writing the branch (the unticked JUAZEIRO box)
  --config FILE  settings file in the MySQL option-file format, groups
                 [central] and [juazeiro] (host, port, database, user,
                 password, ssl-*); it must not be readable by group or others.
                 Default: $REPLICADOR_CONFIG, else
                 ($XDG_CONFIG_HOME or ~/.config)/ReplicadorMarivel/replicador.cnf
  --help         this text

Exit status of --run: 0 when the copy ends with "CONCLUÍDO COM SUCESSO...",
1 when it does not, 2 for a bad command line or a refused settings file.
)";
}
