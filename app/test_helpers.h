#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "app/uReplicador.h"

namespace app_testing {

// The one QApplication of a test program, made on first use and destroyed
// when the tests end, before the program's static objects (Qt's among them)
// go away. Without a chosen platform it runs offscreen, so widget tests need
// no display.
inline std::unique_ptr<QApplication>& appHolder() {
  static std::unique_ptr<QApplication> app;
  return app;
}

inline QApplication& testApp() {
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication>& app = appHolder();
  if (!app) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QApplication>(argc, argv);
    // Tests close windows with no event loop running; the program's quitting
    // on the last closed window is not under test here.
    QApplication::setQuitOnLastWindowClosed(false);
    installPortugueseQtTexts();
  }
  return *app;
}

class QtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { appHolder().reset(); }
};
inline ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// What a message box showed.
struct SeenBox {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  QString text;
  QString details;
  QStringList buttonTexts;  // as shown, in the box's order
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Answers the modal message boxes that come up, in order, with the given
// buttons, and records what each showed. `onAnswer`, when set, runs right
// after the n-th answer (0-based) is clicked.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers, std::function<void(int)> onAnswer = {})
      : answers_(std::move(answers)), onAnswer_(std::move(onAnswer)) {
    testApp();
    // Polled from whatever event loop runs: the box's own, or the run's.
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(5);
  }

  const std::vector<SeenBox>& seen() const { return seen_; }

 private:
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Marked rather than remembered: a later box may reuse the address.
    if (!box || !box->isVisible() || box->property("answered").toBool()) return;
    box->setProperty("answered", true);
    SeenBox s;
    s.icon = box->icon();
    s.title = box->windowTitle();
    s.text = box->text();
    s.details = box->detailedText();
    s.buttons = box->standardButtons();
    for (QAbstractButton* b : box->buttons()) s.buttonTexts << b->text();
    if (QPushButton* d = box->defaultButton()) s.defaultButton = box->standardButton(d);
    seen_.push_back(s);
    const int n = static_cast<int>(seen_.size()) - 1;
    const auto answer = n < static_cast<int>(answers_.size()) ? answers_[n] : QMessageBox::NoButton;
    QAbstractButton* b = box->button(answer);
    if (!b) {
      // An unexpected box: close it so the test ends and reports what it saw.
      box->done(QMessageBox::Cancel);
      return;
    }
    b->click();
    if (onAnswer_) onAnswer_(n);
  }

  std::vector<QMessageBox::StandardButton> answers_;
  std::function<void(int)> onAnswer_;
  std::vector<SeenBox> seen_;
  QTimer timer_;
};

}  // namespace app_testing
