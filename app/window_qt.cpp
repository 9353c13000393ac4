// The window's start on Linux: Qt.

#include <QApplication>
#include <QIcon>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/uReplicador.h"
#include "app/window.h"
#include "db/printable.h"
#include "db/settings.h"

// Without a display Qt would abort with a text of its own: say what to do.
bool haveDisplay(const Options& options) {
#if defined(__linux__)
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return true;
  return std::find(options.rest.begin(), options.rest.end(), "-platform") != options.rest.end();
#else
  (void)options;
  return true;
#endif
}

int runWindow(const Options& options, char* program) {
  // Qt sees only the arguments that are not ours, and takes out its own
  // (-platform, -style...); whatever is left is unknown.
  std::vector<std::string> rest = options.rest;
  std::vector<char*> qtArgv{program};
  for (std::string& arg : rest) qtArgv.push_back(arg.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArgv.size()) - 1;
  QApplication app(qtArgc, qtArgv.data());
  QApplication::setApplicationName(QString::fromLatin1(kAppName));
  QApplication::setApplicationVersion(QStringLiteral(REPLICADOR_VERSION));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/ReplicadorMarivel.png")));

  const QStringList unknown = QCoreApplication::arguments().mid(1);
  if (!unknown.isEmpty()) {
    std::cerr << "ReplicadorMarivel: argumento desconhecido: " << db::printable(unknown.front().toStdString())
              << "\nVeja ReplicadorMarivel --help" << std::endl;
    return 2;
  }

  // Sim/Não on the question whatever the desktop's language: the operators
  // read Portuguese.
  installPortugueseQtTexts();

  TForm1 Form1(db::settingsPath(options.config));
  Form1.show();
  return QApplication::exec();
}
