#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "dovavarod/theme/theme.h"

namespace dovavarod::theme {
namespace {

// Deriving a theme's sheet: a palette pass over the whole base sheet.
void BM_ThemeStyleSheet(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(themeStyleSheet("dark"));
  }
}
BENCHMARK(BM_ThemeStyleSheet)->Unit(benchmark::kMicrosecond);

QApplication& app() {
  static int argc = 1;
  static char name[] = "theme_bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* instance = [] {
    auto* a = new QApplication(argc, argv);
    applyGlobalQtStyle();
    return a;
  }();
  return *instance;
}

// A shown window of 300 widgets: labels, buttons, line edits and check boxes.
struct Window {
  QWidget root;
  Window() {
    auto* grid = new QGridLayout(&root);
    for (int i = 0; i < 300; ++i) {
      QWidget* w = nullptr;
      switch (i % 4) {
        case 0:
          w = new QLabel("Label");
          break;
        case 1:
          w = new QPushButton("Button");
          break;
        case 2:
          w = new QLineEdit("Text");
          break;
        default:
          w = new QCheckBox("Check");
          break;
      }
      if (i % 20 == 1) {
        w->setObjectName("primaryButton");
      }
      grid->addWidget(w, i / 15, i % 15);
    }
    root.show();
    QApplication::processEvents();
  }
};

// Switching the theme of a shown window, until it is drawn again.
void BM_ThemeSwitch(benchmark::State& state) {
  QApplication& a = app();
  Window window;
  const QString sheets[] = {QString::fromStdString(themeStyleSheet("default")),
                            QString::fromStdString(themeStyleSheet("dark"))};
  a.setStyleSheet(sheets[0]);
  int next = 1;
  for (auto _ : state) {
    a.setStyleSheet(sheets[next]);
    window.root.repaint();
    QApplication::processEvents();
    next ^= 1;
  }
  a.setStyleSheet(QString());
}
BENCHMARK(BM_ThemeSwitch)->Unit(benchmark::kMillisecond);

// The first sheet at start: the shown window had none before.
void BM_FirstApply(benchmark::State& state) {
  QApplication& a = app();
  Window window;
  const QString sheet = QString::fromStdString(themeStyleSheet("default"));
  for (auto _ : state) {
    state.PauseTiming();
    a.setStyleSheet(QString());
    QApplication::processEvents();
    state.ResumeTiming();
    a.setStyleSheet(sheet);
    window.root.repaint();
    QApplication::processEvents();
  }
  a.setStyleSheet(QString());
}
BENCHMARK(BM_FirstApply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::theme
