#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/test_products.h"
#include "app/test_settings.h"
#include "testing/scratch_dir.h"
#include "testing/test_servers.h"

namespace {

namespace ts = testing_support;

struct Result {
  int exitCode = -1;
  std::vector<std::string> out;    // status lines on standard output
  std::vector<std::string> links;  // the summary: "Filial …: …" lines after them
  std::string err;
};

std::vector<std::string> lines(const QByteArray& bytes) {
  std::vector<std::string> v;
  for (const QByteArray& l : bytes.split('\n'))
    if (!l.isEmpty()) v.push_back(l.toStdString());
  return v;
}

// Runs the built program, with REPLICADOR_CONFIG as given (unset when empty),
// on Qt's offscreen platform unless `display` is false (no display at all).
Result runProgram(const QStringList& args, const QString& configEnv = {}, bool display = true) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("REPLICADOR_CONFIG");
  if (!configEnv.isEmpty()) env.insert("REPLICADOR_CONFIG", configEnv);
  if (display) {
    env.insert("QT_QPA_PLATFORM", "offscreen");
  } else {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
  }
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(REPLICADOR_EXE), args);
  Result r;
  if (!p.waitForFinished(120000)) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "the program did not end";
  }
  if (p.exitStatus() == QProcess::NormalExit) r.exitCode = p.exitCode();
  for (std::string& l : lines(p.readAllStandardOutput()))
    (l.rfind("Filial ", 0) == 0 ? r.links : r.out).push_back(std::move(l));
  r.err = p.readAllStandardError().toStdString();
  return r;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

class Headless : public ::testing::Test {
 protected:
  void SetUp() override { ts::recreateCadprod(); }
  const std::string& settings() const { return ts::servers().settingsFile; }

  // `--run` on the test settings, in the background.
  void startRun(QProcess& p) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("REPLICADOR_CONFIG");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(REPLICADOR_EXE), {"--run", "--config", q(settings())});
  }

  // The test settings plus [filial-petrolina]: a fresh database of its own on
  // the branch server.
  std::unique_ptr<app_testing::TempSettings> withPetrolina() const {
    const std::string db = ts::database("petrolina");
    ts::exec("juazeiro", "create database " + db);
    ts::exec("juazeiro", "create table " + db + ".cadprod like " + ts::database() + ".cadprod");
    const std::string real = app_testing::readFile(settings());
    return std::make_unique<app_testing::TempSettings>(
        real + "\n[filial-petrolina]\nhost=127.0.0.1\nport=" + std::to_string(ts::servers().branchPort) +
        "\ndatabase=" + db + "\nuser=root\npassword=" + app_testing::passwordIn(real) + "\n");
  }
};

TEST_F(Headless, RunCopiesTheCatalogueWithoutAsking) {
  app_testing::insertProducts("central", 1, 25);
  app_testing::insertProducts("juazeiro", 3, 1, 50);
  const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);

  const Result r = runProgram({"--run", "--config", q(settings())});

  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.front(), "CONECTANDO...");
  EXPECT_EQ(r.out.back(), "CONCLUÍDO COM SUCESSO...");
  // The summary after the last status; the test branch offers TLS, and
  // nothing in the settings asks for it.
  ASSERT_EQ(r.links.size(), 1u);
  const std::string& summary = r.links[0];
  EXPECT_EQ(summary.rfind("Filial Juazeiro: concluído em ", 0), 0u) << summary;
  for (const char* part : {"; 24 inseridos, 1 atualizados, 0 sem mudança; ", " MB trafegados; ",
                           "; conexão com TLS, certificado do servidor não verificado"})
    EXPECT_NE(summary.find(part), std::string::npos) << part << " in " << summary;
  EXPECT_EQ(r.err, "");
  // And the run history, in the data folder the tests point to.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  std::ifstream log(std::string(data) + "/ReplicadorMarivel/runs.log");
  std::string line, last;
  while (std::getline(log, line)) last = line;
  EXPECT_NE(last.find("\tfilial=Juazeiro\tresultado=concluído\tinseridos=24\tatualizados=1\tsem_mudança=0\t"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("\ttls=sim\tcertificado=não verificado"), std::string::npos) << last;
  // Beside it, the run's hashes of the catalogue, kept for the next run.
  bool kept = false;
  for (const auto& f : std::filesystem::directory_iterator(std::string(data) + "/ReplicadorMarivel"))
    kept = kept || (f.path().filename().string().rfind("hashes-", 0) == 0 && f.last_write_time() >= before);
  EXPECT_TRUE(kept);
  EXPECT_EQ(app_testing::products("juazeiro"), app_testing::products("central"));
}

// The run's last line in the history of the data folder the tests point to.
std::string lastHistoryLine() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (!data) return "";
  std::ifstream log(std::string(data) + "/ReplicadorMarivel/runs.log");
  std::string line, last;
  while (std::getline(log, line)) last = line;
  return last;
}

std::string field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 1;
  return line.substr(from, line.find('\t', from) - from);
}

// --json: one object on standard output, as a monitor parses it, and the
// same run in the history; --quiet: the summary only. A run that fails
// before any branch leaves its line too, and its object.
TEST_F(Headless, JsonQuietAndAHistoryLineForEveryRun) {
  app_testing::insertProducts("central", 1, 12);
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("REPLICADOR_CONFIG");
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(REPLICADOR_EXE), {"--run", "--json", "--config", q(settings())});
  ASSERT_TRUE(p.waitForFinished(120000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  const QByteArray out = p.readAllStandardOutput();
  EXPECT_EQ(out.count('\n'), 1) << "one object, nothing else: " << out.toStdString();
  QJsonParseError error;
  const QJsonObject run = QJsonDocument::fromJson(out, &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << ": " << out.toStdString();
  EXPECT_EQ(run["codigo_saida"].toInt(-1), 0);
  EXPECT_TRUE(run["falha"].isNull());
  const QJsonArray branches = run["filiais"].toArray();
  ASSERT_EQ(branches.size(), 1);
  const QJsonObject b = branches[0].toObject();
  EXPECT_EQ(b["filial"].toString(), "Juazeiro");
  EXPECT_EQ(b["grupo"].toString(), "juazeiro");
  EXPECT_EQ(b["resultado"].toString(), "concluído");
  EXPECT_EQ(b["inseridos"].toInt(), 12);
  EXPECT_EQ(b["atualizados"].toInt(), 0);
  EXPECT_EQ(b["sem_mudanca"].toInt(), 0);
  EXPECT_GT(b["bytes"].toDouble(), 0);
  EXPECT_GE(b["segundos"].toDouble(-1), 0);
  EXPECT_EQ(b["reconexoes"].toInt(-1), 0);
  EXPECT_TRUE(b["tls"].toBool());
  EXPECT_FALSE(b["certificado_verificado"].toBool(true));
  EXPECT_TRUE(b["falha"].isNull());
  const std::string line = lastHistoryLine();
  EXPECT_EQ(field(line, "execução"), run["execucao"].toString().toStdString()) << line;
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(field(line, "início"), iso)) << line;
  EXPECT_TRUE(std::regex_match(run["inicio"].toString().toStdString(), iso)) << out.toStdString();

  const Result quiet = runProgram({"--run", "--quiet", "--config", q(settings())});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.empty()) << quiet.out.front();
  ASSERT_EQ(quiet.links.size(), 1u);
  EXPECT_NE(quiet.links[0].find("12 sem mudança"), std::string::npos) << quiet.links[0];

  const std::string real = app_testing::readFile(settings());
  app_testing::ClosedPort closed;
  const app_testing::TempSettings centralDown(
      app_testing::withSetting(real, "central", "port", std::to_string(closed.port())));
  p.start(QStringLiteral(REPLICADOR_EXE), {"--run", "--json", "--config", q(centralDown.path())});
  ASSERT_TRUE(p.waitForFinished(120000));
  EXPECT_EQ(p.exitCode(), 1);
  const QJsonObject failed = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
  EXPECT_EQ(failed["codigo_saida"].toInt(-1), 1);
  EXPECT_TRUE(failed["falha"].toString().contains("Não foi possível conectar na Central"))
      << failed["falha"].toString().toStdString();
  EXPECT_TRUE(failed["filiais"].toArray().isEmpty());
  const std::string failure = lastHistoryLine();
  EXPECT_EQ(field(failure, "filial"), "Central") << failure;
  EXPECT_EQ(field(failure, "resultado"), "falhou") << failure;
  EXPECT_NE(field(failure, "falha").find("Não foi possível conectar na Central"), std::string::npos) << failure;
  EXPECT_EQ(field(failure, "execução"), failed["execucao"].toString().toStdString());

  const Result missing = runProgram({"--run", "--config", "/nenhum/replicador.cnf"});
  EXPECT_EQ(missing.exitCode, 2) << "as any settings file that cannot be read\n" << missing.err;
  EXPECT_NE(field(lastHistoryLine(), "falha").find("/nenhum/replicador.cnf"), std::string::npos) << lastHistoryLine();
}

// A settings file the program cannot take exactly as the client library
// would read it, or whose groups do not each mean one thing, is refused
// before anything is opened: exit 2, a message naming what is wrong.
TEST_F(Headless, BadSettingsFilesAreRefusedBeforeAnythingIsWritten) {
  app_testing::insertProducts("central", 1, 5);
  const std::string real = app_testing::readFile(settings());
  const std::string branch = "host=127.0.0.1\nport=" + std::to_string(ts::servers().branchPort) +
                             "\nuser=root\npassword=" + app_testing::passwordIn(real) + "\n";
  const testing_support::ScratchDir dir("replicador-ruins");
  const std::string fifo = (dir.path() / "fifo.cnf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string large;
  while (large.size() <= 1000000) large += "# um comentário longo, repetido até passar do limite de tamanho\n";

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> errHas;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"capitals", real + "[Filial-Sobral]\n" + branch, {"linha", "grupo [Filial-Sobral] desconhecido", "quis dizer [filial-sobral]?"}},
      {"a space", real + "[filial sobral]\n" + branch, {"grupo [filial sobral] desconhecido", "quis dizer [filial-sobral]?"}},
      {"an underscore", real + "[filial_petrolina]\n" + branch, {"quis dizer [filial-petrolina]?"}},
      {"a plural", real + "[filiais-sobral]\n" + branch, {"quis dizer [filial-sobral]?"}},
      {"no name", real + "[filial-]\n" + branch, {"grupo [filial-] desconhecido", "[filial-NOME]"}},
      {"the centre misspelled", real + "[centra]\n" + branch, {"grupo [centra]", "quis dizer [central]?"}},
      {"a branch without its prefix", real + "[petrolina]\n" + branch, {"quis dizer [filial-petrolina]?"}},
      {"a tab in a group", real + "[filial-x\tresultado=concluído]\n" + branch, {"[filial-x\\x09resultado=concluído]"}},
      {"an escape in a group", real + "[filial-\x1b[2Jx]\n" + branch, {"[filial-\\x1b[2Jx]"}},
      {"one name twice", real + "[filial-crato]\n" + branch + "[filial-sobral]\nnome=Crato\n" + branch,
       {"[filial-crato]", "[filial-sobral]", "mesmo nome"}},
      {"a group in other capitals", real + "[filial-crato]\n" + branch + "[filial-Crato]\n" + branch,
       {"[filial-crato]", "[filial-Crato]", "mesmo nome"}},
      {"a name that is another's group", real + "[filial-crato]\nnome=Sobral\n" + branch + "[filial-sobral]\n" + branch,
       {"[filial-crato]", "[filial-sobral]"}},
      {"a line the library reads in two", real + "[filial-sobral]\ninit-command=set @a='" + std::string(4100, 'x') + "' port=1\n",
       {"linha", "mais de 4000 caracteres"}},
      {"a group name too long", real + "[filial-" + std::string(5000, 'a') + "]\n" + branch, {"mais de 4000 caracteres"}},
      {"a NUL byte", real + "[filial-sobral]\nhost=127.0.0.1" + std::string(1, '\0') + "9\n", {"byte nulo"}},
      {"too large", real + large, {"mais de 1000 kB"}},
      {"a FIFO included", real + "!include " + fifo + "\n", {fifo, "não é um arquivo comum"}},
      {"a device included", real + "!include /dev/zero\n", {"/dev/zero", "não é um arquivo comum"}},
  };
  // clang-format on
  std::vector<std::pair<std::string, Case>> runs;
  std::vector<std::unique_ptr<app_testing::TempSettings>> files;
  for (const Case& c : cases) {
    files.push_back(std::make_unique<app_testing::TempSettings>(c.text));
    runs.push_back({files.back()->path(), c});
  }
  // Files that are not files.
  runs.push_back({fifo, {"a FIFO", "", {fifo, "não é um arquivo comum"}}});
  runs.push_back({dir.path().string(), {"a folder", "", {"é uma pasta"}}});
  runs.push_back({(dir.path() / "nenhum.cnf").string(), {"missing", "", {"não existe", "replicador.cnf.example"}}});

  for (const auto& [path, c] : runs) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    const Result r = runProgram({"--run", "--config", q(path)});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "nothing waits";
    for (const std::string& words : c.errHas) EXPECT_NE(r.err.find(words), std::string::npos) << words << "\n" << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
    EXPECT_TRUE(r.out.empty()) << r.out.front();
    EXPECT_EQ(ts::rows("juazeiro", "select count(*) from cadprod").at(0), "0");
  }
}

TEST_F(Headless, OutcomesAndExitStatus) {
  // One case sets the branch server's global sql_mode.
  const ts::ServerWide alone;
  const std::string real = app_testing::readFile(settings());
  app_testing::ClosedPort closed;
  const app_testing::TempSettings centralDown(
      app_testing::withSetting(real, "central", "port", std::to_string(closed.port())));
  const app_testing::TempSettings branchDown(
      app_testing::withSetting(real, "juazeiro", "port", std::to_string(closed.port())));
  const app_testing::TempSettings readable(real, 0644);
  const QString cnf = q(settings());

  struct Case {
    const char* name;
    std::function<void()> setUp;
    QStringList args;
    QString configEnv;
    int exitCode;
    std::string lastOut;              // "" when nothing is printed
    std::vector<std::string> errHas;  // "" for an empty standard error
    int branchRows;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"unticked branch walks without writing",
       [] { app_testing::insertProducts("central", 1, 8); },
       {"--run", "--no-branch", "--config", cnf}, {}, 0, "CONCLUÍDO COM SUCESSO...", {""}, 0},
      {"settings from REPLICADOR_CONFIG",
       [] { app_testing::insertProducts("central", 1, 4); },
       {"--run"}, cnf, 0, "CONCLUÍDO COM SUCESSO...", {""}, 4},
      {"empty central table", [] {}, {"--run", "--config", cnf}, {}, 0,
       "CONCLUÍDO COM SUCESSO...", {""}, 0},
      {"refused statement at the 7th of 10",
       [] {
         app_testing::insertProducts("central", 1, 10);
         ts::exec("juazeiro", "alter table cadprod add constraint nao_sete check (codprod <> 7)");
       },
       {"--run", "--config", cnf}, {}, 1, "PRODUTOS 7 de 10", {"nao_sete", "7"}, 6},
      {"central unreachable",
       [] { app_testing::insertProducts("central", 1, 3); },
       {"--run", "--config", q(centralDown.path())}, {}, 1, "CONECTANDO...",
       {"Não foi possível conectar na Central", "Can't connect"}, 0},
      {"branch unreachable",
       [] { app_testing::insertProducts("central", 1, 3); },
       {"--run", "--config", q(branchDown.path())}, {}, 1, "CONECTANDO...",
       {"Não foi possível conectar na Filial Juazeiro", "Can't connect"}, 0},
      {"settings readable by others",
       [] { app_testing::insertProducts("central", 1, 3); },
       {"--run", "--config", q(readable.path())}, {}, 2, "", {readable.path()}, 0},
      {"argumento desconhecido", [] {}, {"--run", "--bogus"}, {}, 2, "", {"--bogus"}, 0},
      {"a value the branch changed",
       [] {
         app_testing::insertProducts("central", 1, 3);
         ts::exec("central", "update cadprod set descricao = 'um texto longo' where codprod = 2");
         ts::exec("juazeiro", "alter table cadprod modify descricao varchar(5)");
         ts::exec("juazeiro", "set global sql_mode = ''");  // cuts instead of refusing
       },
       {"--run", "--config", cnf}, {}, 3, "CONCLUÍDO COM SUCESSO...",
       {"alterados por ela", "codprod=2", "descricao"}, 3},
  };
  // clang-format on
  const std::string password = app_testing::passwordIn(real);
  for (const Case& c : cases) {
    ts::recreateCadprod();
    ts::exec("juazeiro", "set global sql_mode = default");
    c.setUp();

    const Result r = runProgram(c.args, c.configEnv);

    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err;
    if (c.lastOut.empty()) {
      EXPECT_TRUE(r.out.empty()) << c.name << ": " << (r.out.empty() ? "" : r.out.front());
    } else {
      ASSERT_FALSE(r.out.empty()) << c.name;
      EXPECT_EQ(r.out.back(), c.lastOut) << c.name;
    }
    for (const std::string& part : c.errHas) {
      if (part.empty())
        EXPECT_EQ(r.err, "") << c.name;
      else
        EXPECT_NE(r.err.find(part), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_EQ(r.err.find(password), std::string::npos) << c.name << ": password shown";
    EXPECT_EQ(app_testing::products("juazeiro").size(), std::size_t(c.branchRows)) << c.name;
  }
  ts::exec("juazeiro", "set global sql_mode = default");
}

TEST_F(Headless, TerminationStopsBetweenProducts) {
  constexpr int kProducts = 20000;  // many round trips: the run outlasts the signal
  app_testing::insertProducts("central", 1, kProducts);
  QProcess p;
  startRun(p);
  ASSERT_TRUE(p.waitForReadyRead(60000)) << "no first status";
  p.terminate();  // SIGTERM, as Ctrl-C's SIGINT
  ASSERT_TRUE(p.waitForFinished(120000));

  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "stopped by the run, not by the signal";
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_NE(p.readAllStandardError().indexOf("Interrompido"), -1);
  const auto central = app_testing::products("central");
  const auto branch = app_testing::products("juazeiro");
  EXPECT_LT(branch.size(), std::size_t{kProducts});
  EXPECT_EQ(branch, std::vector<std::string>(central.begin(), central.begin() + branch.size()));
}

// Two runs at once on one branch (the nightly timer and an operator's, two
// PCs): the second is refused at once, saying who writes, with exit status 1
// and a line in the history; the branch ends with every product once.
TEST_F(Headless, SecondRunOnABranchBeingWrittenIsRefused) {
  constexpr int kProducts = 20000;
  app_testing::insertProducts("central", 1, kProducts);
  const auto hold = app_testing::holdInsertOf(15000);
  QProcess first;
  startRun(first);
  ASSERT_TRUE(app_testing::insertHeld()) << first.readAllStandardError().toStdString();

  const Result second = runProgram({"--run", "--config", q(settings())});
  app_testing::letGo(*hold);
  ASSERT_TRUE(first.waitForFinished(120000));

  EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("A Filial Juazeiro já está sendo atualizada por outra execução (sessão "),
            std::string::npos)
      << second.err;
  ASSERT_EQ(second.links.size(), 1u);
  EXPECT_EQ(second.links[0].rfind("Filial Juazeiro: falhou em ", 0), 0u) << second.links[0];
  EXPECT_EQ(ts::rows("juazeiro", "select count(*), count(distinct codprod) from cadprod"),
            std::vector<std::string>{"20000|20000"});
  EXPECT_EQ(app_testing::products("juazeiro"), app_testing::products("central"));
  std::ifstream log(std::string(std::getenv("XDG_DATA_HOME")) + "/ReplicadorMarivel/runs.log");
  bool logged = false;
  for (std::string line; std::getline(log, line);)
    logged |= line.find("\tresultado=falhou\t") != std::string::npos &&
              line.find("já está sendo atualizada por outra execução") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Something planted at the run history's path: a named pipe (the run used
// to hang there for ever after its last status), a link to another file
// (which it appended to). The run ends as it would, the history passed
// over with one line on standard error, the link's target untouched.
TEST_F(Headless, PlantedHistoryIsPassedOverWithoutWaiting) {
  app_testing::insertProducts("central", 1, 30);
  const testing_support::ScratchDir data("replicador-dados");
  const std::filesystem::path folder = data.path() / "ReplicadorMarivel";
  const std::filesystem::path log = folder / "runs.log", target = data.path() / "alvo";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a named pipe", [&] { ::mkfifo(log.c_str(), 0600); }, "não é um arquivo comum"},
      {"a link", [&] { std::filesystem::create_symlink(target, log); }, "é um link simbólico"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(target) << "alheio\n";
    c.plant();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("REPLICADOR_CONFIG");
    env.insert("XDG_DATA_HOME", q(data.path().string()));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(REPLICADOR_EXE), {"--run", "--config", q(settings())});
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished();
      ADD_FAILURE() << "the run did not end";
      continue;
    }
    EXPECT_EQ(p.exitCode(), 0);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find("histórico: arquivo local " + log.string() + ": " + c.why), std::string::npos) << err;
    EXPECT_EQ(app_testing::readFile(target.string()), "alheio\n");
  }
}

// --branch chooses among the configured branches; without it, all of them
// are written, each summarized.
TEST_F(Headless, BranchesAreChosenByName) {
  app_testing::insertProducts("central", 1, 40);
  const auto both = withPetrolina();
  const QString cnf = q(both->path());
  const auto count = [](const std::string& db) {
    return std::stoi(ts::rows("juazeiro", "select count(*) from " + db + ".cadprod").at(0));
  };

  Result r = runProgram({"--run", "--config", cnf, "--branch", "nenhuma"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("filial desconhecida: nenhuma"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("são: Juazeiro, Petrolina)"), std::string::npos) << r.err;

  r = runProgram({"--run", "--config", cnf, "--branch", "PETROLINA"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(count(ts::database("petrolina")), 40);
  EXPECT_EQ(count(ts::database()), 0) << "Juazeiro was not chosen";
  ASSERT_EQ(r.links.size(), 1u);
  EXPECT_EQ(r.links[0].rfind("Filial Petrolina: concluído em ", 0), 0u) << r.links[0];

  ts::exec("central", "update cadprod set descricao = 'outra' where codprod = 3");
  r = runProgram({"--run", "--config", cnf});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.back(), "CONCLUÍDO COM SUCESSO...");
  EXPECT_EQ(count(ts::database()), 40);
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_NE(r.links[0].find("Filial Juazeiro: concluído em "), std::string::npos) << r.links[0];
  EXPECT_NE(r.links[1].find("0 inseridos, 1 atualizados, 39 sem mudança"), std::string::npos) << r.links[1];
}

// A preview waiting on the branch (its table locked by another session)
// stops as soon as it is told to, without waiting for the lock's limit.
TEST_F(Headless, PreviewStopsWhenTerminated) {
  app_testing::insertProducts("central", 1, 100);
  const auto lock = ts::connect("juazeiro");
  ts::exec(*lock, "lock tables cadprod write");
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("REPLICADOR_CONFIG");
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(REPLICADOR_EXE), {"--preview", "--config", q(settings())});
  const std::string waiting =
      "select count(*) from information_schema.processlist where state like 'Waiting for table%' and db = '" +
      ts::database() + "'";
  bool blocked = false;
  for (int i = 0; i < 3000 && !blocked; ++i) {
    blocked = ts::rows("juazeiro", waiting).at(0) != "0";
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(blocked) << p.readAllStandardError().toStdString();
  p.terminate();
  ASSERT_TRUE(p.waitForFinished(20000)) << "waited for the lock";
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_NE(p.readAllStandardError().indexOf("Previsão interrompida: nada foi escrito."), -1);
  EXPECT_EQ(p.readAllStandardOutput(), "");
  ts::exec(*lock, "unlock tables");
}

// The preview's counts and lists are what the run then writes; nothing is
// written by it; once the run is done a second preview finds nothing to do.
TEST_F(Headless, PreviewSaysWhatTheRunThenWrites) {
  app_testing::insertProducts("central", 1, 60);
  const auto both = withPetrolina();
  const QString cnf = q(both->path());
  // Juazeiro as a run leaves it, then 10 products gone and 5 changed.
  ASSERT_EQ(runProgram({"--run", "--config", cnf, "--branch", "juazeiro"}).exitCode, 0);
  ts::exec("juazeiro", "delete from cadprod where codprod > 50");
  ts::exec("juazeiro", "update cadprod set pcompra = pcompra + 1 where codprod in (5, 6, 7, 8, 9)");
  const auto before = app_testing::products("juazeiro");

  Result r = runProgram({"--preview", "--config", cnf});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> all = r.out;
  all.insert(all.end(), r.links.begin(), r.links.end());  // lines starting "Filial "
  const auto has = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) != all.end(); };
  EXPECT_TRUE(has("Filial Juazeiro: 10 a inserir, 5 a atualizar, 45 sem mudança"));
  EXPECT_TRUE(has("Filial Petrolina: 60 a inserir, 0 a atualizar, 0 sem mudança"));
  EXPECT_TRUE(has("  inserir codprod=51"));
  EXPECT_TRUE(has("  … e mais 10 (--all mostra todos)")) << "Petrolina: 50 listed of 60";
  bool diff = false;
  for (const std::string& line : all)
    diff |= line.rfind("  atualizar codprod=5: pcompra ", 0) == 0 && line.find(" → ") != std::string::npos;
  EXPECT_TRUE(diff);
  EXPECT_EQ(app_testing::products("juazeiro"), before) << "the preview wrote nothing";
  EXPECT_EQ(ts::rows("juazeiro", "select count(*) from " + ts::database("petrolina") + ".cadprod").at(0), "0");

  r = runProgram({"--run", "--config", cnf});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_NE(r.links[0].find("; 10 inseridos, 5 atualizados, 45 sem mudança;"), std::string::npos) << r.links[0];
  EXPECT_NE(r.links[1].find("; 60 inseridos, 0 atualizados, 0 sem mudança;"), std::string::npos) << r.links[1];

  r = runProgram({"--preview", "--all", "--config", cnf, "--branch", "juazeiro"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.links.size(), 1u);
  EXPECT_EQ(r.links[0], "Filial Juazeiro: 0 a inserir, 0 a atualizar, 60 sem mudança");
}

// The process killed outright mid-run (power cut, kill -9): every product on
// the branch is whole, the batch in flight is rolled back by the server, and
// a rerun completes.
TEST_F(Headless, KilledMidRunLeavesWholeProductsAndARerunCompletes) {
  constexpr int kProducts = 20000;
  app_testing::insertProducts("central", 1, kProducts);
  QProcess p;
  startRun(p);
  ASSERT_TRUE(p.waitForStarted());
  const auto count = [] { return std::stoi(ts::rows("juazeiro", "select count(*) from cadprod").at(0)); };
  for (int i = 0; i < 6000 && count() < 3000 && p.state() == QProcess::Running; ++i) QThread::msleep(5);
  p.kill();  // SIGKILL
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << "the run ended before it was killed";

  const auto central = app_testing::products("central");
  const auto branch = app_testing::products("juazeiro");
  EXPECT_LT(branch.size(), std::size_t{kProducts});
  // Committed in product order, whole batches: a prefix of the centre.
  EXPECT_EQ(branch, std::vector<std::string>(central.begin(), central.begin() + branch.size()));

  const Result r = runProgram({"--run", "--config", q(settings())});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(app_testing::products("juazeiro"), central);
}

TEST(HeadlessHelp, ExplainsTheOptions) {
  const Result r = runProgram({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.front(), "Uso: ReplicadorMarivel [--config ARQUIVO]");
  EXPECT_EQ(r.err, "");
}

// A first contact on a machine without a display: a line saying what to do,
// never Qt's abort; a wrong line gets one line and the way to the usage.
TEST(HeadlessHelp, FirstContactWithoutADisplay) {
  struct Case {
    QStringList args;
    int exitCode;
    std::string errHas;
  };
  const Case cases[] = {
      {{}, 2, "não há tela para abrir a janela"},
      {{"--previa"}, 2, "argumento desconhecido: --previa"},
      {{"--no-branch"}, 2, "--no-branch só vale com --run"},
  };
  for (const Case& c : cases) {
    const Result r = runProgram(c.args, {}, false);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(' ').toStdString() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Qt platform plugin"), std::string::npos) << r.err;
    if (!c.args.isEmpty()) {
      EXPECT_NE(r.err.find("(ReplicadorMarivel --help mostra as opções)"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  const Result v = runProgram({"--version"}, {}, false);
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, std::vector<std::string>{"ReplicadorMarivel " REPLICADOR_VERSION});
}

}  // namespace
