#include "dovavarod/launch/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/images/window_icon.h"
#include "dovavarod/launch/instance.h"
#include "dovavarod/launch/profiling.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/test_hook.h"
#include "dovavarod/tasks/interface_thread.h"
#include "dovavarod/theme/theme.h"
#include "norvex/app/profile_lock.h"

extern "C" void dovavarod_restore_sigurg_onstack() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  (void)sigaction(SIGURG, &action, nullptr);
}

namespace dovavarod::launch {
namespace {

using norvex::Result;

// The self-pipe of SIGINT and SIGTERM. The handler writes one byte and sets the flag; the
// interface thread reads the pipe through a socket notifier.
std::atomic<bool> gStopRequested{false};
// When the first stop signal arrived, on the steady clock in nanoseconds (0: none yet).
std::atomic<int64_t> gStopAtNs{0};
int gStopPipe[2] = {-1, -1};

int64_t steadyNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe, unlike the C++ clocks
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void onStopSignal(int) {
  int64_t none = 0;
  (void)gStopAtNs.compare_exchange_strong(none, steadyNowNs());
  gStopRequested.store(true);
  if (gStopPipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(gStopPipe[1], &byte, 1);
  }
}

void installStopSignals() {
  if (gStopPipe[0] < 0 && ::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
}

void drainStopPipe() {
  char buf[64];
  while (::read(gStopPipe[0], buf, sizeof buf) > 0) {
  }
}

// What is left of limit since the stop signal; a little at least, so that a close that is
// quick still gets its chance.
norvex::Duration leftSinceStop(norvex::Duration limit) {
  const auto since = std::chrono::nanoseconds(steadyNowNs() - gStopAtNs.load());
  const auto left = std::chrono::duration_cast<norvex::Duration>(limit - since);
  return std::max<norvex::Duration>(left, std::chrono::milliseconds(100));
}

// Whether the application draws on a screen someone looks at: a notice on the offscreen or the
// minimal platform would wait for a click that never comes.
bool hasDisplay() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The launch's fatal error as a notice, for a user who started the program from a menu and
// never sees its standard error; main still writes the line there.
void showFatalNotice(const norvex::Error& err) {
  if (!hasDisplay() || gStopRequested.load()) return;
  QWidget owner;  // never shown: the notice needs a window to belong to
  mainwindow::installTestHook(&owner);
  dialogs::DialogHost host{&owner, catalog::Text("en")};
  dialogs::showError(host, err);
}

}  // namespace

ApplicationArguments::ApplicationArguments(const std::vector<std::string>& args) {
  storage.reserve(args.size() + 1);
  storage.emplace_back("dovavarod");
  storage.insert(storage.end(), args.begin(), args.end());
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  argc = static_cast<int>(storage.size());
}

Result<std::unique_ptr<QWidget>> newMainWindow(QApplication& app,
                                               std::shared_ptr<bridge::Backend> backend,
                                               tasks::TaskRunner& runner) {
  mainwindow::MainWindowOptions options;
  options.runner = &runner;
  // The interface settings come from the store, so they are read as a task; the splash still
  // paints meanwhile.
  auto stored = mainwindow::readSettingsAsTask(backend, runner);
  if (!stored) return norvex::Fail(stored.error());
  options.settings = std::move(*stored);
  auto window = mainwindow::mainWindow::create(&app, std::move(backend), options);
  if (!window) return norvex::Fail(window.error());
  return std::unique_ptr<QWidget>(std::move(*window));
}

Result<void> Launch(const norvex::Context& ctx, const std::vector<std::string>& args,
                    LaunchOptions options) {
  auto profiling = startRuntimeProfileSession({.env = {}, .log = options.err});
  if (!profiling) return norvex::Fail(profiling.error());
  tasks::TaskRunner& runner = options.runner != nullptr ? *options.runner : tasks::ProcessRunner();
  const Opener open = options.open ? options.open : defaultOpener();
  const WindowFactory makeWindow = options.newWindow ? options.newWindow : newMainWindow;
  gStopRequested.store(false);
  gStopAtNs.store(0);
  installStopSignals();

  // Declared before the application and the splash so that they go first: the splash, then the
  // application, then the argument storage it read, then the profiling switches.
  ApplicationArguments arguments(args);
  auto result = [&]() -> Result<void> {
    dovavarod_restore_sigurg_onstack();
    QApplication app(arguments.argc, arguments.argv.data());
    dovavarod_restore_sigurg_onstack();
    const tasks::InterfaceThreadMark interfaceThread;
    theme::applyGlobalQtStyle();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The main window once it exists: a stop quits through it, since a plain quit asks every
    // window to close and a window that hides to the tray refuses.
    QPointer<mainwindow::mainWindow> running;
    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (gStopPipe[0] >= 0) {
      stopNotifier = std::make_unique<QSocketNotifier>(gStopPipe[0], QSocketNotifier::Read);
      QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app, [&running] {
        drainStopPipe();
        // A dialog open before the loop runs (the first-run prompt, the start-up guide) or over
        // the window is closed first, so that its own loop ends as well.
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* dialog = qobject_cast<QDialog*>(w); dialog != nullptr && dialog->isVisible()) {
            dialog->reject();
          }
        }
        if (running) {
          running->requestQuit();
        } else {
          // Leaves every event loop, a modal dialog's included.
          QApplication::exit(0);
        }
      });
    }
    // The real opener opens the profile of this process's environment, so that is where a
    // second copy finds this one.
    std::string instanceDir;
    if (!options.open) {
      if (auto dir = norvex::app::ProfileDataDir(); dir) instanceDir = *dir;
    }

    auto splash = showStartupSplash(options.logo);
    auto closeSplash = [&] {
      if (splash && splash->screen) splash->screen->close();
      splash.reset();
    };
    const OpeningStop stop{.stopRequested = [] { return gStopRequested.load(); },
                           .limit = options.closeLimit};
    auto opened = openBackendWithSplash(ctx, splash.get(), open, runner, stop);
    if (gStopRequested.load()) {
      // Asked to stop while the core opened: whatever the opening achieved is closed within
      // what is left of the limit, and the stop is no failure.
      closeSplash();
      if (!opened) return {};
      return closeBackendWithin(*opened, leftSinceStop(options.closeLimit), runner, options.err);
    }
    if (!opened) {
      closeSplash();
      // A second copy of a profile whose window runs brings that window forward instead.
      if (norvex::IsError(opened.error(), norvex::app::ErrProfileInUse) &&
          askRunningCopyToRaise(instanceDir)) {
        return norvex::Fail(opened.error());
      }
      showFatalNotice(opened.error());
      return norvex::Fail(opened.error());
    }
    std::shared_ptr<bridge::Backend> backend = std::move(*opened);

    if (QIcon icon = images::loadWindowIcon(); !icon.isNull()) QGuiApplication::setWindowIcon(icon);
    auto window = makeWindow(app, backend, runner);
    if (!window) {
      (void)closeBackendWithin(backend, options.closeLimit, runner, options.err);
      closeSplash();
      if (norvex::IsError(window.error(), errStartupCancelled)) return {};
      showFatalNotice(window.error());
      return norvex::Fail(window.error());
    }
    auto* main = dynamic_cast<mainwindow::mainWindow*>(window->get());
    running = main;
    listenForRaiseRequests(window->get(), instanceDir);
    (*window)->show();
    if (splash && splash->screen) splash->screen->finish(window->get());
    if (main != nullptr) main->beginRefreshAll();
    QApplication::processEvents();
    if (main != nullptr) {
      main->maybeShowGettingStartedGuide(
          [main] { return !gStopRequested.load() && !main->quitRequested(); });
    }
    // Showing the window ran events already; a signal or a close among them asked to quit before
    // there was a loop to leave.
    const bool quitAsked = gStopRequested.load() || (main != nullptr && main->quitRequested());
    if (!quitAsked) QApplication::exec();

    // A stop signal counts its limit from the signal; a quit from the menu from here.
    const norvex::Duration closeLimit =
        gStopRequested.load() ? leftSinceStop(options.closeLimit) : options.closeLimit;
    auto closed = closeBackendWithin(backend, closeLimit, runner, options.err);
    window->reset();
    closeSplash();
    return closed;
  }();

  if (auto closed = (*profiling)->Close(); !closed) {
    std::fprintf(options.err, "dovavarod profiling shutdown: %s\n", closed.error().Text().c_str());
  }
  return result;
}

}  // namespace dovavarod::launch
