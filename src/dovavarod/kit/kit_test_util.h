#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "dovavarod/theme/qt_environment_test_util.h"

namespace dovavarod::kit {

// The binary's Qt application, styled as the program styles it.
inline const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new theme::QtEnvironment(true));

// A folder beside the test binary for the pictures a run leaves to look at.
inline QString artifactDir(const QString& name) {
  const QString dir = QCoreApplication::applicationDirPath() + "/" + name;
  QDir().mkpath(dir);
  return dir;
}

// Answers the next modal dialog: once one is active, answer(dialog) runs on the interface thread
// (inside the dialog's own loop). A dialog still open after the bound is rejected so the test
// goes on, and the answer counts as late. Call before the code that opens the dialog.
class ModalAnswer {
 public:
  explicit ModalAnswer(std::function<void(QDialog*)> answer,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(3000))
      : answer_(std::move(answer)), bound_(bound) {
    clock_.start();
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout, [this] { tick(); });
    poll_.start();
  }

  bool answered() const { return answered_; }
  bool late() const { return late_; }

 private:
  void tick() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!answered_) {
      if (dialog != nullptr && dialog->isVisible()) {
        answered_ = true;
        answer_(dialog);
        return;
      }
    } else if (dialog == nullptr) {
      poll_.stop();
      return;
    }
    if (clock_.elapsed() > bound_.count()) {
      late_ = true;
      poll_.stop();
      if (dialog != nullptr) {
        dialog->reject();
      }
    }
  }

  std::function<void(QDialog*)> answer_;
  std::chrono::milliseconds bound_;
  QElapsedTimer clock_;
  QTimer poll_;
  bool answered_ = false;
  bool late_ = false;
};

}  // namespace dovavarod::kit
