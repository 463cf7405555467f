// The splash, the opening loop, the bounded close and the branches of the launch, on Qt's
// offscreen platform. Launch makes its own QApplication, so each launch case runs in a child
// process: this binary started again with DOVAVAROD_LAUNCH_CASE naming the case.
#include "dovavarod/launch/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QMouseEvent>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/launch/opening.h"
#include "dovavarod/launch/splash.h"
#include "dovavarod/theme/qt_environment_test_util.h"
#include "norvex/base/test_util.h"

namespace dovavarod::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::testing::FakeCore;
using bridge::testing::FakeScript;
using norvex::Context;
using norvex::Result;

using norvex::kCtx;
// What a child prints before its case, after the test framework's own lines.
constexpr const char* kCaseMark = "--- case\n";

norvex::config::Config offlineConfig() {
  norvex::config::Config cfg;
  cfg.Profile = "default";
  cfg.Discovery.DhtEnabled = false;
  return cfg;
}

std::shared_ptr<bridge::Backend> fakeBackend(FakeScript script = {}) {
  return std::make_shared<bridge::Backend>(
      std::make_unique<FakeCore>(offlineConfig(), std::move(script)), false);
}

// Ends the launch's event loop once it runs. A quit asked before QApplication::exec (during the
// events Launch runs before its loop, or on a machine slow enough that a timer comes due there)
// is lost, and the child would wait for its bound; so no fixed delay decides when it is asked.
void quitOnceTheLoopRuns() {
  QTimer::singleShot(10, [] {
    if (QThread::currentThread()->loopLevel() > 0) {
      QApplication::quit();
    } else {
      quitOnceTheLoopRuns();
    }
  });
}

// Sends the process SIGINT once the launch's event loop runs.
void stopOnceTheLoopRuns() {
  QTimer::singleShot(10, [] {
    if (QThread::currentThread()->loopLevel() > 0) {
      ::raise(SIGINT);
    } else {
      stopOnceTheLoopRuns();
    }
  });
}

// A window that refuses every close, as one that hides to the tray does.
class HidesOnClose : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override {
    hide();
    event->ignore();
  }
};

// The launch cases a child process runs; each prints what the parent checks and returns the
// exit status.
int runChildCase(const std::string& name) {
  LaunchOptions o;
  FakeScript script;
  static std::atomic<bool> closeDone = false;
  if (name == "slow-close") {
    script.duringClose = [] {
      std::this_thread::sleep_for(6s);
      closeDone = true;
    };
  }
  auto backend = fakeBackend(std::move(script));
  o.open =
      [&](const Context& ctx,
          const bridge::Backend::Progress& progress) -> Result<std::shared_ptr<bridge::Backend>> {
    if (name == "open-fails") return norvex::Fail(norvex::NewError("load config: bad json"));
    if (name == "stop-while-opening") ::raise(SIGTERM);
    if (name == "stop-holds-the-opening") {
      // An opening that waits on peers until its context ends: the stop must end it.
      ::raise(SIGTERM);
      const auto giveUp = std::chrono::steady_clock::now() + 20s;
      while (!ctx.Done() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
      }
      return norvex::Fail(ctx.Err().value_or(norvex::NewError("never cancelled")));
    }
    progress("Restoring peers...");
    return backend;
  };
  bool windowMade = false;
  o.newWindow = [&](QApplication& app, std::shared_ptr<bridge::Backend>,
                    tasks::TaskRunner&) -> Result<std::unique_ptr<QWidget>> {
    windowMade = true;
    std::printf("args=%s\n", app.arguments().join(QStringLiteral(",")).toStdString().c_str());
    if (name == "cancelled") return norvex::Fail(norvex::Errorf("prompt: %w", errStartupCancelled));
    if (name == "window-fails") return norvex::Fail(norvex::NewError("no tray"));
    if (name == "stop-before-loop") {
      ::raise(SIGTERM);
    } else if (name == "stop-a-window-that-hides") {
      stopOnceTheLoopRuns();
      return std::make_unique<HidesOnClose>();
    } else {
      quitOnceTheLoopRuns();
    }
    return std::make_unique<QWidget>();
  };
  std::vector<std::string> args;
  if (name == "args") args = {"--profile-note", "x"};
  std::printf("%s", kCaseMark);
  auto result = Launch(kCtx, args, o);
  std::printf("result=%s\n", result ? "ok" : result.error().Text().c_str());
  std::printf("window=%d\n", windowMade ? 1 : 0);
  std::string calls;
  for (const auto& c : static_cast<FakeCore*>(backend->core())->Calls()) calls += c + ";";
  std::printf("calls=%s\n", calls.c_str());
  if (name == "slow-close") std::printf("close-done=%d\n", closeDone.load() ? 1 : 0);
  std::fflush(stdout);
  std::fflush(stderr);
  return result ? 0 : 1;
}

// The shared offscreen application, unless this run is a child on one launch case.
class QtEnvironment : public theme::QtEnvironment {
 public:
  QtEnvironment() : theme::QtEnvironment(false) {}
  void SetUp() override {
    if (const char* name = std::getenv("DOVAVAROD_LAUNCH_CASE")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      qputenv("QT_SCALE_FACTOR", "1");
      qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
      std::_Exit(runChildCase(name));
    }
    theme::QtEnvironment::SetUp();
  }
};

[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};

// Runs this binary on one launch case, with a bound that only catches a hang (the slow close alone
// takes five seconds, and a sanitizer build on a loaded machine starts slowly).
ChildRun runCase(const std::string& name) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // Qt wants a private runtime folder; made here, so that it goes when the child has ended.
  char runtime[] = "/tmp/dovavarod-launch-run-XXXXXX";
  const bool haveRuntime = ::mkdtemp(runtime) != nullptr;
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("DOVAVAROD_LAUNCH_CASE", name.c_str(), 1);
    if (haveRuntime) ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    ::execl("/proc/self/exe", "launch_test", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun run;
  const auto deadline = began + 30s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  if (open > 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (haveRuntime) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (const size_t at = run.out.find(kCaseMark); at != std::string::npos) {
    run.out.erase(0, at + std::strlen(kCaseMark));
  }
  return run;
}

// Qt's offscreen platform notes that it cannot raise a window; that is about the platform.
std::string withoutPlatformNotes(std::string err) {
  for (const std::string note : {"This plugin does not support raise()\n",
                                 "This plugin does not support propagateSizeHints()\n"}) {
    for (size_t at; (at = err.find(note)) != std::string::npos;) err.erase(at, note.size());
  }
  return err;
}

TEST(Launch, BranchesOnTheOpeningAndTheWindow) {
  struct Case {
    const char* name;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"open-fails", 1, "result=load config: bad json\nwindow=0\ncalls=\n"},
      {"cancelled", 0, "args=dovavarod\nresult=ok\nwindow=1\ncalls=Close;\n"},
      {"window-fails", 1, "args=dovavarod\nresult=no tray\nwindow=1\ncalls=Close;\n"},
      {"window", 0, "args=dovavarod\nresult=ok\nwindow=1\ncalls=Close;\n"},
      {"args", 0, "args=dovavarod,--profile-note,x\nresult=ok\nwindow=1\ncalls=Close;\n"},
      {"stop-while-opening", 0, "result=ok\nwindow=0\ncalls=Close;\n"},
      // The signal comes while the window is made, so its notifier fires before the loop runs.
      {"stop-before-loop", 0, "args=dovavarod\nresult=ok\nwindow=1\ncalls=Close;\n"},
      // The opening is cancelled and nothing was opened to close.
      {"stop-holds-the-opening", 0, "result=ok\nwindow=0\ncalls=\n"},
      // A stop is no close request: a window that refuses to close does not keep the process.
      {"stop-a-window-that-hides", 0, "args=dovavarod\nresult=ok\nwindow=1\ncalls=Close;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = runCase(c.name);
    EXPECT_EQ(run.status, c.status);
    EXPECT_LT(run.took, 20s);  // a stop that is not heard waits for the opening's 20 s
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(withoutPlatformNotes(run.err), "");
  }
}

TEST(Launch, ACloseThatOutlastsFiveSecondsIsCutOff) {
  const ChildRun run = runCase("slow-close");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(withoutPlatformNotes(run.err),
            "Norvex GUI shutdown timed out after 5s; forcing process exit.\n");
  EXPECT_GE(run.took, 5s);
  // Launch returned while the close still ran.
  EXPECT_EQ(run.out, "args=dovavarod\nresult=ok\nwindow=1\ncalls=Close;\nclose-done=0\n");
}

TEST(CloseBackendWithin, ReturnsTheCloseOrGivesUpAtTheLimit) {
  tasks::TaskRunner runner(50ms);
  EXPECT_TRUE(closeBackendWithin(nullptr, 1s, runner));
  FakeScript failing;
  failing.close = norvex::Fail(norvex::NewError("close store: busy"));
  auto closed = closeBackendWithin(fakeBackend(std::move(failing)), 1s, runner);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "close store: busy");

  std::FILE* err = std::tmpfile();
  FakeScript slow;
  std::atomic<bool> release = false;
  slow.duringClose = [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  };
  EXPECT_TRUE(closeBackendWithin(fakeBackend(std::move(slow)), 100ms, runner, err));
  release = true;
  std::rewind(err);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
  EXPECT_STREQ(line, "Norvex GUI shutdown timed out after 100ms; forcing process exit.\n");
  std::fclose(err);
  runner.Close();
}

QPixmap solidLogo(int w, int h) {
  QPixmap logo(w, h);
  logo.fill(QColor("#ff0000"));
  return logo;
}

fs::path artifactDir() {
  const fs::path dir = fs::current_path() / "splash_artifacts";
  fs::create_directories(dir);
  return dir;
}

// The box of the pixels the red logo left.
QRect redBox(const QImage& img) {
  QRect box;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 100 && c.blue() < 100) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

TEST(Splash, PixelTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    QSize logo;
    QRect logoBox;
    const char* firstDot;   // the dot of the first drawn row
    const char* secondDot;  // the dot of the second row, when one is drawn
  };
  const Case cases[] = {
      {"no-lines", {}, {1000, 500}, {132, 62, 184, 92}, "#4d687f", nullptr},
      {"one-line", {"Loading local profile..."}, {80, 90}, {184, 63, 80, 90}, "#4d687f", nullptr},
      {"three-lines",
       {"Loading local profile...", "Restoring peers...", "Opening direct transport..."},
       {1000, 500},
       {132, 62, 184, 92},
       "#9aadb9",
       "#4d687f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QPixmap logo = solidLogo(c.logo.width(), c.logo.height());
    auto pixmap = startupSplashPixmap(c.lines, &logo);
    ASSERT_TRUE(pixmap);
    const QImage img = pixmap->toImage();
    img.save(QString::fromStdString((artifactDir() / (std::string(c.name) + ".png")).string()));
    EXPECT_EQ(img.size(), QSize(448, 304));
    EXPECT_EQ(img.pixelColor(2, 2), QColor("#f8fbfe"));
    EXPECT_EQ(img.pixelColor(2, 300), QColor("#edf4fb"));
    EXPECT_EQ(redBox(img), c.logoBox);
    EXPECT_EQ(img.pixelColor(53, 224), QColor(c.firstDot));
    if (c.secondDot) {
      EXPECT_EQ(img.pixelColor(53, 242), QColor(c.secondDot));
    } else {
      EXPECT_NE(img.pixelColor(53, 242), QColor("#4d687f"));
      EXPECT_NE(img.pixelColor(53, 242), QColor("#9aadb9"));
    }
  }
  EXPECT_FALSE(startupSplashPixmap({}, std::make_unique<QPixmap>().get()));  // no logo
}

TEST(Splash, AClickLeavesItUpAndLinesAreKeptOnce) {
  const QPixmap logo = solidLogo(80, 90);
  auto splash = showStartupSplash(&logo);
  ASSERT_TRUE(splash);
  ASSERT_TRUE(splash->screen->isVisible());
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(splash->screen.get(), &press);
  QApplication::processEvents();
  EXPECT_TRUE(splash->screen->isVisible());

  for (const char* line : {"a", " a ", "  ", "", "b"})
    updateSplashMessage(splash.get(), line, &logo);
  EXPECT_EQ(splash->messages, (std::vector<std::string>{"a", "Loading...", "b"}));
  EXPECT_EQ(splash->screen->pixmap().toImage().pixelColor(53, 242), QColor("#4d687f"));
  updateSplashMessage(nullptr, "x");
}

TEST(OpenBackendWithSplash, ShowsTheLinesInOrderAndReturnsTheResult) {
  tasks::TaskRunner runner(50ms);
  const QPixmap logo = solidLogo(80, 90);
  auto splash = showStartupSplash(&logo);
  auto backend = fakeBackend();
  const std::vector<std::string> sent = {"Restoring peers...", "Opening direct transport..."};
  // Lines still queued when the result comes are not shown, so the opener sends each line, and
  // the result, once the splash has taken the one before: a timer that the opening loop's event
  // passes run counts the splash's lines on the interface thread.
  std::atomic<size_t> taken = 0;
  QTimer count;
  QObject::connect(&count, &QTimer::timeout, [&] { taken = splash->messages.size(); });
  count.start(1);
  auto opened = openBackendWithSplash(
      kCtx, splash.get(),
      [&](const Context&,
          const bridge::Backend::Progress& progress) -> Result<std::shared_ptr<bridge::Backend>> {
        for (size_t i = 0; i < sent.size(); ++i) {
          progress(sent[i]);
          // After "Loading local profile..." and the lines up to this one; the bound only
          // catches a loop that stopped taking lines.
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (taken < i + 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
          }
        }
        return backend;
      },
      runner);
  count.stop();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->get(), backend.get());
  EXPECT_EQ(splash->messages,
            (std::vector<std::string>{"Loading local profile...", "Restoring peers...",
                                      "Opening direct transport..."}));
  auto failed = openBackendWithSplash(
      kCtx, nullptr,
      [](const Context&,
         const bridge::Backend::Progress&) -> Result<std::shared_ptr<bridge::Backend>> {
        return norvex::Fail(norvex::NewError("open storage: locked"));
      },
      runner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "open storage: locked");
  runner.Close();
}

}  // namespace
}  // namespace dovavarod::launch
