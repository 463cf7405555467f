#include "dovavarod/launch/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDialog>
#include <QIcon>
#include <QSocketNotifier>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "dovavarod/images/window_icon.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/theme/theme.h"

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

// Stand-in until the profiling switches exist: it does nothing.
struct ProfileSession {
  Result<void> Close() { return {}; }
};
Result<ProfileSession> startRuntimeProfileSession() { return ProfileSession{}; }

// The self-pipe of SIGINT and SIGTERM. The handler writes one byte and sets the flag; the
// interface thread reads the pipe through a socket notifier.
std::atomic<bool> gStopRequested{false};
int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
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
  auto loaded = std::make_shared<std::promise<settings::GUISettings>>();
  std::future<settings::GUISettings> stored = loaded->get_future();
  if (auto started = runner.Go([backend, loaded](const norvex::Context& ctx) {
        loaded->set_value(backend->LoadSettings(ctx));
      });
      !started) {
    return norvex::Fail(started.error());
  }
  while (stored.wait_for(std::chrono::milliseconds(16)) != std::future_status::ready) {
    QApplication::processEvents();
  }
  options.settings = stored.get();
  auto window = mainwindow::mainWindow::create(&app, std::move(backend), options);
  if (!window) return norvex::Fail(window.error());
  return std::unique_ptr<QWidget>(std::move(*window));
}

Result<void> Launch(const norvex::Context& ctx, const std::vector<std::string>& args,
                    LaunchOptions options) {
  auto profiling = startRuntimeProfileSession();
  if (!profiling) return norvex::Fail(profiling.error());
  tasks::TaskRunner& runner = options.runner != nullptr ? *options.runner : tasks::ProcessRunner();
  const Opener open = options.open ? options.open : defaultOpener();
  const WindowFactory makeWindow = options.newWindow ? options.newWindow : newMainWindow;
  gStopRequested.store(false);
  installStopSignals();

  // Declared before the application and the splash so that they go first: the splash, then the
  // application, then the argument storage it read, then the profiling switches.
  ApplicationArguments arguments(args);
  auto result = [&]() -> Result<void> {
    dovavarod_restore_sigurg_onstack();
    QApplication app(arguments.argc, arguments.argv.data());
    dovavarod_restore_sigurg_onstack();
    theme::applyGlobalQtStyle();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (gStopPipe[0] >= 0) {
      stopNotifier = std::make_unique<QSocketNotifier>(gStopPipe[0], QSocketNotifier::Read);
      QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app, [] {
        drainStopPipe();
        // Before the loop runs (the first-run prompt, the start-up guide) quit has no loop to
        // end, so the dialogs open then are closed too.
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* dialog = qobject_cast<QDialog*>(w); dialog != nullptr && dialog->isVisible()) {
            dialog->reject();
          }
        }
        QApplication::quit();
      });
    }

    auto splash = showStartupSplash(options.logo);
    auto closeSplash = [&] {
      if (splash && splash->screen) splash->screen->close();
      splash.reset();
    };
    auto opened = openBackendWithSplash(ctx, splash.get(), open, runner);
    if (!opened) {
      closeSplash();
      return norvex::Fail(opened.error());
    }
    std::shared_ptr<bridge::Backend> backend = std::move(*opened);
    if (gStopRequested.load()) {
      closeSplash();
      return closeBackendWithin(backend, options.closeLimit, runner, options.err);
    }

    if (QIcon icon = images::loadWindowIcon(); !icon.isNull()) QGuiApplication::setWindowIcon(icon);
    auto window = makeWindow(app, backend, runner);
    if (!window) {
      (void)closeBackendWithin(backend, options.closeLimit, runner, options.err);
      closeSplash();
      if (norvex::IsError(window.error(), errStartupCancelled)) return {};
      return norvex::Fail(window.error());
    }
    (*window)->show();
    if (splash && splash->screen) splash->screen->finish(window->get());
    auto* main = dynamic_cast<mainwindow::mainWindow*>(window->get());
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

    auto closed = closeBackendWithin(backend, options.closeLimit, runner, options.err);
    window->reset();
    closeSplash();
    return closed;
  }();

  if (auto closed = profiling->Close(); !closed) {
    std::fprintf(options.err, "dovavarod profiling shutdown: %s\n", closed.error().Text().c_str());
  }
  return result;
}

}  // namespace dovavarod::launch
