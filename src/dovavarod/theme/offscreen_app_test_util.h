#pragma once

#include <QApplication>

#include "dovavarod/theme/theme.h"

namespace dovavarod::theme {

// A QApplication on the platform QT_QPA_PLATFORM names at device pixel ratio 1; when styled, with
// Fusion and the default theme's sheet installed, as the program runs them. For tests and
// benchmarks; argc and argv must outlive it.
inline QApplication* newTestApplication(int& argc, char** argv, bool styled) {
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  auto* app = new QApplication(argc, argv);
  if (styled) {
    applyGlobalQtStyle();
    app->setStyleSheet(QString::fromStdString(themeStyleSheet("default")));
  }
  return app;
}

// The same on Qt's offscreen platform.
inline QApplication* newOffscreenApplication(int& argc, char** argv, bool styled) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return newTestApplication(argc, argv, styled);
}

// One styled application for a whole benchmark binary, made on first use.
inline QApplication& benchmarkApplication() {
  static int argc = 1;
  static char name[] = "dovavarod_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = newOffscreenApplication(argc, argv, true);
  return *app;
}

}  // namespace dovavarod::theme
