#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/history.h"
#include "app/options.h"
#include "app/window.h"
#include "db/connection.h"
#include "db/printable.h"
#include "db/settings.h"
#include "platform/platform.h"
#include "replication/hash_cache.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// A GUI-subsystem program has no console: borrow the one of the shell that
// started it, so --run and --help can print.
void attachParentConsole() {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
    std::ios::sync_with_stdio();
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
#ifdef _WIN32
  if (options.run || options.preview || options.help || !options.error.empty()) attachParentConsole();
#endif
  if (options.help) {
    std::cout << usage();
    return 0;
  }
  if (options.version) {
    std::cout << kAppName << " " << REPLICADOR_VERSION << std::endl;
    return 0;
  }
  if (!options.error.empty()) {
    std::cerr << "ReplicadorMarivel: " << options.error << " (ReplicadorMarivel --help mostra as opções)" << std::endl;
    return 2;
  }
  // Before any thread: it may change the environment.
  db::skipSystemAuthoritiesUnlessNeeded(db::settingsPath(options.config));
  // Beside the run history: the run's hashes of the catalogue, for the next run.
  replication::setHashCacheFolder(std::filesystem::path(historyPath()).parent_path().string(), REPLICADOR_VERSION);
  if (options.preview) {
    platform::installStopHandlers();
    return runPreview(options, std::cout, std::cerr);
  }
  if (options.run) {
    platform::installStopHandlers();
    std::string report;
    const int status =
        runHeadless(options, std::cout, std::cerr, isatty(fileno(stdout)) != 0 && !options.json, &report);
    // A failed scheduled run shows in the system's own log (Windows' Event
    // Log; on Linux the journal has standard error already).
    if (status != 0) platform::reportToSystemLog(status != 3, report);
    return status;
  }
  if (!haveDisplay(options)) {
    std::cerr << "ReplicadorMarivel: não há tela para abrir a janela (DISPLAY vazio); "
                 "sem tela, use ReplicadorMarivel --run"
              << std::endl;
    return 2;
  }
  return runWindow(options, argv[0]);
}
