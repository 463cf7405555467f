#pragma once

// A main window over the fake core for the benchmarks, shown offscreen, with no periodic refresh
// to disturb what they time.

#include <QApplication>
#include <chrono>
#include <functional>
#include <memory>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/theme/offscreen_app_test_util.h"

namespace dovavarod::mainwindow::bench {

struct Window {
  tasks::TaskRunner runner;
  std::unique_ptr<mainWindow> window;

  // Over the given core, or a fake core that knows nothing; tune changes the options.
  explicit Window(std::unique_ptr<bridge::Core> core = nullptr,
                  const std::function<void(MainWindowOptions&)>& tune = nullptr) {
    theme::benchmarkApplication();
    if (!core)
      core = std::make_unique<bridge::testing::FakeCore>(config(), bridge::testing::FakeScript{});
    auto backend = std::make_shared<bridge::Backend>(std::move(core), false);
    MainWindowOptions options;
    options.runner = &runner;
    options.refreshInterval = std::chrono::hours(1);
    options.exitLoop = [](int) {};
    if (tune) tune(options);
    if (auto made = mainWindow::create(qApp, backend, options)) window = std::move(*made);
  }
  static norvex::config::Config config() {
    norvex::config::Config cfg;
    cfg.Discovery.DhtEnabled = false;
    return cfg;
  }
  ~Window() {
    window.reset();
    runner.Close();
  }
};

}  // namespace dovavarod::mainwindow::bench
