#pragma once

// What the main window's tests share: a real core on a profile of its own in a temporary data
// directory (DHT discovery off), the event loop run until something holds, and modal dialogs
// answered by a timer. Interface thread only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/mainwindow/main_window.h"
#include "norvex/app/app_test_util.h"
#include "platform/keystore/keystore.h"

namespace dovavarod::mainwindow::windowtest {

// A real core on a profile of its own, DHT discovery off.
struct Profile {
  std::filesystem::path dir;
  tasks::TaskRunner runner{std::chrono::milliseconds(50)};
  std::shared_ptr<bridge::Backend> backend;

  explicit Profile(const std::function<void(settings::GUISettings&)>& ui = {}) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the storage key goes to the profile's file
    char tmpl[] = "/tmp/dovavarod-window-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const norvex::config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
    auto configured = norvex::app::testing::ConfigureOffline(env, [](norvex::config::Config& c) {
      c.Discovery.DhtEnabled = false;
      c.Identity.DisplayName = "Tester";
    });
    EXPECT_TRUE(configured) << configured.error().Text();
    bridge::OpenOptions o;
    o.app.env = env;
    o.backend.runner = &runner;
    auto opened = bridge::OpenBackend(norvex::Context::Background(), std::move(o));
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) backend = *opened;
    if (backend && ui) {
      auto s = backend->LoadSettings(norvex::Context::Background());
      ui(s);
      EXPECT_TRUE(backend->SaveSettings(norvex::Context::Background(), s));
    }
  }
  ~Profile() {
    if (backend) (void)backend->CloseCore();
    backend.reset();
    runner.Close();
    std::filesystem::remove_all(dir);
  }
  norvex::app::Bootstrap& boot() const {
    return static_cast<bridge::AppCore*>(backend->core())->Boot();
  }
  norvex::SecretBytes storageKey() const {
    auto ks = platform::keystore::Keystore::Open(norvex::Context::Background(), dir.string());
    EXPECT_TRUE(ks);
    auto key = ks->Find(norvex::Context::Background());
    EXPECT_TRUE(key && *key);
    return **key;
  }
  std::vector<int> exits;
  std::unique_ptr<mainWindow> window(MainWindowOptions o = {}) {
    o.runner = &runner;
    o.exitLoop = [this](int code) { exits.push_back(code); };
    auto w = mainWindow::create(qApp, backend, o);
    EXPECT_TRUE(w);
    return w ? std::move(*w) : nullptr;
  }
};

// Runs the event loop until done holds or the bound passes.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Closes every modal dialog that opens, after a moment, and counts them with their texts.
struct ModalAnswerer {
  QTimer timer;
  int answered = 0;
  std::vector<QString> titles;
  // The text of each one's details label, empty when it has none.
  std::vector<QString> details;
  explicit ModalAnswerer(int afterMs = 20) {
    timer.setInterval(afterMs);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        titles.push_back(d->windowTitle());
        auto* text = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
        details.push_back(text != nullptr ? text->text() : QString());
        ++answered;
        d->reject();
      }
    });
    timer.start();
  }
};

}  // namespace dovavarod::mainwindow::windowtest
