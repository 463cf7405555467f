#pragma once

// What the main window's tests share: a real core on a profile of its own in a temporary data
// directory (DHT discovery off), the test's own store calls off the interface thread (the test
// main, window_test_main.cpp, refuses the store there through every test), the event loop run
// until something holds, and modal dialogs answered by a timer. Interface thread only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/main_window.h"
#include "norvex/app/app_test_util.h"
#include "norvex/storage/sqlite/store.h"
#include "platform/keystore/keystore.h"

namespace dovavarod::mainwindow::windowtest {

// Runs fn on a thread of its own and returns what it returned: the test's own store calls,
// which the test main refuses on the interface thread.
template <typename F>
auto offInterface(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::thread([&] { fn(); }).join();
  } else {
    std::optional<R> out;
    std::thread([&] { out.emplace(fn()); }).join();
    return std::move(*out);
  }
}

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
    auto opened = offInterface(
        [&] { return bridge::OpenBackend(norvex::Context::Background(), std::move(o)); });
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) backend = *opened;
    if (backend && ui) {
      auto s = offInterface([&] { return backend->LoadSettings(norvex::Context::Background()); });
      ui(s);
      EXPECT_TRUE(
          offInterface([&] { return backend->SaveSettings(norvex::Context::Background(), s); }));
    }
  }
  ~Profile() {
    if (backend) offInterface([&] { (void)backend->CloseCore(); });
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
  // The window reads its settings from here, as the launcher hands them in.
  std::unique_ptr<mainWindow> window(MainWindowOptions o = {}) {
    o.runner = &runner;
    o.exitLoop = [this](int code) { exits.push_back(code); };
    if (!o.settings)
      o.settings =
          offInterface([&] { return backend->LoadSettings(norvex::Context::Background()); });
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

// Runs the event loop until the window's background work and the actions it queued are done.
inline bool waitIdle(const mainWindow& w, const tasks::TaskRunner& runner,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  return pumpUntil([&] { return runner.LiveTasks() == 0 && w.pendingActions() == 0; }, bound);
}

// A widget of the window's frame (its central widget or its status bar) by object name, never
// one of an open dialog's.
template <class T>
T frameChild(const mainWindow& w, const char* name) {
  if (T found = w.centralWidget()->findChild<T>(QString::fromLatin1(name))) return found;
  return w.statusBar()->findChild<T>(QString::fromLatin1(name));
}

// The selected sidebar entry (kind and id), as the contact windows read it.
inline std::pair<std::string, std::string> selection(mainWindow& w) {
  return w.newContactsHost()->selection();
}

// Hands the window a refresh whose snapshot is the window's own after change (and whose
// channels are channels), as a refresh task would.
inline void applySnapshot(mainWindow& w, const std::function<void(bridge::Snapshot&)>& change,
                          std::vector<norvex::channels::Channel> channels = {}) {
  refreshResult r;
  r.snapshot = w.currentSnapshot();
  if (change) change(r.snapshot);
  r.channels = std::move(channels);
  const auto [kind, id] = selection(w);
  r.selectedKind = kind;
  r.selected = id;
  w.applyRefreshResult(r);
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

// The steps answer the modal dialogs (and pop-up menus) in turn, each when one is showing; a
// step returns false to wait for the next tick. A step runs from a queued call, not inside the
// timer's own timeout, so a modal it opens still lets the timer answer that one.
class ModalScript {
 public:
  using Step = std::function<bool(QWidget*)>;
  explicit ModalScript(std::deque<Step> steps) : steps_(std::move(steps)) {
    timer_.setInterval(15);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (steps_.empty() || queued_) return;
      queued_ = true;
      QMetaObject::invokeMethod(
          &timer_,
          [this] {
            queued_ = false;
            if (steps_.empty()) return;
            QWidget* top = QApplication::activePopupWidget();
            if (top == nullptr) top = QApplication::activeModalWidget();
            if (top == nullptr) return;
            Step step = std::move(steps_.front());
            steps_.pop_front();
            if (!step(top)) steps_.push_front(std::move(step));
          },
          Qt::QueuedConnection);
    });
    timer_.start();
  }
  bool done() const { return steps_.empty(); }

 private:
  QTimer timer_;
  std::deque<Step> steps_;
  bool queued_ = false;
};

// The utility dialog's state line, empty when it has none.
inline QString stateLine(QWidget* dialog) {
  auto* l = dialog->findChild<QLabel*>(QStringLiteral("utilityStateText"));
  return l != nullptr ? l->text() : QString();
}

// The first state line among a dialog's cards, empty when there is none.
inline QString cardState(QWidget* dialog) {
  const auto labels = dialog->findChildren<QLabel*>(QStringLiteral("utilityStateText"));
  return labels.isEmpty() ? QString() : labels.front()->text();
}

}  // namespace dovavarod::mainwindow::windowtest
