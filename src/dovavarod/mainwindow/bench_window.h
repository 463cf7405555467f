#pragma once

// A main window over the fake core for the benchmarks, shown offscreen, with no periodic refresh
// to disturb what they time.

#include <QApplication>
#include <chrono>
#include <memory>

#include "dovavarod/bridge/fake_core.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/theme/offscreen_app_test_util.h"

namespace dovavarod::mainwindow::bench {

struct Window {
  tasks::TaskRunner runner;
  std::unique_ptr<mainWindow> window;

  Window() {
    theme::benchmarkApplication();
    norvex::config::Config cfg;
    cfg.Discovery.DhtEnabled = false;
    auto backend = std::make_shared<bridge::Backend>(
        std::make_unique<bridge::testing::FakeCore>(cfg, bridge::testing::FakeScript{}), false);
    MainWindowOptions options;
    options.runner = &runner;
    options.refreshInterval = std::chrono::hours(1);
    options.exitLoop = [](int) {};
    if (auto made = mainWindow::create(qApp, backend, options)) window = std::move(*made);
  }
  ~Window() {
    window.reset();
    runner.Close();
  }
};

}  // namespace dovavarod::mainwindow::bench
